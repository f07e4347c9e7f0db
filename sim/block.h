// Block device model of the simulated phone: ioctls on the userdata and proinfo images.
#pragma once

namespace sim {

struct BlockConfig {};

// Handles a block ioctl on an image file; returns the ioctl's result (errno set on -1).
int block_ioctl(int fd, unsigned long request, void* arg);

}  // namespace sim
