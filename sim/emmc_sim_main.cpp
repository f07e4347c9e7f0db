// emmc-sim: the device program on a simulated phone.
#include <sys/types.h>
#include <linux/fs.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "options.h"
#include "pe_test.h"
#include "phone.h"

namespace {

namespace fs = std::filesystem;

// emmc-sim's own exit statuses; otherwise it exits with the program's.
constexpr int EXIT_USAGE = 2;    // nothing ran
constexpr int EXIT_UNFIRED = 3;  // a fault never fired: the run did not test what was asked
constexpr int EXIT_OUTPUT = 4;   // a report asked for could not be written

constexpr const char* DESCRIPTION =
    R"(Runs emmc_pe_test on a simulated phone. With no options: a complete endurance
run (request byte 3) on a new 64 MiB userdata partition, logging to /kestfs.
The program's standard output and error pass through unchanged; emmc-sim exits
with its status. A summary of the phone after the run goes to standard error.)";

constexpr const char* FOOTER =
    R"(A sandbox keeps its phone: the eMMC maker and CID, the userdata size and
contents, the request byte, the log partition and its mount table. A later run
on it uses them; --size, --emmc, --cid or --cid-node that contradict them are
refused (start a new phone with another --sandbox, or remove DIR).

Exit status: the program's (0 a complete run, 255 anything else); 2 a usage
error (nothing ran); 3 a fault that never fired (named on standard error);
4 a report (--calls, --mmc-trace, --screen) that could not be written.)";

const char* const PHONE = "The phone";
const char* const FAULTS =
    "Faults (OFFSET: a byte offset in userdata; #N: only the Nth matching call, counting from 1)";
const char* const REPORTS = "Reports";

uint64_t offset_value(const std::string& option, const std::string& text) {
    return sim::number_value(option, text, INT64_MAX, "an offset (a number of bytes)");
}

unsigned long parse_request(const std::string& option, const std::string& text) {
    if (text == "BLKGETSIZE64") return BLKGETSIZE64;
    if (text == "BLKSECDISCARD") return BLKSECDISCARD;
    if (text == "BLKDISCARDZEROES") return BLKDISCARDZEROES;
    if (text == "BLKDISCARD") return BLKDISCARD;
    if (text == "BLKZEROOUT") return BLKZEROOUT;
    uint64_t v = sim::number_value(
        option, text, ULONG_MAX,
        "an ioctl request (a number, or BLKGETSIZE64, BLKSECDISCARD, BLKDISCARDZEROES, "
        "BLKDISCARD, BLKZEROOUT)");
    if (v == 0) sim::usage_error(option, "'0' is not an ioctl request");
    return static_cast<unsigned long>(v);
}

sim::Node parse_node(const std::string& option, const std::string& name) {
    auto node = sim::node_from_name(name);
    if (!node) {
        sim::usage_error(option, "unknown node '" + name +
                                     "' (proinfo, userdata, mounts, log, pmic, fb, mmc, cid, "
                                     "other or any)");
    }
    return *node;
}

sim::Fault userdata_fault(const char* option, sim::Op op, sim::Effect effect,
                          const std::string& text) {
    sim::Fault f;
    f.op = op;
    f.effect = effect;
    f.node = sim::Node::userdata;
    f.option = std::string(option) + " " + text;
    std::string body = sim::take_nth(option, text, f.nth);
    auto eq = body.find('=');
    if (eq != std::string::npos) {
        if (effect != sim::Effect::corrupt)
            sim::usage_error(option, "'" + text + "': no =BYTE here");
        f.value = static_cast<int>(
            sim::number_value(option, body.substr(eq + 1), 0xFF, "a byte (0-0xff) after '='"));
        body.erase(eq);
    }
    f.offset = static_cast<int64_t>(offset_value(option, body));
    return f;
}

