// emmc-sim's own options: the phone, the faults, the reports.
#include "sim_options.h"

#include <linux/fs.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "pe_test.h"

namespace sim {

namespace {

// The text --help shows above the option list; FOOTER is shown below it.
constexpr const char* DESCRIPTION =
    R"(Runs emmc_pe_test on a simulated phone. With no options: a complete endurance
run (request byte 3) on a new 64 MiB userdata partition, logging to /kestfs.
The program's standard output and error pass through unchanged; emmc-sim exits
with its status. A summary of the phone after the run goes to standard error.)";

constexpr const char* FOOTER =
    R"(A sandbox keeps its phone: the eMMC maker and CID, the userdata size and
contents, the request byte, the log partition and its mount table, and a fake
part (--wrap-at, --alias). A later run on it uses them; --size, --emmc, --cid,
--cid-node, --wrap-at or --alias that contradict them are refused (start a new
phone with another --sandbox, or remove DIR).

Arguments after "--" go to the phone program instead of the test run, e.g.
  emmc-sim --sandbox DIR -- --address-check
  emmc-sim --sandbox DIR -- --address-check --erase-userdata=67108864
(also -- --health, -- --version, -- --help).

Exit status: the program's (0 a complete run, 255 anything else; with
arguments after "--", the program's for them); 2 a usage error (nothing ran);
3 a fault that never fired (named on standard error); 4 a report (--calls,
--mmc-trace, --screen) that could not be written. A fault that fired only on
calls whose result the program ignores is named too, and leaves the program's
status.)";

// Group titles under which --help lists the options.
const char* const PHONE = "The phone";
const char* const FAULTS =
    "Faults (OFFSET: a byte offset in userdata; #N: only the Nth matching call, counting from 1)";
const char* const REPORTS = "Reports";

// Capped at INT64_MAX so the cast to int64_t in the fault parsers never gives a negative offset,
// which generic_fault reads as no offset given.
uint64_t offset_value(const std::string& option, const std::string& text) {
    return sim::number_value(option, text, INT64_MAX, "an offset (a number of bytes)");
}

// A name is matched exactly first. Anything else must be a number no larger than ULONG_MAX, and
// zero is refused.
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

// Takes the parts from the end: take_nth puts a #N suffix into f.nth, then =BYTE is taken (allowed
// only for --corrupt), and the rest must be an offset. Example: --corrupt 0x200=0xff#2 gives nth
// 2, value 255 and offset 512. f.option keeps the option as typed.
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

// After #N is removed, the text is split at the first @ and then at the first colon, so the parts
// can come only in the order OP:NODE@OFFSET#N. Example: write:userdata@4096#3 gives op write, node
// userdata, offset 4096 and nth 3. Without :NODE, the node keeps the Fault default.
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
    if (f.op == sim::Op::sync) {
        sim::usage_error(option, "'" + text + "': sync cannot fail (it has no result)");
    }
    // Only calls made at a position in the file can carry @OFFSET. An offset on any other call is
    // refused, not ignored.
    bool placed = f.op == sim::Op::read || f.op == sim::Op::write || f.op == sim::Op::seek ||
                  f.op == sim::Op::fsync;
    if (f.offset >= 0 && !placed) {
        sim::usage_error(option, "'" + text + "': only read, write, seek and fsync calls have an " +
                                     "offset (@OFFSET)");
    }
    return f;
}

