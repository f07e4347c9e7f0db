// Progress of a pattern pass, for whoever watches: the screen, and a terminal on
// standard error. The log and standard output never see it.
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "display.h"
#include "exercise.h"
#include "os.h"
#include "pe_test.h"

namespace {

const char* pass_name = "";
bool pass_pattern = true;  // the text shows cur_pattern after the pass's name
uint64_t pass_size = 0;
int shown = -1;            // the percentage on show, -1 for none
bool on_terminal = false;  // standard error is a terminal for this pass
int terminal_len = 0;      // characters of the terminal line now

// Whole percent of `done` in `size`, without overflow for any 64-bit size.
int percent(uint64_t done, uint64_t size) {
    if (done >= size) return 100;
    uint64_t pct = size <= UINT64_MAX / 100 ? done * 100 / size : done / (size / 100);
    return pct > 99 ? 99 : static_cast<int>(pct);
}

// "h:mm:ss" or "m:ss".
void format_duration(char* out, size_t size, double seconds) {
    unsigned long s =
        seconds > 0 && seconds < 1e9 ? static_cast<unsigned long>(lround(seconds)) : 0;
    if (s >= 3600)
        snprintf(out, size, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(out, size, "%lu:%02lu", s / 60, s % 60);
}

void terminal_line(const char* text, uint64_t done) {
    char line[96];
    int len = snprintf(line, sizeof(line), "%s", text);
    // Read beside the seam's numbered calls: a terminal must not change the run's call numbers.
    struct timespec ts {};
    struct timeval now {};
    if (os::watch_clock(&ts) == 0) {
        now.tv_sec = ts.tv_sec;
        now.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    }
    uint64_t us = elapsed_us(tv_start, now);
    if (done > 0 && us > 0) {
        double secs = static_cast<double>(us) / 1e6;
        // MiB per second, as the pass's timing line counts them.
        double speed = static_cast<double>(done) / 1048576.0 / secs;
        char left[24];
        format_duration(left, sizeof(left),
                        secs * static_cast<double>(pass_size - done) / static_cast<double>(done));
        len = snprintf(line, sizeof(line), "%s  %.1f MB/s  %s left", text, speed, left);
    }
    if (len < 0) return;
    if (len >= static_cast<int>(sizeof(line))) len = sizeof(line) - 1;
    // Blanks cover whatever the previous, longer line left.
    int pad = terminal_len > len ? terminal_len - len : 0;
    fprintf(stderr, "\r%s%*s", line, pad, "");
    terminal_len = len;
}

}  // namespace

void progress_begin(const char* pass, uint64_t size, bool pattern) {
    pass_name = pass;
    pass_pattern = pattern;
    pass_size = size;
    shown = -1;
    terminal_len = 0;
    on_terminal = size > 0 && isatty(STDERR_FILENO) == 1;
    progress_step(0);
}

void progress_step(uint64_t done) {
    if (pass_size == 0) return;
    int pct = percent(done, pass_size);
    if (pct == shown) return;
    shown = pct;
    char text[32];
    if (pass_pattern)
        snprintf(text, sizeof(text), "%s %x %d%%", pass_name, cur_pattern, pct);
    else
        snprintf(text, sizeof(text), "%s %d%%", pass_name, pct);
    draw_progress(text);
    if (on_terminal) terminal_line(text, done);
}

void progress_end() {
    if (shown < 0) return;
    clear_progress();
    if (on_terminal && terminal_len > 0) fprintf(stderr, "\r%*s\r", terminal_len, "");
    shown = -1;
    pass_size = 0;
    terminal_len = 0;
    on_terminal = false;
}

void progress_interrupt() {
    if (!on_terminal || terminal_len == 0) return;
    fprintf(stderr, "\r%*s\r", terminal_len, "");
    terminal_len = 0;
}