sim::Fault generic_fault(const std::string& text) {
    const char* option = "--fault";
    sim::Fault f;
    f.option = "--fault " + text;
    std::string body = sim::take_nth(option, text, f.nth);
    auto at = body.find('@');
    if (at != std::string::npos) {
        f.offset = static_cast<int64_t>(offset_value(option, body.substr(at + 1)));
        body.erase(at);
    }
    auto colon = body.find(':');
    if (colon != std::string::npos) {
        f.node = parse_node(option, body.substr(colon + 1));
        body.erase(colon);
    }
    auto op = sim::op_from_name(body);
    if (!op) {
        sim::usage_error(option, "unknown call '" + body +
                                     "' (open, close, read, write, seek, fsync, fadvise, ioctl, "
                                     "mmap, access, fchmod, sync, fopen, fdopen or clock)");
    }
    f.op = *op;
    return f;
}

// What the user gave, beside the configuration, and what the run must write.
struct Given {
    std::string sandbox, calls_file;
    std::string size_text, emmc_text;  // the values as given, for errors
    bool summary = true;
    bool size = false, emmc = false, cid = false, cid_node = false, mounts = false;
};

void phone_options(CLI::App& app, sim::Config& cfg, Given& given) {
    sim::add_value(app, "--sandbox", "DIR",
                   "keep the phone in DIR, created if missing and reused\n"
                   "if not (a write run and a later read run can share a\n"
                   "partition); without it a temporary sandbox is removed\n"
                   "after the run",
                   [&given](const std::string& v) { given.sandbox = v; })
        ->group(PHONE);
    sim::add_value(
        app, "--request", "N", "the pe_flag byte, 0-255 (default: 3 on a new sandbox,\nelse kept)",
        [&cfg](const std::string& v) {
            cfg.request =
                static_cast<int>(sim::number_value("--request", v, 255, "a byte (0-255)"));
        })
        ->group(PHONE);
    sim::add_value(app, "--size", "BYTES",
                   "userdata size, a multiple of 512, suffix K, M or G\n"
                   "allowed (default: 64M on a new sandbox, else kept)",
                   [&cfg, &given](const std::string& v) {
                       const char* expected =
                           "a partition size (bytes, suffix K, M or G allowed; a non-zero "
                           "multiple of 512)";
                       uint64_t size = sim::number_value("--size", v, INT64_MAX, expected);
                       if (size == 0 || size % 512 != 0) {
                           sim::usage_error("--size", "'" + v + "' is not " + expected);
                       }
                       cfg.userdata_size = size;
                       given.size = true;
                       given.size_text = v;
                   })
        ->group(PHONE);
    sim::add_value(app, "--mounts", "KIND",
                   "mount table: mounted (default), unmounted, readonly\n"
                   "(the log partition is mounted read-only), missing\n"
                   "(no /proc/mounts)",
                   [&cfg, &given](const std::string& v) {
                       if (v == "mounted")
                           cfg.mounts = sim::Mounts::mounted;
                       else if (v == "unmounted")
                           cfg.mounts = sim::Mounts::unmounted;
                       else if (v == "readonly")
                           cfg.mounts = sim::Mounts::readonly;
                       else if (v == "missing")
                           cfg.mounts = sim::Mounts::missing;
                       else
                           sim::usage_error("--mounts",
                                            "'" + v +
                                                "' is not a mount table (mounted, unmounted, "
                                                "readonly or missing)");
                       given.mounts = true;
                   })
        ->group(PHONE);
    sim::add_value(app, "--mounts-file", "FILE", "mount table: the text of FILE",
                   [&cfg, &given](const std::string& v) {
                       std::ifstream in(v, std::ios::binary);
                       if (!in) sim::usage_error("--mounts-file", "cannot read '" + v + "'");
                       std::stringstream ss;
                       ss << in.rdbuf();
                       cfg.mounts = sim::Mounts::text;
                       cfg.mounts_text = ss.str();
                       given.mounts = true;
                   })
        ->group(PHONE);
    app.add_flag_callback(
           "--no-pmic", [&cfg] { cfg.pmic = false; }, std::string("no PMIC node"))
        ->group(PHONE);
}

