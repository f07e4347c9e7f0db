// emmc-sim: the device program on a simulated phone.
#include <cstdio>
#include <string>
#include <vector>

#include "fault_report.h"
#include "kept_phone.h"
#include "pe_test.h"
#include "run.h"
#include "sim_options.h"

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // as on the phone
    sim::Config cfg;
    sim::Given given;
    sim::parse_command_line(argc, argv, cfg, given);

    // Everything that can be refused is refused before the sandbox or any output is touched.
    sim::lock_sandbox(given);
    uint64_t userdata_size = given.sandbox.empty()
                                 ? cfg.userdata_size.value_or(sim::DEFAULT_USERDATA_SIZE)
                                 : sim::use_kept_phone(cfg, given, given.sandbox);
    // Simulated phones never share a chip: a new phone gets a CID of its own.
    if (given.sandbox.empty() && !given.cid) cfg.mmc.cid = sim::mmc_new_cid(cfg.mmc.mid, "");
    std::string part = sim::block_check(cfg.part, userdata_size);
    if (!part.empty()) sim::refuse(part);
    sim::check_offsets(cfg, userdata_size);
    sim::check_faults(cfg);
    if (!cfg.fb.screen.empty() && !sim::fb_can_write_png()) {
        sim::refuse("--screen " + cfg.fb.screen +
                    ": this emmc-sim was built without libpng and writes no picture");
    }

    sim::check_outputs(cfg, given);

    // Every output is opened before the program starts.
    sim::Outputs out = sim::open_outputs(cfg, given);
    sim::build_sandbox(cfg, given, out);
    sim::run_in_child_if_temporary(given);

    int before = sim::read_request();
    int status;
    if (given.program_args.empty()) {
        status = pe_test_main() & 0xFF;
    } else {
        // The phone program's own command line, as its main() would get it.
        std::vector<char*> args{const_cast<char*>("emmc_pe_test")};
        for (std::string& a : given.program_args) args.push_back(a.data());
        args.push_back(nullptr);
        status = pe_test_cli(static_cast<int>(args.size()) - 1, args.data()) & 0xFF;
    }
    fflush(stdout);

    bool written = sim::finish_run(given, out, before, status);
    std::vector<std::string> unfired = sim::unfired_faults();
    for (const std::string& line : unfired) fprintf(stderr, "emmc-sim: %s\n", line.c_str());
    // Named, but the run's status stands: the fault did fire, the program went on without it.
    for (const std::string& line : sim::ignored_faults()) {
        fprintf(stderr, "emmc-sim: %s\n", line.c_str());
    }

    sim::remove_temporary_sandbox(given);
    if (!written) return sim::EXIT_OUTPUT;
    if (!unfired.empty()) return sim::EXIT_UNFIRED;
    return status;
}
