// Globals shared by the test sequence and the partition exerciser.
#pragma once

#include <sys/time.h>

#include <cstdint>

inline constexpr char PE_TEST_VERSION[] = "v0.1";
inline constexpr char USERDATA_DEVICE[] = "/dev/block/platform/bootdevice/by-name/userdata";

extern int pe_mode;                // the request byte, 1..3, once validated
extern unsigned char cur_pattern;  // byte written and expected by the current cycle
extern uint64_t part_size;         // size of userdata in bytes, 0 until measured
extern struct timeval tv_start, tv_end;

// The whole test; returns the exit status (0 after a complete run, -1 otherwise).
int pe_test_main();

// The program's arguments: none runs pe_test_main(); --version, --help and --health
// return 0 having touched no device but (for --health) the eMMC's report nodes; any
// other argument is a usage error, 2.
int pe_test_cli(int argc, char** argv);
