// The log channel formatting any values into its messages: every message in the
// file is the formatted text, cut to the 99 characters of log_buf, and a message
// that ends its line still ends it when cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exercise.h"
#include "fuzz_phone.h"
#include "log.h"

#pragma clang diagnostic ignored "-Wformat-nonliteral"

namespace {

// Text shorter than log_buf is kept whole, so 99 characters survive with a 100-byte buffer. Longer
// text keeps sizeof(log_buf) - 1 characters, and if the format ended its line, the last kept
// character becomes '\n'. A 150-character line from a format ending in "\n" is kept as 98
// characters plus '\n'.
std::string expected(const char* full, const char* form) {
    std::string text(full);
    if (text.size() < sizeof(log_buf)) return text;
    text.resize(sizeof(log_buf) - 1);
    size_t len = strlen(form);
    if (len > 0 && form[len - 1] == '\n') text.back() = '\n';
    return text;
}

void check(const std::string& got, const std::string& want) {
    if (got != want) {
        fprintf(stderr, "log holds \"%s\"\nexpected  \"%s\"\n", got.c_str(), want.c_str());
        abort();
    }
}

template <typename... A>
void message(const char* format, A... values) {
    // The log appends, so the file is emptied first to hold only this message.
    fuzz::clear_file(KESTFS_LOG_PATH);
    log_msg(format, values...);
    // The buffer is far larger than log_buf, so the reference text reaches the cut that expected
    // applies.
    char full[1024];
    snprintf(full, sizeof(full), format, values...);
    check(fuzz::file(KESTFS_LOG_PATH), expected(full, format));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_with_file_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Every value is drawn before the case is chosen, so each case reads the same layout of input.
    int i = in.ConsumeIntegral<int>();
    unsigned u = in.ConsumeIntegral<unsigned>();
    unsigned long long l = in.ConsumeIntegral<unsigned long long>();
    unsigned long long l2 = in.ConsumeIntegral<unsigned long long>();
    std::string s = in.ConsumeRandomLengthString(300);
    switch (in.ConsumeIntegralInRange(0, 11)) {
        case 0:
            message(" value of proinfo pe_flag : %d\n", i);
            break;
        case 1:
            message("Trying WRITE %x to partition(size: %llx)...\n", u, l);
            break;
        case 2:
            message(" Read-verify: base %llx, offse %x (%x) Failed\n", l, u, u & 0xFF);
            break;
        case 3:
            message(" lseek %llx Failed\n", l);
            break;
        case 4:
            message("Failed to open %s\n", s.c_str());
            break;
        case 5:
            message("Trying BLKSECDISCARD %s from %llx to %llx ...\n", s.c_str(), l, l2);
            break;
        case 6:
            message("\n%s: before current times %d, total times %d\n", s.c_str(), i, (int)u);
            break;
        case 7:
            message("vendor id=0x%x\n", u);
            break;
        case 8:
            message("get bad block failed, ecode=%d\n", i);
            break;
        case 9:
            message("Runtime badblock       %d \n", i);
            break;
        case 10: {
            // The timing line from any elapsed time and partition size.
            fuzz::clear_file(KESTFS_LOG_PATH);
            show_speed(l, l2);
            const std::string& got = fuzz::file(KESTFS_LOG_PATH);
            // The line must start with the prefix, be shorter than log_buf and end with its only
            // newline. An empty log fails the prefix test first, so back() is never reached on it.
            if (got.rfind("----- Timestamp: ", 0) != 0 || got.size() >= sizeof(log_buf) ||
                got.back() != '\n' || got.find('\n') != got.size() - 1) {
                check(got, "one whole timing line");
            }
            break;
        }
        default: {
            // A fixed message is never read as a format.
            std::string form = s + (i & 1 ? "\n" : "");
            fuzz::clear_file(KESTFS_LOG_PATH);
            log_text(form.c_str(), s.c_str());
            // The form may hold any % directives from s; the log must still hold form verbatim,
            // cut as expected cuts it.
            check(fuzz::file(KESTFS_LOG_PATH), expected(form.c_str(), form.c_str()));
            break;
        }
    }
    return 0;
}
