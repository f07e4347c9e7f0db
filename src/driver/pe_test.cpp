// The P/E test sequence: request byte, display, PMIC, health report, cycles, verdict.
#include "pe_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "display.h"
#include "exercise.h"
#include "health.h"
#include "kernel_abi.h"
#include "log.h"
#include "os.h"

int pe_mode;
unsigned char cur_pattern = 0x5A;
uint64_t part_size;

namespace {

constexpr char PROINFO_DEVICE[] = "/dev/block/by-name/proinfo";
constexpr off64_t PE_FLAG_OFFSET = 2883733;
constexpr char PMIC_NODE[] = "/sys/devices/platform/mt-pmic/pmic_access";
constexpr char PE_TAG[] = "[PE_TEST]";

// Cycles per request (indexed by pe_flag - 1) and the pattern of each 1-based cycle.
constexpr int pe_total_cycles[3] = {1, 1, 5};
constexpr unsigned char pe_patterns[6] = {0x5A, 0xA5, 0xF0, 0x0F, 0x80, 0x7F};
static_assert(pe_total_cycles[0] <= 5 && pe_total_cycles[1] <= 5 && pe_total_cycles[2] <= 5,
              "a cycle count beyond the pattern table");

void setup_pmic() {
    char buf[20];
    if (os::access(PMIC_NODE, F_OK) != 0) {
        LOG_TEXT("Kest can't access mt-pmic/pmic_access");
        return;
    }
    int fd = os::open(PMIC_NODE, O_WRONLY);
    if (fd < 0) {
        LOG_TEXT("Kest open mt-pmic/pmic_access failed");
        return;
    }
    memset(buf, 0, sizeof(buf));
    snprintf(buf, sizeof(buf), "%x %x", 0x1C20, 0x200);
    os::write(fd, buf, strlen(buf));
    os::sync();
    memset(buf, 0, sizeof(buf));
    snprintf(buf, sizeof(buf), "%x %x", 0x1C68, 7);
    os::write(fd, buf, strlen(buf));
    os::sync();
    os::close(fd);
}

// Sizes userdata into part_size; false when the partition cannot be measured.
bool measure_userdata() {
    int fd = open_userdata(O_RDONLY | O_LARGEFILE);
    if (fd < 0) return false;
    uint64_t size = 0;
    if (os::ioctl(fd, BLKGETSIZE64, &size) == 0) part_size = size;
    os::close(fd);
    if (part_size == 0) {
        LOG_TEXT("Failed to get partition size");
        return false;
    }
    return true;
}

// A complete run must not be repeated at the next boot: the cleared byte is flushed.
void clear_pe_flag() {
    int fd = os::open(PROINFO_DEVICE, O_RDWR);
    if (fd < 0) {
        LOG_TEXT("open PROINFO_DEVICE error");
        return;
    }
    unsigned char zero = 0;
    bool cleared = os::lseek64(fd, PE_FLAG_OFFSET, SEEK_SET) >= 0 && os::write(fd, &zero, 1) == 1 &&
                   os::fsync(fd) == 0;
    os::close(fd);
    if (!cleared) LOG_TEXT("Clear proinfo pe_flag failed");
}

// The record first, the verdict last: a cut at any moment leaves the request set (the test runs
// again) or END on the medium, and PASS is drawn only once END and the clear are synced.
int success_ending() {
    log_msg("%s: END of All Test, and Format Partition.\n", PE_TAG);
    clear_pe_flag();
    write_assiic_test(2, banner_pass);
    if (log_fp != nullptr) {
        fclose(log_fp);
        log_fp = nullptr;
        log_on = 0;
    }
    return 0;
}

// The request stays pending: the next start finds it again.
int failure_ending() {
    write_assiic_test(7, banner_fail);
    wipe_userdata();
    return -1;
}

}  // namespace

int pe_test_main() {
    char text[50];
    unsigned char flag = 0;

    pe_mode = 0;
    cur_pattern = 0x5A;
    part_size = 0;

    open_log();

    int fd = os::open(PROINFO_DEVICE, O_RDWR);
    if (fd < 0) {
        LOG_TEXT("open PROINFO_DEVICE error");
        return -1;
    }
    if (os::lseek64(fd, PE_FLAG_OFFSET, SEEK_SET) < 0) {
        os::close(fd);
        return -1;
    }
    if (os::read(fd, &flag, 1) != 1) {
        LOG_TEXT("Read value of proinfo pe_flag failed");
        os::close(fd);
        return -1;
    }
    log_msg(" value of proinfo pe_flag : %d\n", flag);
    if (flag < 1 || flag > 3) {
        LOG_TEXT(" value of proinfo illegal");
        os::close(fd);
        return -1;
    }
    pe_mode = flag;
    os::close(fd);

    open_fb();
    clear_text();
    write_assiic_test(7, banner_test);
    snprintf(text, sizeof(text), "eMMC Test %s\n", PE_TEST_VERSION);
    print_text(2, 0, 7, text);

    setup_pmic();

    LOG_TEXT("Print the configurations of EMMC Test:");
    const int total = pe_total_cycles[pe_mode - 1];

    report_emmc_health();
    report_emmc_wear();
    report_emmc_identity();

    // Without a size no cycle can prove anything: that is a failed run, not a PASS.
    if (!measure_userdata()) return failure_ending();

    for (int cycle = 1;; ++cycle) {
        snprintf(text, sizeof(text), "P/E cycle=%d/%d \n", cycle, total);
        print_text(3, 0, 7, text);
        write_assiic_test(7, banner_test);
        log_msg("\n%s: before current times %d, total times %d\n", PE_TAG, cycle, total);
        cur_pattern = pe_patterns[cycle];

        int result;
        if (pe_mode == 3) {
            LOG_TEXT("write_pattern_part & read_pattern_part !!!");
            result = write_pattern_part(part_size);
            if (result == 0) result = read_pattern_part(part_size);
        } else if (pe_mode == 2) {
            LOG_TEXT("read_pattern_part !!!");
            result = read_pattern_part(part_size);
        } else {
            LOG_TEXT("write_pattern_part !!!");
            result = write_pattern_part(part_size);
        }
        if (result != 0) return failure_ending();

        log_msg("\n%s: after current times %d, total times %d\n", PE_TAG, cycle, total);
        if (cycle == total) return success_ending();
    }
}
