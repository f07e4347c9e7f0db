// emmc-log: reads the logs of a bench of phones and reports every run of the endurance test.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include "reader.h"
#include "report.h"

using namespace emmclog;

namespace {

constexpr const char* ABOUT =
    "Reads kest_emmctest.log files and console captures of the eMMC endurance test (files, or\n"
    "directories searched recursively for *.log and *.txt) and reports every run: verdict, "
    "request,\n"
    "maker and health report, cycles with their speeds, the failure and the wipe after it.\n"
    "A phone is the chip whose CID its runs name, else its path (SERIAL.log,\n"
    "SERIAL/kest_emmctest.log); its verdict is that of its latest run that is not an idle boot.\n"
    "Address checks are shown beside the phone's verdict and never decide it.\n"
    "Exit status: 0 every phone passed, 1 a phone failed, was interrupted or has no run, or its\n"
    "latest address check failed, did not finish or was cut (or none was found), 2 a usage error\n"
    "or an input that cannot be read.";

// Status 2 is the usage error of the help text.
int usage_error(const std::string& what) {
    std::cerr << "emmc-log: " << what << "\nRun with --help for more information.\n";
    return 2;
}

}  // namespace

// Parses options, reads each input once or twice depending on the output, groups files into
// phones, writes runs and phones to each writer, and returns 0, 1 or 2 as ABOUT describes.
int main(int argc, char** argv) {
    CLI::App app{ABOUT, "emmc-log"};
    app.set_version_flag("--version", "emmc-log " EMMC_VERSION);
    std::vector<std::string> paths;
    bool json = false, csv = false, runs = false, verbose = false;
    std::string html, colour = "auto";
    app.add_option("PATH", paths, "log files and directories of logs")->required();
    CLI::Option* json_flag = app.add_flag("--json", json, "one JSON object per phone and one per run (JSON Lines)");
    CLI::Option* csv_flag = app.add_flag("--csv", csv, "one CSV row per pass");
    // Giving both flags is a parse error, so status 2.
    json_flag->excludes(csv_flag);
    app.add_flag("--runs", runs, "the table lists every run instead of one row per phone");
    app.add_flag("--verbose", verbose, "name every file a folder search skipped");
    std::string only;
    app.add_option("--only", only,
                   "list only the phones of these kinds in the table, JSON and CSV: a comma list "
                   "of pass, fail, interrupted, no-run, alert (a wear or address check alert)")
        ->type_name("KINDS");
    app.add_option("--html", html, "also write a self-contained HTML report to FILE")
        ->type_name("FILE");
    app.add_option("--color", colour,
                   "colour the verdicts of the table: auto (on a terminal), always, never")
        ->type_name("WHEN")
        ->check(CLI::IsMember({"auto", "always", "never"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end with code 0 and are printed by app.exit; every other parse
        // error is a usage error.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        return usage_error(e.what());
    }

    std::set<std::string> kinds;
    // at <= size keeps the last piece, and a trailing comma yields an empty kind, which is
    // refused. Example: "pass,alert" gives "pass" (comma 4), then find fails so comma becomes 10,
    // giving "alert", and at 11 ends the loop. An empty --only leaves kinds empty, which lists
    // every phone.
    for (size_t at = 0; !only.empty() && at <= only.size();) {
        size_t comma = std::min(only.find(',', at), only.size());
        std::string kind = only.substr(at, comma - at);
        if (kind != "pass" && kind != "fail" && kind != "interrupted" && kind != "no-run" &&
            kind != "alert") {
            return usage_error("--only: '" + kind +
                               "' is not pass, fail, interrupted, no-run or alert");
        }
        kinds.insert(kind);
        at = comma + 1;
    }
    auto listed = [&](const Phone& p) {
        if (kinds.empty()) return true;
        // The option spells no_run as no-run; other verdicts are matched by their names.
        std::string v = p.verdict == Verdict::no_run ? "no-run" : verdict_name(p.verdict);
        return kinds.count(v) > 0 || (kinds.count("alert") > 0 && phone_alert(p));
    };

    std::ofstream page;
    // The page is opened before any reading, so an unwritable path fails at once with status 2.
    if (!html.empty()) {
        page.open(html, std::ios::binary | std::ios::trunc);
        if (!page) {
            std::cerr << "emmc-log: " << html << ": cannot be written: " << strerror(errno) << "\n";
            return 2;
        }
    }
    std::ios::sync_with_stdio(false);
    // NO_COLOR is looked at only for auto; always overrides it.
    bool tty_colour =
        colour == "always" || (colour == "auto" && isatty(STDOUT_FILENO) && !getenv("NO_COLOR"));
    std::vector<std::unique_ptr<Writer>> writers;
    // The stdout writer is always first and the page, when asked for, last; later code relies on
    // front() and back().
    writers.push_back(json  ? json_writer(std::cout)
                      : csv ? csv_writer(std::cout)
                            : table_writer(std::cout, tty_colour, runs));
    if (page.is_open()) writers.push_back(html_writer(page));

    Totals totals;
    std::vector<std::string> errors;
    Skipped skipped;
    std::vector<Input> inputs = collect_inputs(paths, errors, skipped);
    for (const std::string& e : errors) std::cerr << "emmc-log: " << e << "\n";
    if (skipped.names + skipped.other > 0) {
        std::cerr << "emmc-log: skipped " << skipped.names << " files not named *.log, *.log.N "
                  << "or *.txt and " << skipped.other << " that are not regular files"
                  << (verbose ? ":" : " (--verbose lists them)") << "\n";
        if (verbose) {
            for (const std::string& f : skipped.paths) std::cerr << "  " << f << "\n";
        }
    }
    // Standard input can be read once: it is kept for the second reading.
    std::string standard_input;
    bool has_stdin = false;
    for (const Input& in : inputs) has_stdin = has_stdin || in.path == "-";
    if (has_stdin) {
        std::ostringstream all;
        all << std::cin.rdbuf();
        standard_input = all.str();
    }
    // A path of "-" is parsed from the kept copy, which cannot fail.
    auto read = [&](const Input& in, LineSink& sink, std::string& error) {
        if (in.path != "-") return read_log(in.path, sink, error);
        parse_text(standard_input, sink);
        return true;
    };
    auto size_of = [&](const Input& in) -> uint64_t {
        struct stat st {};
        if (in.path == "-") return standard_input.size();
        // A file that stat cannot reach counts as size 0.
        return ::stat(in.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    };

    std::vector<LogFile> files;
    files.reserve(inputs.size());
    for (const Input& in : inputs) files.emplace_back().in = in;
    // Reads one file through the parser: what it says of its phone is kept (one run of each kind
    // at most), every run is counted, and `each` sees it first.
    auto parse = [&](LogFile& f, const std::string& phone, bool report_errors,
                     const std::function<void(const Run&)>& each) {
        // totals and each see the run before it is moved away below. The last run that is neither
        // idle nor a health report becomes deciding, and the last address check becomes check;
        // checks are not counted in runs.
        Parser parser(phone, f.in.path, [&](Run&& r) {
            totals.add(r);
            if (each) each(r);
            if (!r.serial.empty()) f.serial = r.serial;
            if (r.vendor_id) f.vendor_id = r.vendor_id;
            if (r.check) {
                ++f.checks;
                f.check = std::move(r);
                return;
            }
            ++f.runs;
            if (r.verdict == Verdict::idle) {
                ++f.idle;
            } else if (r.verdict != Verdict::health) {  // a health report judges nothing
                f.deciding = std::move(r);
            }
        });
        std::string error;
        bool ok = read(f.in, parser, error);
        if (!ok && report_errors) {
            std::cerr << "emmc-log: " << error << "\n";
            errors.push_back(error);
        }
        ++totals.files;
        totals.unknown_lines += parser.stats().unknown_outside_runs;
        // A readable file without runs gives only a warning, not an error.
        if (parser.stats().runs == 0 && ok) {
            std::cerr << "emmc-log: " << f.in.path << ": no run of the test found ("
                      << parser.stats().lines << " lines)\n";
        }
        f.cid = parser.stats().cid;
        return ok;
    };

    std::vector<Phone> phones;
    // The default phone table needs no run text, so one parse per file suffices.
    if (!(json || csv || runs)) {
        // The table of phones: one reading, one run kept per file.
        for (LogFile& f : files) {
            f.read = parse(f, f.in.phone, true, nullptr);
            f.size = size_of(f.in);
        }
        phones = group_phones(files);
    } else {
        // The outputs that list runs write each run with its phone's key and verdict. The phones
        // are found first from the chips the files name (a quick scan for one line), then each
        // phone's files are read once, its runs held (in memory, beyond 2 MiB in a temporary
        // file) until its verdict is known.
        for (LogFile& f : files) {
            // Only the CID is wanted here; read errors are reported now, so the later parses pass
            // false.
            CidScanner scan;
            std::string error;
            if (f.in.path == "-") {
                scan.feed(standard_input);
                scan.finish();
                f.read = true;
            } else {
                f.read = read_log(f.in.path, scan, error);
            }
            if (!f.read) {
                std::cerr << "emmc-log: " << error << "\n";
                errors.push_back(error);
            }
            f.cid = scan.cid();
            f.size = size_of(f.in);
        }
        phones = group_files(files);
        Writer& out = *writers.front();
        std::string held;
        std::FILE* spill = nullptr;
        bool spill_failed = false;
        uint64_t spilled = 0;  // bytes of this phone in the spill file
        // Up to 2 MiB of run text stays in held; beyond that held is written to the temporary file
        // at offset spilled and emptied. The file is reused for each phone with spilled set back
        // to 0, so each phone overwrites the one before. After a failure held just grows, and is
        // dropped when the phone is read again.
        auto hold = [&](const Run& r) {
            out.run_text(r, held);
            if (held.size() < (2 << 20) || spill_failed) return;
            if (spill == nullptr) spill = std::tmpfile();
            if (spill == nullptr || std::fseek(spill, static_cast<long>(spilled), SEEK_SET) != 0 ||
                std::fwrite(held.data(), 1, held.size(), spill) != held.size()) {
                spill_failed = true;  // the phone's files are read again instead
                return;
            }
            spilled += held.size();
            held.clear();
        };
        std::vector<char> window;
        for (Phone& p : phones) {
            held.clear();
            spilled = 0;
            spill_failed = false;
            // Every run is counted in totals here, even for phones --only leaves out.
            for (size_t i : p.files) parse(files[i], p.key, false, hold);
            tally(p, files);
            // listed() reads p.verdict, so it follows tally().
            if (!listed(p)) continue;
            if (spill_failed) {
                held.clear();
                for (size_t i : p.files) {
                    // With the phone's verdict now known, runs are written one by one through
                    // out.run instead of being held.
                    Parser again(p.key, files[i].in.path, [&](Run&& r) {
                        r.phone_verdict = p.verdict;
                        out.run(r);
                    });
                    std::string error;
                    read(files[i].in, again, error);
                }
                continue;
            }
            // Spilled text is older than held, so it is written first and runs keep their order.
            if (spilled > 0) {
                // Read back a window at a time: memory stays flat however many runs there are.
                if (std::fflush(spill) != 0) {
                    std::cerr << "emmc-log: the runs kept for the output cannot be written\n";
                    return 2;
                }
                window.resize(1 << 20);
                for (uint64_t at = 0; at < spilled;) {
                    size_t want =
                        static_cast<size_t>(std::min<uint64_t>(window.size(), spilled - at));
                    ssize_t got = pread(fileno(spill), window.data(), want, static_cast<off_t>(at));
                    // 0 bytes before reaching spilled means the file is shorter than what was
                    // written.
                    if (got <= 0) {
                        std::cerr << "emmc-log: the runs kept for the output cannot be read back: "
                                  << (got < 0 ? strerror(errno) : "cut short") << "\n";
                        return 2;
                    }
                    at += static_cast<uint64_t>(got);
                    out.fill(std::string_view(window.data(), static_cast<size_t>(got)), p.key,
                             p.verdict);
                }
            }
            out.fill(held, p.key, p.verdict);
        }
        if (spill) std::fclose(spill);
        // Earlier pulls of another file add no phone and no run to the outputs; their runs are
        // still counted, as a table of the phones counts them.
        for (LogFile& f : files) {
            // Files marked dropped are parsed for totals only, with no callback.
            if (f.dropped) parse(f, f.in.phone, false, nullptr);
        }
    }
    // A bool adds 0 or 1.
    for (const LogFile& f : files) totals.repeated_files += f.dropped;
    for (const Phone& p : phones) {
        totals.add(p);
        // --only limits the main output; the page shows every phone.
        if (listed(p)) writers.front()->phone(p);
        if (page.is_open()) writers.back()->phone(p);  // the page shows every phone
    }
    for (auto& w : writers) w->end(totals);
    // In JSON and CSV stdout carries only data, so the summary goes to stderr.
    if (json || csv) std::cerr << summary_line(totals) << "\n";
    std::cout.flush();
    if (page.is_open()) {
        page.close();
        // close() flushes, so a write failure may show only here.
        if (!page) {
            std::cerr << "emmc-log: " << html << ": cannot be written\n";
            return 2;
        }
    }
    // Any input that could not be read makes the status 2, even though the report was written.
    if (!errors.empty()) return 2;
    if (totals.phones == 0) {
        std::cerr << "emmc-log: no run of the test found\n";
        return 1;
    }
    // 0 only if every phone passed and no phone has an address check alert.
    return totals.phones_pass == totals.phones && totals.phones_check_alert == 0 ? 0 : 1;
}