void fault_options(CLI::App& app, sim::Config& cfg) {
    struct Userdata {
        const char* name;
        const char* value;
        sim::Op op;
        sim::Effect effect;
        const char* help;
    };
    const Userdata userdata[] = {
        {"--fail-seek", "OFFSET[#N]", sim::Op::seek, sim::Effect::fail, "the seek to OFFSET fails"},
        {"--fail-read", "OFFSET[#N]", sim::Op::read, sim::Effect::fail,
         "the read covering OFFSET fails"},
        {"--fail-write", "OFFSET[#N]", sim::Op::write, sim::Effect::fail,
         "the write covering OFFSET fails"},
        {"--fail-fsync", "OFFSET[#N]", sim::Op::fsync, sim::Effect::fail,
         "the fsync after the write covering OFFSET fails"},
        {"--short-read", "OFFSET[#N]", sim::Op::read, sim::Effect::short_io,
         "the read covering OFFSET returns half its length"},
        {"--short-write", "OFFSET[#N]", sim::Op::write, sim::Effect::short_io,
         "the write covering OFFSET writes half its length"},
        {"--corrupt", "OFFSET[=BYTE][#N]", sim::Op::read, sim::Effect::corrupt,
         "reads return BYTE (default: the stored byte\ninverted) at OFFSET"},
    };
    sim::add_value(app, "--fail-open", "NODE[#N]",
                   "open fails; NODE is proinfo, userdata, mounts, log,\npmic, fb, mmc or cid",
                   [&cfg](const std::string& v) {
                       sim::Fault f;
                       f.op = sim::Op::open;
                       f.option = "--fail-open " + v;
                       f.node = parse_node("--fail-open", sim::take_nth("--fail-open", v, f.nth));
                       cfg.faults.push_back(f);
                   })
        ->group(FAULTS);
    for (const Userdata& u : userdata) {
        sim::add_value(app, u.name, u.value, u.help, [&cfg, u](const std::string& v) {
            cfg.faults.push_back(userdata_fault(u.name, u.op, u.effect, v));
        })->group(FAULTS);
    }
    sim::add_value(app, "--fail-ioctl", "REQ[:NODE][#N]",
                   "the ioctl fails; REQ is a number or BLKGETSIZE64,\n"
                   "BLKSECDISCARD, BLKDISCARDZEROES, BLKDISCARD, BLKZEROOUT",
                   [&cfg](const std::string& v) {
                       sim::Fault f;
                       f.op = sim::Op::ioctl;
                       f.option = "--fail-ioctl " + v;
                       std::string body = sim::take_nth("--fail-ioctl", v, f.nth);
                       auto colon = body.find(':');
                       if (colon != std::string::npos) {
                           f.node = parse_node("--fail-ioctl", body.substr(colon + 1));
                           body.erase(colon);
                       }
                       f.request = parse_request("--fail-ioctl", body);
                       cfg.faults.push_back(f);
                   })
        ->group(FAULTS);
    sim::add_value(app, "--fault", "OP[:NODE][@OFFSET][#N]",
                   "any seam call: OP is open, close, read, write,\n"
                   "seek, fsync, fadvise, ioctl, mmap, access, fchmod,\n"
                   "sync, fopen, fdopen or clock",
                   [&cfg](const std::string& v) { cfg.faults.push_back(generic_fault(v)); })
        ->group(FAULTS);
    auto call_number = [](const char* option, const std::string& v) {
        return static_cast<long>(
            sim::number_value(option, v, LONG_MAX, "a call number (1 or more)"));
    };
    sim::add_value(app, "--fail-call", "N",
                   "the Nth seam call of the run fails (see --calls;\ncounting from 1)",
                   [&cfg, call_number](const std::string& v) {
                       cfg.fail_call = call_number("--fail-call", v);
                       if (cfg.fail_call == 0) {
                           sim::usage_error("--fail-call",
                                            "'" + v + "' is not a call number (counting from 1)");
                       }
                   })
        ->group(FAULTS);
    sim::add_value(app, "--kill-at-call", "N",
                   "the process is killed (SIGKILL) at the Nth seam\ncall, before that call runs",
                   [&cfg, call_number](const std::string& v) {
                       cfg.kill_call = call_number("--kill-at-call", v);
                       if (cfg.kill_call == 0) {
                           sim::usage_error("--kill-at-call",
                                            "'" + v + "' is not a call number (counting from 1)");
                       }
                   })
        ->group(FAULTS);
}

