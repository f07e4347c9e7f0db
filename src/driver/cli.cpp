// The phone program's arguments: none runs the test; the few others are handled
// here, before any device is touched.
#include <cstdio>
#include <cstring>

#include "address.h"
#include "health.h"
#include "log.h"
#include "pe_test.h"

namespace {

constexpr char USAGE[] =
    "usage: emmc_pe_test [--version | --help | --health | --address-check "
    "[--erase-userdata=BYTES]]\n";
constexpr char ERASE_ARG[] = "--erase-userdata=";

constexpr char HELP[] =
    "eMMC endurance (P/E) test. Without an argument it runs what the request byte at\n"
    "offset 2883733 of /dev/block/by-name/proinfo asks for: 1 one write pass, 2 one\n"
    "read-verify pass, 3 five cycles of both, over the whole userdata partition\n"
    "(/dev/block/platform/bootdevice/by-name/userdata), whose contents are lost.\n"
    "Before the cycles it writes two settings to the PMIC\n"
    "(/sys/devices/platform/mt-pmic/pmic_access) and logs the eMMC's health report\n"
    "(/proc/kest_mmc_cid, vendor commands on /dev/block/mmcblk0, the wear estimate in\n"
    "/sys/block/mmcblk0/device). It shows its state on /dev/graphics/fb0 and logs to\n"
    "/kestfs/kest_emmctest.log when /kestfs is mounted, else to standard output.\n"
    "A complete run clears the request byte, shows PASS and exits 0; any other end\n"
    "exits 255, and a failed pass shows FAIL and erases userdata.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "  --health   print the eMMC's health report (maker's report, standard wear\n"
    "             estimate, CID, serial from /proc/bootconfig or /proc/cmdline) on\n"
    "             standard output and exit; touches nothing else: no request byte,\n"
    "             userdata, screen, PMIC or log file\n"
    "  --address-check [--erase-userdata=BYTES]\n"
    "             alone a dry run (device, size, time, the command; exit 2); with\n"
    "             userdata's size, writes every sector (its contents lost) and reads\n"
    "             it back: exit 0 pass, 1 bad sectors, 255 not finished\n"
    "Any other argument is a usage error (exit 2); nothing is touched.\n";

// What a reader of standard output did not get is a failure, whatever was printed.
int written(int status) {
    return fflush(stdout) != 0 || ferror(stdout) != 0 ? 1 : status;
}

// --address-check, alone or with --erase-userdata=BYTES in either order; -1 when the
// arguments are not the address check's.
int address_arguments(int argc, char** argv) {
    int check = 0, erase = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--address-check") == 0 && check == 0)
            check = i;
        else if (strncmp(argv[i], ERASE_ARG, strlen(ERASE_ARG)) == 0 && erase == 0)
            erase = i;
    }
    if (check == 0 && erase == 0) return -1;
    if (check == 0) {
        fprintf(stderr, "emmc_pe_test: %s goes with --address-check\n%s", argv[erase], USAGE);
        return 2;
    }
    if (argc > (erase != 0 ? 3 : 2)) {
        fprintf(stderr,
                "emmc_pe_test: --address-check takes --erase-userdata=BYTES and nothing else\n%s",
                USAGE);
        return 2;
    }
    return address_check(erase != 0 ? argv[erase] + strlen(ERASE_ARG) : nullptr);
}

}  // namespace

int pe_test_cli(int argc, char** argv) {
    if (argc <= 1) return pe_test_main();
    int check = address_arguments(argc, argv);
    if (check >= 0) return check;
    const char* arg = argv[1];
    if (argc == 2 && strcmp(arg, "--version") == 0) {
        printf("emmc_pe_test %s\n", PE_TEST_VERSION);
        return written(0);
    }
    if (argc == 2 && strcmp(arg, "--help") == 0) {
        printf("%s%s", USAGE, HELP);
        return 0;
    }
    if (argc == 2 && strcmp(arg, "--health") == 0) {
        log_on = 0;  // the report goes to standard output; no log file is opened
        // A failed maker's procedure, or nothing read at all, is no health report; an unknown
        // maker's part with its wear estimate is.
        int report = report_emmc_health();
        bool wear = report_emmc_wear();
        report_emmc_identity();
        return written(report < 0 || (report == 0 && !wear) ? 1 : 0);
    }
    if (argc > 2)
        fprintf(stderr, "emmc_pe_test: one argument at most\n%s", USAGE);
    else
        fprintf(stderr, "emmc_pe_test: unknown argument '%s'\n%s", arg, USAGE);
    return 2;
}
