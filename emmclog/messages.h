// Texts of the test's messages that more than one part of the parser looks for.
#pragma once

#include <string_view>

namespace emmclog {

inline constexpr std::string_view SECDISCARD = "Trying BLKSECDISCARD ";
inline constexpr std::string_view FALLBACK_DISCARD = "  Trying BLKDISCARD...";
inline constexpr std::string_view FALLBACK_ZEROOUT = "  Trying BLKZEROOUT...";
inline constexpr std::string_view CHECK = "Address check: ";

}  // namespace emmclog
