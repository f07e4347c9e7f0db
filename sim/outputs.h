// The reports a run writes (--calls, --mmc-trace, --screen): opened before the run so that a path
// that cannot be written stops it early, written after it.
#pragma once

#include <cstdio>
#include <string>

namespace sim {

// Opens an output for writing, leaving what it holds; refuses the run when that cannot be done.
FILE* open_output(const std::string& option, const std::string& path);
// Writes and closes an output; false (reported) when that fails.
bool finish_output(FILE* fp, const std::string& path, const std::string& text);
// The record of --calls: every seam call of the run, one per line.
std::string calls_text();

}  // namespace sim
