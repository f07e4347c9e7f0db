// The mount-table scan over any /proc/mounts content.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_phone.h"
#include "log.h"

namespace {

constexpr std::string_view MARK = "/kestfs";

// Some line without a NUL byte holds the mark: the scan must find it, whatever the
// line's length and wherever the 39-character reads cut it.
bool mark_on_a_clean_line(std::string_view table) {
    size_t start = 0;
    while (start <= table.size()) {
        size_t nl = table.find('\n', start);
        size_t end = nl == std::string_view::npos ? table.size() : nl;
        std::string_view line = table.substr(start, end - start);
        if (line.find('\0') == std::string_view::npos &&
            line.find(MARK) != std::string_view::npos) {
            return true;
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view table(reinterpret_cast<const char*>(data), size);
    fuzz::reset();
    fuzz::set_file("/proc/mounts", table);
    log_on = 0;

    int r = ensure_mount_kestfs();
    if (r != 1 && r != -1) abort();
    // A hit is a real mark, never one pieced together across a line end or a NUL byte.
    if (r == 1 && table.find(MARK) == std::string_view::npos) abort();
    if (r == -1 && mark_on_a_clean_line(table)) abort();
    return 0;
}