// Each callback stores into cfg or given by reference, so both must outlive the parse.
void phone_options(CLI::App& app, sim::Config& cfg, Given& given) {
    sim::add_value(app, "--sandbox", "DIR",
                   "keep the phone in DIR, created if missing and reused\n"
                   "if not (a write run and a later read run can share a\n"
                   "partition); without it a temporary sandbox is removed\n"
                   "after the run",
                   [&given](const std::string& v) { given.sandbox = v; })
        ->group(PHONE);
    // Stored as given; setup writes it into proinfo, and without it a kept sandbox keeps its byte.
    sim::add_value(
        app, "--request", "N", "the pe_flag byte, 0-255 (default: 3 on a new sandbox,\nelse kept)",
        [&cfg](const std::string& v) {
            cfg.request =
                static_cast<int>(sim::number_value("--request", v, 255, "a byte (0-255)"));
        })
        ->group(PHONE);
    // size_value handles the K, M and G suffixes and the INT64_MAX ceiling. Zero, and sizes that
    // are not a multiple of 512, are refused afterwards. The text is kept in given beside the flag
    // that marks the size as given on this command line.
    sim::add_value(app, "--size", "BYTES",
                   "userdata size, a multiple of 512, suffix K, M or G\n"
                   "allowed (default: 64M on a new sandbox, else kept)",
                   [&cfg, &given](const std::string& v) {
                       const char* expected =
                           "a partition size (bytes, suffix K, M or G allowed; a non-zero "
                           "multiple of 512)";
                       uint64_t size = sim::size_value("--size", v, INT64_MAX, expected);
                       if (size == 0 || size % 512 != 0) {
                           sim::usage_error("--size", "'" + v + "' is not " + expected);
                       }
                       cfg.userdata_size = size;
                       given.size = true;
                       given.size_text = v;
                   })
        ->group(PHONE);
    // Only the four named kinds are accepted here; the text kind comes from --mounts-file alone.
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
    // The file's text becomes the mount table as it stands.
    sim::add_value(app, "--mounts-file", "FILE", "mount table: the text of FILE",
                   [&cfg, &given](const std::string& v) {
                       cfg.mounts_text = sim::file_value("--mounts-file", v);
                       cfg.mounts = sim::Mounts::text;
                       given.mounts = true;
                   })
        ->group(PHONE);
    app.add_flag_callback(
           "--no-pmic", [&cfg] { cfg.pmic = false; }, std::string("no PMIC node"))
        ->group(PHONE);
}

// Seven userdata options share one parser, userdata_fault. Each use of any fault option here adds
// one Fault to cfg.faults.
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
                       // --fail-open takes only a node and #N; the rest of the Fault keeps its
                       // defaults.
                       f.node = parse_node("--fail-open", sim::take_nth("--fail-open", v, f.nth));
                       cfg.faults.push_back(f);
                   })
        ->group(FAULTS);
    for (const Userdata& u : userdata) {
        // u is captured by value because the loop's reference points into a local array that is
        // gone once this function returns, while the callback runs later, during parsing.
        sim::add_value(app, u.name, u.value, u.help, [&cfg, u](const std::string& v) {
            cfg.faults.push_back(userdata_fault(u.name, u.op, u.effect, v));
        })->group(FAULTS);
    }
    // Removes #N, then :NODE, and reads the rest as the request. Example: BLKDISCARD:userdata#2
    // fails the second matching BLKDISCARD on userdata.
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
    // A call number counts from 1: the Nth seam call of the run (see --calls).
    auto call_option = [&app](const char* option, const char* help, long& call) {
        return sim::add_value(
                   app, option, "N", help,
                   [option, &call](const std::string& v) {
                       call = static_cast<long>(
                           sim::number_value(option, v, LONG_MAX, "a call number (1 or more)"));
                       if (call == 0) {
                           sim::usage_error(option,
                                            "'" + v + "' is not a call number (counting from 1)");
                       }
                   })
            ->group(FAULTS);
    };
    call_option("--fail-call", "the Nth seam call of the run fails (see --calls;\ncounting from 1)",
                cfg.fail_call);
    call_option("--kill-at-call",
                "the process is killed (SIGKILL) at the Nth seam\ncall, before that call runs",
                cfg.kill_call);
    auto* cut = call_option("--cut-at-call",
                            "the power is cut at the Nth seam call, before that\ncall runs: as "
                            "--kill-at-call, and what was\nwritten but not synced is lost",
                            cfg.cut_call);
    // needs(cut) makes the parser refuse --cut-seed when --cut-at-call is not given.
    sim::add_value(app, "--cut-seed", "S",
                   "at the cut, keep a random part (seeded by S) of the\nunsynced 4 KiB pages",
                   [&cfg](const std::string& v) {
                       cfg.cut_seed = sim::number_value("--cut-seed", v, UINT64_MAX, "a seed");
                   })
        ->needs(cut)
        ->group(FAULTS);
}

