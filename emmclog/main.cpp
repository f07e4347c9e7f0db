// emmc-log: reads the logs of a bench of phones and reports every run of the endurance test.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "reader.h"
#include "report.h"

using namespace emmclog;

namespace {

constexpr const char* ABOUT =
    "Reads kest_emmctest.log files and console captures of the eMMC endurance test (files, or\n"
    "directories searched recursively for *.log and *.txt) and reports every run: verdict, "
    "request,\n"
    "maker and health report, cycles with their speeds, the failure and the wipe after it.\n"
    "A phone is named by its file (SERIAL.log) or its folder (SERIAL/kest_emmctest.log).\n"
    "Exit status: 0 every run passed, 1 a run failed or was interrupted (or none was found),\n"
    "2 a usage error or an input that cannot be read.";

int usage_error(const std::string& what) {
    std::cerr << "emmc-log: " << what << "\nRun with --help for more information.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{ABOUT, "emmc-log"};
    app.set_version_flag("--version", "emmc-log " EMMC_VERSION);
    std::vector<std::string> paths;
    bool json = false, csv = false;
    std::string html, colour = "auto";
    app.add_option("PATH", paths, "log files and directories of logs")->required();
    CLI::Option* json_flag = app.add_flag("--json", json, "one JSON object per run (JSON Lines)");
    CLI::Option* csv_flag = app.add_flag("--csv", csv, "one CSV row per pass");
    json_flag->excludes(csv_flag);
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
                            : table_writer(std::cout, tty_colour));
    if (page.is_open()) writers.push_back(html_writer(page));

    Totals totals;
    std::vector<std::string> errors;
    std::vector<Input> inputs = collect_inputs(paths, errors);
    for (const std::string& e : errors) std::cerr << "emmc-log: " << e << "\n";
    for (const Input& in : inputs) {
        Parser parser(in.phone, in.path, [&](Run&& r) {
            totals.add(r);
            for (auto& w : writers) w->run(r);
        });
        std::string error;
        if (!read_log(in.path, parser, error)) {
            std::cerr << "emmc-log: " << error << "\n";
            errors.push_back(error);
        }
        ++totals.files;
        totals.unknown_lines += parser.stats().unknown_outside_runs;
        if (parser.stats().runs == 0 && error.empty()) {
            std::cerr << "emmc-log: " << in.path << ": no run of the test found ("
                      << parser.stats().lines << " lines)\n";
        }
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
    if (totals.runs == 0) {
        std::cerr << "emmc-log: no run of the test found\n";
        return 1;
    }
    return totals.fail + totals.interrupted > 0 ? 1 : 0;
}
