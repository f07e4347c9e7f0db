// Fault accounting: a fault that never fired means the run did not test what was asked of it.
#include "fault_report.h"

#include <sys/ioctl.h>
#include <linux/mmc/ioctl.h>

#include <cstdio>

#include "kept_phone.h"
#include "sim_options.h"
#include "state.h"

namespace sim {

namespace {

// What the device program does with the results of its calls, in one place: every close, the
// read-ahead advice before a read pass, the two PMIC writes, the log's syncs after each line and
// after creating the file, and Samsung's second vendor SWITCH (no step of the report waits on it).
constexpr IgnoredCall IGNORED[] = {
    {Op::close, Node::any, 0, 0, "a close"},
    {Op::fadvise, Node::userdata, 0, 0, "the read-ahead advice on userdata"},
    {Op::write, Node::pmic, 0, 0, "a write to the PMIC node"},
    {Op::fsync, Node::kestfs, 0, 0, "a sync of the log"},
    {Op::ioctl, Node::mmc, 6, 0x031E1001, "the Samsung part's second SWITCH"},
};

// The entry for a call; `mmc`: the MMC command's opcode and argument, when the call is one.
const IgnoredCall* entry_for(Op op, Node node, const uint32_t* mmc) {
    for (const IgnoredCall& c : IGNORED) {
        if (c.op != op || (c.node != Node::any && c.node != node)) continue;
        bool is_mmc = c.mmc_opcode != 0;
        if (is_mmc != (mmc != nullptr)) continue;
        if (is_mmc && (c.mmc_opcode != mmc[0] || c.mmc_arg != mmc[1])) continue;
        return &c;
    }
    return nullptr;
}

std::string fired_ignored(const std::string& option, const char* what) {
    return option + " fired, result ignored (the program does not check " + what + ")";
}

// Why a fault never fired, as a sentence for standard error.
std::string never_fired(const sim::Fault& f) {
    std::string what;
    bool at = f.offset >= 0;
    switch (f.op) {
        case sim::Op::read:
        case sim::Op::write:
        case sim::Op::seek:
            what = std::string(sim::op_name(f.op)) + (at ? " there" : "");
            break;
        case sim::Op::fsync:
            what = at ? "fsync after a write there" : "fsync";
            break;
        case sim::Op::ioctl:
            what = "matching ioctl";
            break;
        default:
            what = std::string(sim::op_name(f.op)) + " call";
    }
    if (f.node != sim::Node::any && f.node != sim::Node::userdata) {
        what += std::string(" on ") + sim::node_name(f.node);
    }
    bool met = f.nth == 0 ? f.seen > 0 : f.seen >= f.nth;
    if (met) return f.option + " never fired (another fault took each call it matched)";
    std::string why = f.seen == 0 ? "the run made no " + what
                                  : "the run made only " + std::to_string(f.seen) + " such call" +
                                        (f.seen == 1 ? "" : "s");
    return f.option + " never fired (" + why + ")";
}

}  // namespace

// Offsets past the end of their partition can never be met.
void check_offsets(const sim::Config& cfg, uint64_t userdata_size) {
    for (const sim::Fault& f : cfg.faults) {
        if (f.offset < 0) continue;
        uint64_t size = f.node == sim::Node::userdata  ? userdata_size
                        : f.node == sim::Node::proinfo ? sim::PROINFO_SIZE
                                                       : UINT64_MAX;
        if (static_cast<uint64_t>(f.offset) < size) continue;
        char last[32];
        snprintf(last, sizeof(last), "0x%llx", static_cast<unsigned long long>(size - 1));
        refuse(f.option + ": the offset is beyond the " + sim::node_name(f.node) + " partition (" +
               size_text(size) + ", offsets 0 to " + last + ")");
    }
}

void check_faults(const Config& cfg) {
    const auto& faults = cfg.faults;
    for (size_t i = 0; i < faults.size(); ++i) {
        for (size_t j = i + 1; j < faults.size(); ++j) {
            const Fault& a = faults[i];
            const Fault& b = faults[j];
            bool one_call = a.op == b.op && a.offset >= 0 && a.offset == b.offset &&
                            (a.node == b.node || a.node == Node::any || b.node == Node::any) &&
                            a.request == b.request && (a.nth == b.nth || a.nth == 0 || b.nth == 0);
            if (one_call || (a.op == b.op && a.offset == b.offset && a.node == b.node &&
                             a.request == b.request && a.nth == b.nth)) {
                refuse(a.option + " and " + b.option + " act on the same call; give one of them");
            }
        }
    }
}

std::vector<std::string> unfired_faults() {
    std::vector<std::string> unfired;
    for (const sim::Fault& f : sim::config().faults) {
        if (!f.fired()) unfired.push_back(never_fired(f));
    }
    long made = static_cast<long>(sim::calls().size());
    for (auto [option, n] : {std::pair{"--fail-call", sim::config().fail_call},
                             std::pair{"--kill-at-call", sim::config().kill_call},
                             std::pair{"--cut-at-call", sim::config().cut_call}}) {
        if (n > made) {
            unfired.push_back(std::string(option) + " " + std::to_string(n) +
                              " never fired (the run made only " + std::to_string(made) +
                              " seam calls)");
        }
    }
    // sync() has no result: a numbered failure that lands on it changes nothing.
    long n = sim::config().fail_call;
    if (n > 0 && n <= made && sim::calls()[static_cast<size_t>(n - 1)].op == Op::sync) {
        unfired.push_back("--fail-call " + std::to_string(n) + " never fired (call " +
                          std::to_string(n) + " is sync, which cannot fail)");
    }
    for (auto part : {sim::fb_unfired(sim::config().fb), sim::mmc_unfired(sim::config().mmc)}) {
        unfired.insert(unfired.end(), part.begin(), part.end());
    }
    return unfired;
}

std::span<const IgnoredCall> ignored_calls() {
    return IGNORED;
}

const IgnoredCall* ignored_call(Op op, Node node, unsigned long request, const void* arg) {
    if (op == Op::ioctl && node == Node::mmc && request == MMC_IOC_CMD) {
        if (arg == nullptr) return nullptr;
        const auto* cmd = static_cast<const struct mmc_ioc_cmd*>(arg);
        const uint32_t mmc[2] = {cmd->opcode, cmd->arg};
        return entry_for(op, node, mmc);
    }
    return entry_for(op, node, nullptr);
}

// A fault that acted only on calls whose result the program ignores tested nothing the program
// decides; it is named so that it is not taken for a tested failure.
std::vector<std::string> ignored_faults() {
    std::vector<std::string> out;
    auto only_ignored = [](const Fault& f) { return f.fired() && f.ignored == f.applied; };
    for (const Fault& f : config().faults) {
        if (only_ignored(f)) out.push_back(fired_ignored(f.option, f.ignored_what));
    }
    if (only_ignored(state().numbered)) {
        out.push_back(fired_ignored("--fail-call " + std::to_string(config().fail_call),
                                    state().numbered.ignored_what));
    }
    int reject = config().mmc.reject_at;
    const auto& trace = mmc_trace();
    if (reject > 0 && mmc_rejected() && static_cast<size_t>(reject) <= trace.size()) {
        const MmcCommand& cmd = trace[static_cast<size_t>(reject - 1)];
        const uint32_t mmc[2] = {cmd.opcode, cmd.arg};
        if (const IgnoredCall* c = entry_for(Op::ioctl, Node::mmc, mmc)) {
            out.push_back(fired_ignored("--mmc-reject " + std::to_string(reject), c->what));
        }
    }
    return out;
}

}  // namespace sim
