// Globals shared by the test sequence and the partition exerciser.
#pragma once

#include <sys/time.h>

#include <cstdint>

inline constexpr char USERDATA_DEVICE[] = "/dev/block/platform/bootdevice/by-name/userdata";

extern int pe_mode;                // the request byte, 1..3, once validated
extern unsigned char cur_pattern;  // byte written and expected by the current cycle
extern uint64_t part_size;         // size of userdata in bytes, 0 until measured
extern struct timeval tv_start, tv_end;

// The whole test; returns the exit status (0 after a complete run, -1 otherwise).
int pe_test_main();
