// emmc-sim: the device program on a simulated phone.
#include <sys/types.h>
#include <linux/fs.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "pe_test.h"
#include "phone.h"

namespace {

constexpr const char* USAGE = R"(usage: emmc-sim [options]
Runs emmc_pe_test on a simulated phone. With no options: a complete endurance
run (request byte 3) on a new 64 MiB userdata partition, logging to /kestfs.
The program's standard output and error pass through unchanged; emmc-sim exits
with its status. A summary of the phone after the run goes to standard error.

The phone:
  --sandbox DIR        keep the phone in DIR, created if missing and reused if not
                       (a write run and a later read run can share a partition);
                       without it a temporary sandbox is removed after the run
  --request N          the pe_flag byte (default: 3 on a new sandbox, else kept)
  --size BYTES         userdata size, suffix K, M or G allowed (default: 64M on a
                       new sandbox, else kept)
  --mounts KIND        mount table: mounted (default), unmounted, readonly (the log
                       partition is mounted read-only), missing (no /proc/mounts)
  --mounts-file FILE   mount table: the text of FILE
  --no-pmic            no PMIC node
Faults (OFFSET is a byte offset in userdata; #N: only the Nth matching call):
  --fail-open NODE[#N]       open fails; NODE is proinfo, userdata, mounts, log,
                             pmic, fb, mmc or cid
  --fail-seek OFFSET[#N]     the seek to OFFSET fails
  --fail-read OFFSET[#N]     the read covering OFFSET fails
  --fail-write OFFSET[#N]    the write covering OFFSET fails
  --fail-fsync OFFSET[#N]    the fsync after the write covering OFFSET fails
  --short-read OFFSET[#N]    the read covering OFFSET returns half its length
  --short-write OFFSET[#N]   the write covering OFFSET writes half its length
  --corrupt OFFSET[=BYTE][#N]  reads return BYTE (default: the stored byte
                             inverted) at OFFSET
  --fail-ioctl REQ[:NODE][#N]  the ioctl fails; REQ is a number or BLKGETSIZE64,
                             BLKSECDISCARD, BLKDISCARDZEROES, BLKDISCARD, BLKZEROOUT
  --fault OP[:NODE][@OFFSET][#N]  any seam call: OP is open, close, read, write,
                             seek, fsync, fadvise, ioctl, mmap, access, fchmod,
                             fopen, fdopen or clock
  --fail-call N              the Nth seam call of the run fails (see --calls)
  --kill-at-call N           the process is killed (SIGKILL) at the Nth seam call,
                             before that call runs
Reports:
  --calls FILE         write every seam call of the run to FILE, one per line
  --no-summary         no summary on standard error
)";

[[noreturn]] void usage_error(const std::string& msg) {
    fprintf(stderr, "emmc-sim: %s\n%s%s%s%s%s", msg.c_str(), USAGE, sim::block_usage(),
            sim::fb_usage(), sim::mmc_usage(), sim::wear_usage());
    exit(2);
}

uint64_t parse_number(const std::string& text) {
    auto v = sim::parse_size(text);
    if (!v) usage_error("not a number: " + text);
    return *v;
}

unsigned long parse_request(const std::string& text) {
    if (text == "BLKGETSIZE64") return BLKGETSIZE64;
    if (text == "BLKSECDISCARD") return BLKSECDISCARD;
    if (text == "BLKDISCARDZEROES") return BLKDISCARDZEROES;
    if (text == "BLKDISCARD") return BLKDISCARD;
    if (text == "BLKZEROOUT") return BLKZEROOUT;
    return static_cast<unsigned long>(parse_number(text));
}

// Splits "BODY#N" into BODY and N.
std::string take_nth(std::string text, sim::Fault& f) {
    auto hash = text.find('#');
    if (hash != std::string::npos) {
        f.nth = static_cast<int>(parse_number(text.substr(hash + 1)));
        text.erase(hash);
    }
    return text;
}

sim::Node parse_node(const std::string& name) {
    auto node = sim::node_from_name(name);
    if (!node) usage_error("unknown node: " + name);
    return *node;
}

sim::Fault userdata_fault(sim::Op op, sim::Effect effect, const std::string& text) {
    sim::Fault f;
    f.op = op;
    f.effect = effect;
    f.node = sim::Node::userdata;
    std::string body = take_nth(text, f);
    auto eq = body.find('=');
    if (eq != std::string::npos) {
        f.value = static_cast<int>(parse_number(body.substr(eq + 1)) & 0xFF);
        body.erase(eq);
    }
    f.offset = static_cast<int64_t>(parse_number(body));
    return f;
}

sim::Fault generic_fault(const std::string& text) {
    sim::Fault f;
    std::string body = take_nth(text, f);
    auto at = body.find('@');
    if (at != std::string::npos) {
        f.offset = static_cast<int64_t>(parse_number(body.substr(at + 1)));
        body.erase(at);
    }
    auto colon = body.find(':');
    if (colon != std::string::npos) {
        f.node = parse_node(body.substr(colon + 1));
        body.erase(colon);
    }
    auto op = sim::op_from_name(body);
    if (!op) usage_error("unknown call: " + body);
    f.op = *op;
    return f;
}

void write_calls(const std::string& path) {
    std::ofstream out(path);
    long n = 0;
    for (const sim::Call& c : sim::calls()) {
        out << ++n << ' ' << sim::op_name(c.op) << ' ' << sim::node_name(c.node) << ' ' << c.arg
            << ' ' << c.result << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // as on the phone
    sim::Config cfg;
    std::string sandbox, calls_file;
    bool summary = true;

    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            printf("%s%s%s%s%s", USAGE, sim::block_usage(), sim::fb_usage(), sim::mmc_usage(),
                   sim::wear_usage());
            return 0;
        }
        if (opt == "--no-summary") {
            summary = false;
            continue;
        }
        if (opt == "--no-pmic") {
            cfg.pmic = false;
            continue;
        }
        if (i + 1 >= argc) usage_error("missing value for " + opt);
        const char* value = argv[++i];
        std::string v = value;
        if (opt == "--sandbox")
            sandbox = v;
        else if (opt == "--request")
            cfg.request = static_cast<int>(parse_number(v) & 0xFF);
        else if (opt == "--size")
            cfg.userdata_size = parse_number(v);
        else if (opt == "--mounts") {
            if (v == "mounted")
                cfg.mounts = sim::Mounts::mounted;
            else if (v == "unmounted")
                cfg.mounts = sim::Mounts::unmounted;
            else if (v == "readonly")
                cfg.mounts = sim::Mounts::readonly;
            else if (v == "missing")
                cfg.mounts = sim::Mounts::missing;
            else
                usage_error("unknown mount table: " + v);
        } else if (opt == "--mounts-file") {
            std::ifstream in(v, std::ios::binary);
            if (!in) usage_error("cannot read " + v);
            std::stringstream ss;
            ss << in.rdbuf();
            cfg.mounts = sim::Mounts::text;
            cfg.mounts_text = ss.str();
        } else if (opt == "--fail-open") {
            sim::Fault f;
            f.op = sim::Op::open;
            f.node = parse_node(take_nth(v, f));
            cfg.faults.push_back(f);
        } else if (opt == "--fail-seek") {
            cfg.faults.push_back(userdata_fault(sim::Op::seek, sim::Effect::fail, v));
        } else if (opt == "--fail-read") {
            cfg.faults.push_back(userdata_fault(sim::Op::read, sim::Effect::fail, v));
        } else if (opt == "--fail-write") {
            cfg.faults.push_back(userdata_fault(sim::Op::write, sim::Effect::fail, v));
        } else if (opt == "--fail-fsync") {
            cfg.faults.push_back(userdata_fault(sim::Op::fsync, sim::Effect::fail, v));
        } else if (opt == "--short-read") {
            cfg.faults.push_back(userdata_fault(sim::Op::read, sim::Effect::short_io, v));
        } else if (opt == "--short-write") {
            cfg.faults.push_back(userdata_fault(sim::Op::write, sim::Effect::short_io, v));
        } else if (opt == "--corrupt") {
            cfg.faults.push_back(userdata_fault(sim::Op::read, sim::Effect::corrupt, v));
        } else if (opt == "--fail-ioctl") {
            sim::Fault f;
            f.op = sim::Op::ioctl;
            std::string body = take_nth(v, f);
            auto colon = body.find(':');
            if (colon != std::string::npos) {
                f.node = parse_node(body.substr(colon + 1));
                body.erase(colon);
            }
            f.request = parse_request(body);
            cfg.faults.push_back(f);
        } else if (opt == "--fault") {
            cfg.faults.push_back(generic_fault(v));
        } else if (opt == "--fail-call") {
            cfg.fail_call = static_cast<long>(parse_number(v));
        } else if (opt == "--kill-at-call") {
            cfg.kill_call = static_cast<long>(parse_number(v));
        } else if (opt == "--calls") {
            calls_file = v;
        } else if (!sim::block_option(opt, value, cfg.block) &&
                   !sim::fb_option(opt, value, cfg.fb) && !sim::mmc_option(opt, value, cfg.mmc) &&
                   !sim::wear_option(opt, value, cfg.wear)) {
            usage_error("unknown option " + opt);
        }
    }

    bool temporary = sandbox.empty();
    if (temporary) {
        char tmpl[] = "/tmp/emmc-sim.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("emmc-sim: mkdtemp");
            return 2;
        }
        sandbox = tmpl;
    }
    cfg.root = sandbox;
    try {
        sim::setup(cfg);
    } catch (const std::exception& e) {
        fprintf(stderr, "emmc-sim: %s\n", e.what());
        return 2;
    }

    int before = sim::read_request();
    int status = pe_test_main() & 0xFF;
    fflush(stdout);

    if (!calls_file.empty()) write_calls(calls_file);
    std::string block_line = sim::block_finish(sim::config().block);
    std::string fb_line = sim::fb_finish(sim::config().fb);
    std::string mmc_line = sim::mmc_finish(sim::config().mmc);
    if (summary) {
        std::string text = sim::summary(before);
        if (!block_line.empty()) text += " " + block_line;
        if (!fb_line.empty()) text += " " + fb_line;
        if (!mmc_line.empty()) text += " " + mmc_line;
        if (temporary) {
            text += " The sandbox was temporary and is removed; keep one with --sandbox DIR.";
        } else {
            text += " Sandbox: " + sim::config().root + ".";
        }
        fprintf(stderr, "\n%s Exit status %d.\n", text.c_str(), status);
    }
    if (temporary) {
        std::error_code ec;
        std::filesystem::remove_all(sandbox, ec);
    }
    return status;
}
