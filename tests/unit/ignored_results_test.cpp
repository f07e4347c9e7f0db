// The calls whose result the program ignores, as emmc-sim knows them: every call of a run made to
// fail once; a failure on a listed call leaves the run exactly as it was and is named as ignored,
// and a failure on any other call changes what the program does and is not named.
#include <sys/ioctl.h>
#include <linux/mmc/ioctl.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fault_report.h"
#include "phone_fixture.h"

namespace {

class IgnoredResults : public PhoneTest {
protected:
    struct Outcome {
        int status = 0;
        std::string out, err, log;
        std::vector<sim::Call> calls;
    };

    void SetUp() override {
        PhoneTest::SetUp();
        cfg.userdata_size = 0x1000;  // one short chunk a pass: the calls, not the bytes, matter
        cfg.fb.xres = 512;           // room for the banners and the rows, little memory to clear
        cfg.fb.yres = 192;
    }

    // A run on a new phone, with what it printed, logged (timings out) and called.
    Outcome run_new_phone() {
        fresh_sandbox();
        boot();
        fflush(stdout);
        fflush(stderr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Outcome o;
        o.status = pe_test_main();
        fflush(stdout);
        fflush(stderr);
        o.out = ::testing::internal::GetCapturedStdout();
        o.err = ::testing::internal::GetCapturedStderr();
        close_log();
        o.log = without_timings(log_file());
        o.calls = sim::calls();
        return o;
    }

    static std::string without_timings(std::string log) {
        for (size_t at = 0; (at = log.find("Timestamp: ", at)) != std::string::npos;) {
            log.erase(at, log.find('\n', at) - at);
        }
        return log;
    }

    // Whether two runs did the same, apart from the result of call `failed` (1-based).
    static bool same(const Outcome& a, const Outcome& b, size_t failed) {
        if (a.status != b.status || a.out != b.out || a.err != b.err || a.log != b.log ||
            a.calls.size() != b.calls.size()) {
            return false;
        }
        for (size_t k = 0; k < a.calls.size(); ++k) {
            const sim::Call& x = a.calls[k];
            const sim::Call& y = b.calls[k];
            if (x.op != y.op || x.node != y.node || x.arg != y.arg) return false;
            if (k + 1 != failed && x.result != y.result) return false;
        }
        return true;
    }

    static std::string describe(const sim::Call& c, size_t n) {
        return "call " + std::to_string(n) + ": " + sim::op_name(c.op) + " " +
               sim::node_name(c.node) + " " + std::to_string(c.arg);
    }
};

TEST_F(IgnoredResults, AFailureIsNamedIgnoredExactlyWhenTheRunGoesOnUnchanged) {
    const Outcome ref = run_new_phone();
    ASSERT_EQ(ref.status, 0) << ref.log;
    // The MMC commands in the order their ioctls were made, to tell which command each one sent.
    const std::vector<sim::MmcCommand> mmc = sim::mmc_trace();

    std::set<const sim::IgnoredCall*> met;
    size_t mmc_seen = 0;
    for (size_t n = 1; n <= ref.calls.size(); ++n) {
        const sim::Call& c = ref.calls[n - 1];
        const void* arg = nullptr;
        mmc_ioc_cmd cmd{};
        if (c.op == sim::Op::ioctl && c.node == sim::Node::mmc &&
            static_cast<unsigned long>(c.arg) == MMC_IOC_CMD) {
            ASSERT_LT(mmc_seen, mmc.size());
            cmd.opcode = mmc[mmc_seen].opcode;
            cmd.arg = mmc[mmc_seen].arg;
            ++mmc_seen;
            arg = &cmd;
        }
        // A call that failed anyway, or sync (it has no result), cannot show what a failure does.
        if (c.result < 0 || c.op == sim::Op::sync) continue;
        SCOPED_TRACE(describe(c, n));
        const sim::IgnoredCall* entry =
            sim::ignored_call(c.op, c.node, static_cast<unsigned long>(c.arg), arg);

        cfg.fail_call = static_cast<long>(n);
        const Outcome o = run_new_phone();
        cfg.fail_call = 0;
        const std::vector<std::string> named = sim::ignored_faults();
        if (entry != nullptr) {
            met.insert(entry);
            EXPECT_TRUE(same(o, ref, n)) << "the program reacts to this call's failure:\n"
                                         << o.log << o.err;
            ASSERT_EQ(named.size(), 1u);
            EXPECT_EQ(named[0], "--fail-call " + std::to_string(n) +
                                    " fired, result ignored (the program does not check " +
                                    entry->what + ")");
        } else {
            EXPECT_TRUE(named.empty()) << named.front();
            // A failed clock read shows only in the timing figures, which differ in every run.
            if (c.op != sim::Op::clock) {
                EXPECT_FALSE(same(o, ref, n))
                    << "the program ignores this call's result, but it is not listed";
            }
        }
    }
    for (const sim::IgnoredCall& entry : sim::ignored_calls()) {
        EXPECT_TRUE(met.count(&entry)) << "no call of the run is " << entry.what;
    }
}

// A fault given by kind is named as ignored only when every call it failed was ignored.
TEST_F(IgnoredResults, AFaultThatAlsoFailedACheckedCallIsNotNamed) {
    struct Case {
        sim::Op op;
        sim::Node node;
        bool ignored;
    } cases[] = {
        {sim::Op::close, sim::Node::any, true},    {sim::Op::write, sim::Node::pmic, true},
        {sim::Op::fsync, sim::Node::kestfs, true}, {sim::Op::fadvise, sim::Node::userdata, true},
        {sim::Op::fsync, sim::Node::any, false},  // the log's, then the pass's: the pass fails
        {sim::Op::write, sim::Node::any, false},
    };
    const Outcome ref = run_new_phone();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sim::op_name(c.op)) + " on " + sim::node_name(c.node));
        cfg.faults = {fault(c.op, c.node)};
        cfg.faults[0].option = "--fault x";
        const Outcome o = run_new_phone();
        EXPECT_EQ(sim::ignored_faults().size(), c.ignored ? 1u : 0u);
        EXPECT_EQ(o.status == ref.status && o.log == ref.log, c.ignored) << o.log;
    }
}

}  // namespace
