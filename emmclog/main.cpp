// emmc-log: reads the logs of a bench of phones and reports every run of the endurance test.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
    "Exit status: 0 every phone passed, 1 a phone failed, was interrupted or has no run (or\n"
    "none was found), 2 a usage error or an input that cannot be read.";

int usage_error(const std::string& what) {
    std::cerr << "emmc-log: " << what << "\nRun with --help for more information.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{ABOUT, "emmc-log"};
    app.set_version_flag("--version", "emmc-log " EMMC_VERSION);
    std::vector<std::string> paths;
    bool json = false, csv = false, runs = false, verbose = false;
    std::string html, colour = "auto";
    app.add_option("PATH", paths, "log files and directories of logs")->required();
    CLI::Option* json_flag = app.add_flag("--json", json, "one JSON object per run (JSON Lines)");
    CLI::Option* csv_flag = app.add_flag("--csv", csv, "one CSV row per pass");
    json_flag->excludes(csv_flag);
    app.add_flag("--runs", runs, "the table lists every run instead of one row per phone");
    app.add_flag("--verbose", verbose, "name every file a folder search skipped");
    std::string only;
    app.add_option("--only", only,
                   "list only the phones of these kinds in the table, JSON and CSV: a comma list "
                   "of pass, fail, interrupted, no-run, alert (a wear alert)")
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
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        return usage_error(e.what());
    }

    std::set<std::string> kinds;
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
        std::string v = p.verdict == Verdict::no_run ? "no-run" : verdict_name(p.verdict);
        return kinds.count(v) > 0 || (kinds.count("alert") > 0 && phone_alert(p));
    };

    std::ofstream page;
    if (!html.empty()) {
        page.open(html, std::ios::binary | std::ios::trunc);
        if (!page) {
            std::cerr << "emmc-log: " << html << ": cannot be written: " << strerror(errno) << "\n";
            return 2;
        }
    }
    std::ios::sync_with_stdio(false);
    bool tty_colour =
        colour == "always" || (colour == "auto" && isatty(STDOUT_FILENO) && !getenv("NO_COLOR"));
    std::vector<std::unique_ptr<Writer>> writers;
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
    auto read = [&](const Input& in, Parser& parser, std::string& error) {
        if (in.path != "-") return read_log(in.path, parser, error);
        parse_text(standard_input, parser);
        return true;
    };

    // --json writes each run as it is read, into a spill file, all but its phone's fields; they
    // are added once the phones are known. Without a spill file the logs are read twice.
    std::FILE* spill = json ? std::tmpfile() : nullptr;
    std::string pending;
    std::vector<std::pair<uint64_t, uint64_t>> spilled;  // each file's part of the spill
    uint64_t spill_size = 0;
    bool spill_ok = spill != nullptr;
    auto spill_out = [&] {
        if (spill_ok && !pending.empty() &&
            std::fwrite(pending.data(), 1, pending.size(), spill) != pending.size()) {
            spill_ok = false;
        }
        spill_size += pending.size();
        pending.clear();
    };

    // First reading: what each file says of its phone, one run kept per file.
    std::vector<LogFile> files;
    files.reserve(inputs.size());
    for (const Input& in : inputs) {
        LogFile& f = files.emplace_back();
        f.in = in;
        uint64_t spill_begin = spill_size + pending.size();
        Parser parser(in.phone, in.path, [&](Run&& r) {
            if (spill_ok) {
                json_run_rest(r, pending);
                if (pending.size() >= (1 << 20)) spill_out();
            }
            totals.add(r);
            if (!r.cid.empty()) f.cid = r.cid;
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
        f.read = read(in, parser, error);
        if (!f.read) {
            std::cerr << "emmc-log: " << error << "\n";
            errors.push_back(error);
        }
        struct stat st {};
        f.size = in.path == "-"                      ? standard_input.size()
                 : ::stat(in.path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size)
                                                     : 0;
        spilled.emplace_back(spill_begin, spill_size + pending.size());
        ++totals.files;
        totals.unknown_lines += parser.stats().unknown_outside_runs;
        if (parser.stats().runs == 0 && error.empty()) {
            std::cerr << "emmc-log: " << in.path << ": no run of the test found ("
                      << parser.stats().lines << " lines)\n";
        }
    }
    std::vector<Phone> phones = group_phones(files);
    for (const LogFile& f : files) totals.repeated_files += f.dropped;

    spill_out();
    if (spill && (!spill_ok || std::fflush(spill) != 0)) {
        std::fclose(spill);  // full or unwritable: the logs are read again instead
        spill = nullptr;
    }
    if (spill) {
        // Read back a window at a time: memory stays flat however many runs there are.
        std::vector<char> window(1 << 20);
        std::string carry;  // the start of a line that goes on in the next window
        for (const Phone& p : phones) {
            if (!listed(p)) continue;
            for (size_t i : p.files) {
                const std::string head = json_run_head(p.key, p.verdict);
                for (uint64_t at = spilled[i].first, end = spilled[i].second; at < end;) {
                    size_t want = static_cast<size_t>(std::min<uint64_t>(window.size(), end - at));
                    ssize_t got = pread(fileno(spill), window.data(), want, static_cast<off_t>(at));
                    if (got <= 0) {
                        std::cerr << "emmc-log: the runs kept for --json cannot be read back: "
                                  << (got < 0 ? strerror(errno) : "cut short") << "\n";
                        return 2;
                    }
                    at += static_cast<uint64_t>(got);
                    std::string_view data(window.data(), static_cast<size_t>(got));
                    for (size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
                        writers.front()->text(head);
                        if (!carry.empty()) {
                            writers.front()->text(carry);
                            carry.clear();
                        }
                        writers.front()->text(data.substr(0, nl + 1));
                        data.remove_prefix(nl + 1);
                    }
                    carry.append(data);
                }
            }
        }
    }
    const bool runs_written = spill != nullptr;
    if (spill) std::fclose(spill);

    // Second reading, for the outputs that list runs: each run with its phone.
    if (!runs_written && (json || csv || runs)) {
        for (const Phone& p : phones) {
            if (!listed(p)) continue;
            for (size_t i : p.files) {
                Parser parser(p.key, files[i].in.path, [&](Run&& r) {
                    r.phone_verdict = p.verdict;
                    writers.front()->run(r);
                });
                std::string error;
                read(files[i].in, parser, error);
            }
        }
    }
    for (const Phone& p : phones) {
        totals.add(p);
        if (listed(p)) writers.front()->phone(p);
        if (page.is_open()) writers.back()->phone(p);  // the page shows every phone
    }
    for (auto& w : writers) w->end(totals);
    if (json || csv) std::cerr << summary_line(totals) << "\n";
    std::cout.flush();
    if (page.is_open()) {
        page.close();
        if (!page) {
            std::cerr << "emmc-log: " << html << ": cannot be written\n";
            return 2;
        }
    }
    if (!errors.empty()) return 2;
    if (totals.phones == 0) {
        std::cerr << "emmc-log: no run of the test found\n";
        return 1;
    }
    return totals.phones_pass == totals.phones && totals.phones_check_alert == 0 ? 0 : 1;
}
