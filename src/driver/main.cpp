// emmc_pe_test: no arguments, fixed paths; exit 0 after a complete run, 255 otherwise.
#include <cstdio>

#include "pe_test.h"

int main() {
    // A boot-time run may be killed at any point: keep console lines whole.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return pe_test_main();
}
