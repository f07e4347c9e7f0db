// Framebuffer model of the simulated phone (none yet: the device is absent).
#pragma once

#include <string>

namespace sim {

struct FbConfig {};

void fb_setup(const FbConfig& config);
int fb_ioctl(int fd, unsigned long request, void* arg);
// emmc-sim options of the framebuffer: true when the option was taken.
bool fb_option(const std::string& name, const char* value, FbConfig& config);
const char* fb_usage();
// After the run (e.g. save a picture of the screen); returns a line for the summary.
std::string fb_finish(const FbConfig& config);

}  // namespace sim
