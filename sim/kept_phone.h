// The phone a sandbox keeps, taken for every option the user left out.
#pragma once

#include <cstdint>
#include <string>

#include "sim_options.h"

namespace sim {

// Takes what the sandbox keeps of its phone for every option the user left out; an option that
// contradicts it is refused. Returns the userdata size of the run.
uint64_t use_kept_phone(Config& cfg, const Given& given, const std::string& dir);

// "67108864 bytes (64M)": a size as the messages give it.
std::string size_text(uint64_t size);

}  // namespace sim
