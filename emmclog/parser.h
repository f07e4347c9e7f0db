// Reads the lines of one log (a log partition's file or a console capture) into runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "run.h"

namespace emmclog {

// Lines before the first run, or in a file with none, are counted here.
struct FileStats {
    uint64_t lines = 0;
    uint64_t unknown_outside_runs = 0;
    int runs = 0;
    std::string cid;  // the last chip the file names (see CidScanner)
};

// What takes a log's lines: the parser, or a scan for one kind of line.
class LineSink {
public:
    virtual ~LineSink() = default;
    // One line without its newline; `terminated` is false for a last line cut short. A reader
    // that knows its bytes hold no NUL and no carriage return says so with `clean` and saves two
    // searches per line.
    virtual void line(std::string_view text, bool terminated = true, bool clean = false) = 0;
    // End of the input.
    virtual void finish() = 0;
};

// A line as the log's reader meant it: without the NUL bytes a power cut leaves where the file
// system had not written data yet, without its carriage return, and of a terminal's capture only
// what the last carriage return left on the screen. `scratch` holds the text when it changed.
std::string_view clean_line(std::string_view text, std::string& scratch);

// A chip's line as the program writes it: "eMMC CID: " and 32 lower-case hex digits.
bool is_cid_line(std::string_view s);

// The chip a log names, without reading its runs: its last whole CID line, as the parser takes
// it (the parser gives the same in its FileStats). It looks only at the lines that hold the
// CID line's text, and at every line of a piece with NUL bytes (they may hide that text).
class CidScanner {
public:
    // The bytes of the log, in pieces cut anywhere; finish() after the last.
    void feed(std::string_view bytes);
    void finish();
    const std::string& cid() const { return cid_; }

    // Lines are cut to this length as the reader cuts them.
    static constexpr size_t max_line = 64 * 1024;

private:
    void line(std::string_view text);
    void lines(std::string_view whole);  // whole lines, each ended by its newline
    std::string cid_, scratch_, carry_;
    bool overlong_ = false;
};

class Parser : public LineSink {
public:
    using Sink = std::function<void(Run&&)>;

    Parser(std::string phone, std::string file, Sink sink);

    void line(std::string_view text, bool terminated = true, bool clean = false) override;
    // End of the input: the open run is handed over.
    void finish() override;

    const FileStats& stats() const { return stats_; }

    // Caps that keep memory flat whatever the input holds.
    static constexpr size_t max_cycles = 64;
    static constexpr size_t max_passes = 8;
    static constexpr size_t max_report_lines = 64;
    static constexpr size_t max_samples = 3;
    static constexpr size_t max_sample_length = 120;
    static constexpr size_t max_damaged_lines = 8;
    static constexpr size_t max_bad_sectors = 8;  // the check lists its first eight

private:
    void classify(std::string_view s, bool terminated);
    bool start_line(std::string_view s);
    bool cycle_line(std::string_view s, bool cut);
    bool pass_line(std::string_view s, bool cut);
    bool failure_line(std::string_view s);
    bool health_message(std::string_view s, bool cut);
    bool progress_line(std::string_view s);
    // A pass's timing line, into `p` when it is whole.
    bool timing_line(std::string_view s, bool cut, Pass* p);
    // The address check: the line that opens one (a run of its own), and its lines.
    void begin_check(std::string_view s);
    bool check_line(std::string_view s, bool cut);
    void end_check(Run& r);
    void start_run(bool console);
    void end_run();
    Run& run();
    void unknown(std::string_view s);
    // The current line gave no whole value: its values stay null and the run is flagged.
    void damage();
    // What the run's latest line gave, undone when the run stops right after it (the line may
    // have been cut by the stop, its newline given by the next run's first line). Only a line
    // that ends in its number can be cut unseen: the others end in their own text.
    enum class Last { none, vendor, serial, bad_sector, bad_count, alias };
    Last last_ = Last::none;
    uint64_t last_line_ = 0;
    bool terminated_ = true;
    bool fail(std::string kind, std::string_view text);
    void wipe_line(std::string_view s);
    bool health_line(std::string_view s);
    bool wear_line(std::string_view s);
    bool identity_line(std::string_view s, bool cut);
    Pass* current_pass();
    char expected_pass() const;

    std::string phone_, file_;
    Sink sink_;
    FileStats stats_;
    std::optional<Run> run_;
    bool in_health_ = false;     // between the configuration line and the cycles
    bool run_is_empty_ = true;   // only start lines so far
    bool implicit_ = false;      // opened by a line other than a start line
    bool mounted_only_ = false;  // opened by the mount check alone
    std::string scratch_;
};

}  // namespace emmclog
