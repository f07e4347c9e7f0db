// emmc_pe_test: with no argument the whole test, exit 0 after a complete run, 255
// otherwise; --version, --help and --health (see cli.cpp) touch no test device.
#include <cstdio>

#include "pe_test.h"

int main(int argc, char** argv) {
    // A boot-time run may be killed at any point: keep console lines whole.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return pe_test_cli(argc, argv);
}