void report_options(CLI::App& app, Given& given) {
    sim::add_value(app, "--calls", "FILE", "write every seam call of the run to FILE, one per line",
                   [&given](const std::string& v) { given.calls_file = v; })
        ->group(REPORTS);
    app.add_flag_callback(
           "--no-summary", [&given] { given.summary = false; },
           std::string("no summary on standard error (faults that never\nfired are still named)"))
        ->group(REPORTS);
}

// A usage error: one line saying what is wrong, one pointing to the help.
[[noreturn]] void refuse(const std::string& text) {
    fprintf(stderr, "emmc-sim: %s\nemmc-sim --help lists the options.\n", text.c_str());
    exit(EXIT_USAGE);
}

// The same without the pointer to the help, for a problem with the machine, not the options.
[[noreturn]] void cannot(const std::string& text) {
    fprintf(stderr, "emmc-sim: %s\n", text.c_str());
    exit(EXIT_USAGE);
}

// CLI11's own errors, reworded: the option, the value, what was expected.
std::string reword(const CLI::App& app, const CLI::ParseError& e) {
    std::string what = e.what();
    if (e.get_name() == "ArgumentMismatch") {
        std::string option = what.substr(0, what.find(':'));
        const CLI::Option* opt = app.get_option_no_throw(option);
        if (opt != nullptr) return option + ": a value is missing (" + opt->get_type_name() + ")";
    }
    // "Could not convert: --no-pmic = maybe": a value given to a flag.
    const std::string head = "Could not convert: ";
    auto eq = what.find(" = ");
    if (e.get_name() == "ConversionError" && what.rfind(head, 0) == 0 && eq != std::string::npos) {
        return what.substr(head.size(), eq - head.size()) + ": '" + what.substr(eq + 3) +
               "' given, but the option takes no value";
    }
    return what;
}

std::string size_text(uint64_t size) {
    std::string text = std::to_string(size) + " bytes";
    if (size >= 1024 && size % 1024 == 0) {
        const char* unit = "K";
        uint64_t n = size >> 10;
        if (n % 1024 == 0) {
            n >>= 10;
            unit = "M";
            if (n % 1024 == 0) {
                n >>= 10;
                unit = "G";
            }
        }
        text += " (" + std::to_string(n) + unit + ")";
    }
    return text;
}

std::string maker_text(int mid) {
    char text[48];
    const char* name = sim::mmc_maker_name(mid);
    snprintf(text, sizeof(text), "0x%02x%s%s%s", mid, *name ? " (" : "", name, *name ? ")" : "");
    return text;
}

// Takes what the sandbox keeps of its phone for every option the user left out; an option that
// contradicts it is refused. Returns the userdata size of the run.
uint64_t use_kept_phone(sim::Config& cfg, const Given& given, const std::string& dir) {
    sim::KeptPhone kept;
    std::string root = fs::absolute(dir).lexically_normal().string();
    try {
        kept = sim::kept_phone(root);
    } catch (const std::exception& e) {
        cannot(std::string(e.what()) + "; remove " + dir + " to start a new phone there");
    }
    const std::string start_over =
        "; leave the option out to use the kept phone, or start a "
        "new phone with another --sandbox (or remove " +
        dir + ")";
    if (given.size && kept.userdata_size && *kept.userdata_size != *cfg.userdata_size) {
        refuse("--size " + given.size_text + ": the phone kept in " + dir +
               " has a userdata partition of " + size_text(*kept.userdata_size) + start_over);
    }
    if (kept.mid) {
        if (given.emmc && *kept.mid != cfg.mmc.mid) {
            refuse("--emmc " + given.emmc_text + ": the phone kept in " + dir + " has an eMMC of " +
                   maker_text(*kept.mid) + start_over);
        }
        cfg.mmc.mid = *kept.mid;
        std::string kept_cid = kept.cid.value_or(sim::mmc_default_cid(*kept.mid));
        if (given.cid && *cfg.mmc.cid != kept_cid) {
            refuse("--cid '" + *cfg.mmc.cid + "': the phone kept in " + dir + " has the CID '" +
                   kept_cid.substr(0, kept_cid.find('\n')) + "'" + start_over);
        }
        if (!given.cid) cfg.mmc.cid = kept.cid;
    } else if (!given.cid) {
        cfg.mmc.cid = sim::mmc_new_cid(cfg.mmc.mid, root);
    }
    if (!cfg.mmc.serial) cfg.mmc.serial = kept.serial;
    if (!cfg.mmc.cmdline) cfg.mmc.cmdline = kept.cmdline;
    if (kept.cid_node) {
        if (given.cid_node && *kept.cid_node != cfg.mmc.cid_node) {
            refuse(std::string("--cid-node ") + (cfg.mmc.cid_node ? "present" : "absent") +
                   ": the phone kept in " + dir + (*kept.cid_node ? " has a" : " has no") +
                   " CID node" + start_over);
        }
        cfg.mmc.cid_node = *kept.cid_node;
    }
    // A kept chip goes on reporting the wear it reported, unless told otherwise.
    cfg.wear.keep = kept.mid.has_value();
    if (kept.mounts && !given.mounts) {
        cfg.mounts = *kept.mounts;
        if (cfg.mounts == sim::Mounts::text)
            cfg.mounts_text = sim::read_file(root + "/proc/mounts");
    }
    if (cfg.userdata_size) return *cfg.userdata_size;
    return kept.userdata_size.value_or(sim::DEFAULT_USERDATA_SIZE);
}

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

