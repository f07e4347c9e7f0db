// The Samsung health procedure on an eMMC whose every command may fail and whose
// every response block is arbitrary.
#include "emmc_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::emmc_fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::fuzz_maker(samsung_read_bb, data, size);
}
