// Text from a log or a file name made fit for the outputs: valid UTF-8, cut between characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace emmclog {

// The length of the whole UTF-8 character at `i`, or 0 when its bytes are not one (a stray
// continuation byte, an overlong form, a surrogate, a cut sequence).
size_t utf8_length(std::string_view s, size_t i);

// Bytes that are not UTF-8 become U+FFFD, one per broken sequence; with `controls`, control
// characters too (a terminal would act on them).
std::string clean_utf8(std::string_view s, bool controls);
// Whether clean_utf8 would change nothing (the common case: no copy needed).
bool plain_text(std::string_view s, bool controls);

// The characters of valid UTF-8 text, as a terminal lays them out one column each.
size_t columns(std::string_view s);

// At most `max_bytes` bytes, cut at a character boundary and ended with an ellipsis when cut.
std::string cut_label(const std::string& s, size_t max_bytes);

}  // namespace emmclog
