// Pattern check of one chunk of the read-verify pass.
#include "exercise.h"

size_t find_mismatch(const unsigned char* buf, size_t n, unsigned char pattern) {
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] != pattern) return i;
    }
    return n;
}