void report_options(CLI::App& app, Given& given) {
    // The file name is only stored in given here.
    sim::add_value(app, "--calls", "FILE", "write every seam call of the run to FILE, one per line",
                   [&given](const std::string& v) { given.calls_file = v; })
        ->group(REPORTS);
    app.add_flag_callback(
           "--no-summary", [&given] { given.summary = false; },
           std::string("no summary on standard error (faults that never\nfired are still named)"))
        ->group(REPORTS);
}

// Rewords two CLI11 errors. For a missing value, the option name before the first colon of the
// message is looked up to show its value type. For a value given to a flag, the example shown
// becomes "--no-pmic: 'maybe' given, but the option takes no value". Any other message passes
// unchanged.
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

}  // namespace

// Both print to standard error and exit with EXIT_USAGE; refuse adds a pointer to --help.
void refuse(const std::string& text) {
    fprintf(stderr, "emmc-sim: %s\nemmc-sim --help lists the options.\n", text.c_str());
    exit(EXIT_USAGE);
}

void cannot(const std::string& text) {
    fprintf(stderr, "emmc-sim: %s\n", text.c_str());
    exit(EXIT_USAGE);
}

// Registers every option group, including those of the block, fb, mmc and wear parts, then parses.
// Every refusal exits the process, so this returns only with cfg and given filled from a command
// line that passed all the checks.
void parse_command_line(int argc, char** argv, Config& cfg, Given& given) {
    CLI::App app{DESCRIPTION, "emmc-sim"};
    app.set_version_flag("--version", std::string("emmc-sim ") + PE_TEST_VERSION);
    app.get_formatter()->column_width(34);
    app.footer(FOOTER);
    app.allow_extras();  // reported below, in our words
    phone_options(app, cfg, given);
    fault_options(app, cfg);
    report_options(app, given);
    sim::block_options(app, cfg.block, cfg.part);
    sim::fb_options(app, cfg.fb);
    sim::mmc_options(app, cfg.mmc);
    sim::wear_options(app, cfg.wear);
    // What follows "--" is the phone program's own command line.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--") continue;
        given.program_args.assign(argv + i + 1, argv + argc);
        argc = i;
        break;
    }
    try {
        // A flag given a value ("--no-pmic=no") has no one meaning: refused, whatever the value.
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            auto eq = arg.find('=');
            if (arg.rfind("--", 0) != 0 || eq == std::string::npos) continue;
            const CLI::Option* opt = app.get_option_no_throw(arg.substr(0, eq));
            if (opt != nullptr && opt->get_expected_max() == 0) {
                refuse(arg.substr(0, eq) + ": '" + arg.substr(eq + 1) +
                       "' given, but the option takes no value");
            }
        }
        app.parse(argc, argv);
        sim::take_values(app);
        // Only the first leftover is named: one starting with - is taken as an unknown option, and
        // anything else as a stray argument.
        if (!app.remaining().empty()) {
            const std::string extra = app.remaining().front();
            if (extra.rfind("-", 0) == 0) refuse(extra + ": unknown option");
            refuse("'" + extra + "': an argument that belongs to no option");
        }
        // These record what was typed, not the stored values; when --emmc is given more than once,
        // the last text is kept.
        given.emmc = app.count("--emmc") > 0;
        if (given.emmc) given.emmc_text = app.get_option("--emmc")->results().back();
        given.cid = app.count("--cid") > 0 || app.count("--cid-file") > 0;
        if (app.count("--cid") > 0 && app.count("--cid-file") > 0) {
            refuse("--cid and --cid-file both give the CID node's text; give one of them");
        }
        given.cid_node = app.count("--cid-node") > 0;
        sim::fb_check(cfg.fb);
    } catch (const CLI::CallForHelp&) {
        printf("%s", app.help().c_str());
        exit(0);
    } catch (const CLI::CallForVersion& e) {
        printf("%s\n", e.what());
        exit(0);
    } catch (const CLI::ParseError& e) {
        refuse(reword(app, e));
    } catch (const sim::UsageError& e) {
        refuse(e.what());
    }
    // Checked after the parse, once both names are known; the two names are compared as typed.
    if (!given.calls_file.empty() && given.calls_file == cfg.mmc.trace_file) {
        refuse("--calls and --mmc-trace name the same file " + given.calls_file);
    }
}

}  // namespace sim
