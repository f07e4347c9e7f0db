// Partition exerciser: the pattern passes, their timing line and the wipe.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t CHUNK_SIZE = 0x80000;

// The passes' chunk buffers, shared by every pass over userdata (one runs at a time).
extern unsigned char write_buf[CHUNK_SIZE];
extern unsigned char read_buf[CHUNK_SIZE];
// Bytes of the chunk at `offset` of a pass over `size` bytes.
uint32_t chunk_len(uint64_t size, uint64_t offset);
// The end of a pass: progress cleared, "  Done", fd closed (unless negative), the timing line.
void finish_pass(int fd, uint64_t size);

// Opens userdata; on failure reports it and returns -1.
int open_userdata(int flags);
int write_pattern_part(uint64_t size);
int read_pattern_part(uint64_t size);
void show_speed(uint64_t elapsed_us, uint64_t size);
int wipe_userdata();

// Progress of a pass of `size` bytes named "WRITE" or "READ": the screen's progress
// line at each whole percent and, when standard error is a terminal, a line there
// rewritten in place. Never on standard output or in the log. progress_end() clears
// both and must come before the pass's next message. Without `pattern` the text has
// no pattern byte (a pass that writes no single byte).
void progress_begin(const char* pass, uint64_t size, bool pattern = true);
void progress_step(uint64_t done);
void progress_end();
// Clears the terminal's progress line so that a message to standard error starts on a line
// of its own; the next step draws the line again.
void progress_interrupt();

// Monotonic "now" in a timeval: the wall clock may jump when the phone sets it.
void record_time(struct timeval* tv);
// Microseconds from tv_start to tv_end; 0 when the end is before the start.
uint64_t elapsed_us(const struct timeval& start, const struct timeval& end);

// Index of the first byte of buf[0, n) that differs from pattern, or n if none does.
size_t find_mismatch(const unsigned char* buf, size_t n, unsigned char pattern);
