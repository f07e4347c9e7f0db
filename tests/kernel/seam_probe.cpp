// Runs the table of seam answers through the binding this program is linked with.
//
//   seam_probe                      (device binding) prints "NAME<TAB>ANSWER" per row;
//                                   run it in a root with the phone's paths
//   seam_probe_sim SANDBOX KERNEL   (simulated phone, built fresh in SANDBOX) runs the
//                                   table there and compares it with KERNEL, the
//                                   output of seam_probe; prints the table
//
// Exit 0: every row equal, or different where the table says so; 1: otherwise.
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "seam_table.h"

#ifdef SEAM_PROBE_SIM
#include "phone.h"
#endif

namespace {

class Printer : public seam_table::Sink {
public:
    void row(const std::string& name, const std::string& answer, const char*) override {
        printf("%s\t%s\n", name.c_str(), answer.c_str());
    }
    void differs(const std::string& name, const std::string& answer, const char* kernel,
                 const char*, const char*) override {
        row(name, answer, kernel);
    }
};

#ifdef SEAM_PROBE_SIM

class Comparer : public seam_table::Sink {
public:
    explicit Comparer(std::map<std::string, std::string> kernel) : kernel_(std::move(kernel)) {}

    void row(const std::string& name, const std::string& answer, const char* recorded) override {
        std::string k = kernel_of(name);
        bool same = k == answer;
        failed_ += !same;
        printf("%-4s %-60s  kernel %-16s  sim %-16s%s\n", same ? "ok" : "DIFF", name.c_str(),
               k.c_str(), answer.c_str(),
               k == recorded ? "" : "  (the table has another kernel answer)");
    }

    void differs(const std::string& name, const std::string& answer, const char* kernel,
                 const char* sim, const char* why) override {
        std::string k = kernel_of(name);
        // Both sides must still answer as the table says, or the reason no longer holds.
        bool as_said = k == kernel && answer == sim;
        failed_ += !as_said;
        printf("%-4s %-60s  kernel %-16s  sim %-16s  on purpose: %s%s\n", as_said ? "ok" : "DIFF",
               name.c_str(), k.c_str(), answer.c_str(), why,
               as_said
                   ? ""
                   : (std::string(" (expected kernel ") + kernel + ", sim " + sim + ")").c_str());
    }

    void compares(bool device, const char* title) override {
        printf("-- %s: %s\n", title,
               device ? "the simulation's own answers against the kernel's"
                      : "the host kernel, reached through the simulation");
    }

    int failed() const { return failed_ + static_cast<int>(kernel_.size() - seen_); }

private:
    std::string kernel_of(const std::string& name) {
        if (!names_.insert(name).second) return "(row named twice)";
        auto it = kernel_.find(name);
        if (it == kernel_.end()) return "(no row)";
        ++seen_;
        return it->second;
    }

    std::map<std::string, std::string> kernel_;
    std::set<std::string> names_;
    size_t seen_ = 0;
    int failed_ = 0;
};

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef SEAM_PROBE_SIM
    if (argc != 3) {
        fprintf(stderr, "usage: %s SANDBOX KERNEL_ANSWERS\n", argv[0]);
        return 2;
    }
    std::map<std::string, std::string> kernel;
    std::ifstream in(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) kernel[line.substr(0, tab)] = line.substr(tab + 1);
    }
    if (kernel.empty()) {
        fprintf(stderr, "%s: no answers in %s\n", argv[0], argv[2]);
        return 1;
    }
    sim::Config cfg;
    cfg.root = argv[1];
    cfg.userdata_size = seam_table::USERDATA_SIZE;
    cfg.fb.present = false;
    cfg.block.secure_discard = false;  // as a loop device: compared row by row
    sim::setup(cfg);
    Comparer comparer(std::move(kernel));
    seam_table::run(comparer);
    int failed = comparer.failed();
    printf("%s: %d row(s) differ\n", failed == 0 ? "equal" : "FAIL", failed);
    fflush(stdout);  // the table stays shown even if something dies at exit
    return failed == 0 ? 0 : 1;
#else
    (void)argv;
    if (argc != 1) {
        fprintf(stderr, "usage: seam_probe (in a root with the phone's paths)\n");
        return 2;
    }
    Printer printer;
    seam_table::run(printer);
    return 0;
#endif
}