// An output file, opened before the run so that a path that cannot be written stops it early.
FILE* open_output(const std::string& option, const std::string& path) {
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr) {
        cannot(option + " " + path + ": cannot open it for writing: " + strerror(errno));
    }
    return fp;
}

// Writes and closes an output; false (reported) when that fails.
bool finish_output(FILE* fp, const std::string& path, const std::string& text) {
    bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size() && fflush(fp) == 0;
    int err = errno;
    if (fclose(fp) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) fprintf(stderr, "emmc-sim: cannot write %s: %s\n", path.c_str(), strerror(err));
    return ok;
}

std::string calls_text() {
    std::ostringstream out;
    long n = 0;
    for (const sim::Call& c : sim::calls()) {
        out << ++n << ' ' << sim::op_name(c.op) << ' ' << sim::node_name(c.node) << ' ' << c.arg
            << ' ' << c.result << '\n';
    }
    return out.str();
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
    std::string why = f.seen == 0 ? "the run made no " + what
                                  : "the run made only " + std::to_string(f.seen) + " such call" +
                                        (f.seen == 1 ? "" : "s");
    return f.option + " never fired (" + why + ")";
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // as on the phone
    sim::Config cfg;
    Given given;

    CLI::App app{DESCRIPTION, "emmc-sim"};
    app.get_formatter()->column_width(34);
    app.footer(FOOTER);
    app.allow_extras();  // reported below, in our words
    phone_options(app, cfg, given);
    fault_options(app, cfg);
    report_options(app, given);
    sim::block_options(app, cfg.block);
    sim::fb_options(app, cfg.fb);
    sim::mmc_options(app, cfg.mmc);
    sim::wear_options(app, cfg.wear);
    try {
        app.parse(argc, argv);
        sim::take_values(app);
        if (!app.remaining().empty()) {
            const std::string extra = app.remaining().front();
            if (extra.rfind("-", 0) == 0) refuse(extra + ": unknown option");
            refuse("'" + extra + "': an argument that belongs to no option");
        }
        given.emmc = app.count("--emmc") > 0;
        if (given.emmc) given.emmc_text = app.get_option("--emmc")->results().back();
        given.cid = app.count("--cid") > 0;
        given.cid_node = app.count("--cid-node") > 0;
        sim::fb_check(cfg.fb);
    } catch (const CLI::CallForHelp&) {
        printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::ParseError& e) {
        refuse(reword(app, e));
    } catch (const sim::UsageError& e) {
        refuse(e.what());
    }
    if (!given.calls_file.empty() && given.calls_file == cfg.mmc.trace_file) {
        refuse("--calls and --mmc-trace name the same file " + given.calls_file);
    }

    // Everything that can be refused is refused before the sandbox or any output is touched.
    bool temporary = given.sandbox.empty();
    std::string dir = given.sandbox;
    uint64_t userdata_size = temporary ? cfg.userdata_size.value_or(sim::DEFAULT_USERDATA_SIZE)
                                       : use_kept_phone(cfg, given, dir);
    if (temporary && !given.cid) cfg.mmc.cid = sim::mmc_new_cid(cfg.mmc.mid, "");
    check_offsets(cfg, userdata_size);
    if (!cfg.fb.screen.empty() && !sim::fb_can_write_png()) {
        refuse("--screen " + cfg.fb.screen +
               ": this emmc-sim was built without libpng and writes no picture");
    }

    // Every output is opened before the program starts.
    FILE* calls_out = given.calls_file.empty() ? nullptr : open_output("--calls", given.calls_file);
    FILE* trace_out = cfg.mmc.trace_file.empty() || cfg.mmc.trace_file == "-"
                          ? nullptr
                          : open_output("--mmc-trace", cfg.mmc.trace_file);
    FILE* screen_out = nullptr;
    bool picture = cfg.fb.present && sim::fb_can_write_png();
    if (picture && !cfg.fb.screen.empty()) screen_out = open_output("--screen", cfg.fb.screen);

    if (temporary) {
        char tmpl[] = "/tmp/emmc-sim.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) cannot(std::string("mkdtemp: ") + strerror(errno));
        dir = tmpl;
    } else {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec || !fs::is_directory(dir)) {
            cannot("--sandbox " + dir +
                   ": cannot create it: " + (ec ? ec.message() : std::string("not a directory")));
        }
    }
    auto remove_temporary = [&] {
        if (!temporary) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
    };
    cfg.root = dir;
    try {
        sim::setup(cfg);
        sim::keep_phone();
    } catch (const std::exception& e) {
        remove_temporary();
        cannot((temporary ? "the temporary sandbox " : "--sandbox ") + dir +
               ": cannot set up the phone there: " + e.what());
    }
    std::string screen_path = cfg.fb.screen.empty() ? sim::host_path("/screen.png") : cfg.fb.screen;
    if (picture && screen_out == nullptr) {
        screen_out = fopen(screen_path.c_str(), "wb");
        if (screen_out == nullptr) {
            int err = errno;
            remove_temporary();
            cannot("--sandbox " + dir + ": cannot write " + screen_path +
                   " there: " + strerror(err));
        }
    }

    int before = sim::read_request();
    int status = pe_test_main() & 0xFF;
    fflush(stdout);

    bool written = true;
    if (calls_out != nullptr) written &= finish_output(calls_out, given.calls_file, calls_text());
    std::string block_line = sim::block_finish(sim::config().block);
    std::string fb_error, mmc_error;
    std::string fb_line = sim::fb_finish(sim::config().fb, screen_out, screen_path, fb_error);
    std::string mmc_line = sim::mmc_finish(sim::config().mmc, trace_out, mmc_error);
    if (given.summary) {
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
    for (const std::string* error : {&fb_error, &mmc_error}) {
        if (error->empty()) continue;
        fprintf(stderr, "emmc-sim: %s\n", error->c_str());
        written = false;
    }

    // A fault that never fired means the run did not test what was asked of it.
    std::vector<std::string> unfired;
    for (const sim::Fault& f : sim::config().faults) {
        if (!f.fired()) unfired.push_back(never_fired(f));
    }
    long made = static_cast<long>(sim::calls().size());
    for (auto [option, n] : {std::pair{"--fail-call", sim::config().fail_call},
                             std::pair{"--kill-at-call", sim::config().kill_call}}) {
        if (n > made) {
            unfired.push_back(std::string(option) + " " + std::to_string(n) +
                              " never fired (the run made only " + std::to_string(made) +
                              " seam calls)");
        }
    }
    for (auto part : {sim::fb_unfired(sim::config().fb), sim::mmc_unfired(sim::config().mmc)}) {
        unfired.insert(unfired.end(), part.begin(), part.end());
    }
    for (const std::string& line : unfired) fprintf(stderr, "emmc-sim: %s\n", line.c_str());

    remove_temporary();
    if (!written) return EXIT_OUTPUT;
    if (!unfired.empty()) return EXIT_UNFIRED;
    return status;
}
