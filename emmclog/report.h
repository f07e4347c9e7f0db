// The outputs of emmc-log: each takes the runs one by one, as the logs are read.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "phones.h"
#include "run.h"

namespace emmclog {

// Counts over everything read, for the summary line and the exit status.
struct Totals {
    uint64_t runs = 0, pass = 0, fail = 0, interrupted = 0, idle = 0;
    uint64_t files = 0, unknown_lines = 0, cut_lines = 0, repeated_files = 0;
    // Phones by verdict: the exit status is theirs.
    uint64_t phones = 0, phones_pass = 0, phones_fail = 0, phones_interrupted = 0,
             phones_no_run = 0;
    // Address checks: runs of their own kind, and the phones whose latest one raises an alert.
    uint64_t checks = 0, checks_pass = 0, checks_fail = 0, checks_unfinished = 0,
             checks_interrupted = 0, phones_check_alert = 0;
    void add(const Run& r);
    void add(const Phone& p);
};

// Worn: pre-EOL warning or urgent, or a life time at 80-90 % used or beyond (0x09 to 0x0B);
// reserved values (0x0C and up) are no estimate.
bool wear_alert(const Wear& w);
// What the table and CSV say of the wear: "wear alert: pre-EOL urgent, life time B exceeded";
// reserved codes named as such ("wear: life time A reserved (0xc)"); "" when nothing is of note.
std::string wear_note(const Wear& w);

// The reason of a run in words: the failure and the wipe, the interruption, or a pass's note;
// for an address check its result ("address check FAIL: 12 bad sectors of 8192; ...").
std::string describe(const Run& r);
// What the table, the CSV and the page add to a phone's reason: its wear note and its latest
// address check ("address check: pass"), "; "-separated.
std::string phone_notes(const Phone& p);
// A phone the outputs flag: a wear alert of its deciding run, or an alert of its latest check.
bool phone_alert(const Phone& p);
// "155.34" or "-" when there is none.
std::string speed_text(std::optional<double> speed);
std::string hex(uint64_t v);
// A speed as JSON and CSV write it: the shortest decimal that reads back the same, always with a
// fraction ("12.5", "3.0"); "" when there is none or it is not finite (inf in the log).
std::string number_text(std::optional<double> v);
// A failure's kind in words ("verify" -> "read-verify mismatch").
std::string failure_kind_text(const std::string& kind);

class Writer {
public:
    virtual ~Writer() = default;
    virtual void run(const Run& r) = 0;
    // A run's output before its phone is known: PHONE_MARK where the phone's key goes,
    // VERDICT_MARK where its verdict goes. fill() writes such text with them in place; the text
    // may be cut anywhere. Outputs that list no runs write nothing.
    virtual void run_text(const Run&, std::string&) {}
    virtual void fill(std::string_view, const std::string&, std::optional<Verdict>) {}
    // After every run: each phone once, in key order.
    virtual void phone(const Phone&) {}
    virtual void end(const Totals& totals) = 0;
};

std::string summary_line(const Totals& t);

// The marks of Writer::run_text: control characters that the outputs never hold otherwise (JSON
// escapes them, the table and the CSV replace them).
inline constexpr char PHONE_MARK = '\x01';
inline constexpr char VERDICT_MARK = '\x02';

// Calls text(piece) for what lies between the marks and mark(c) for each mark, in order.
template <typename Text, typename Mark>
void each_mark(std::string_view s, Text&& text, Mark&& mark) {
    const char* p = s.data();
    const char* const end = p + s.size();
    auto next = [&](char c) { return static_cast<const char*>(memchr(p, c, end - p)); };
    const char* a = next(PHONE_MARK);
    const char* b = next(VERDICT_MARK);
    while (a != nullptr || b != nullptr) {
        const char* m = b == nullptr || (a != nullptr && a < b) ? a : b;
        text(std::string_view(p, static_cast<size_t>(m - p)));
        mark(*m);
        p = m + 1;
        if (m == a) {
            a = next(PHONE_MARK);
        } else {
            b = next(VERDICT_MARK);
        }
    }
    text(std::string_view(p, static_cast<size_t>(end - p)));
}

// One row per phone; with `runs`, one row per run instead.
std::unique_ptr<Writer> table_writer(std::ostream& out, bool colour, bool runs);
std::unique_ptr<Writer> json_writer(std::ostream& out);
std::unique_ptr<Writer> csv_writer(std::ostream& out);
// The page is written at end(); it keeps the latest run of each phone.
std::unique_ptr<Writer> html_writer(std::ostream& out);

}  // namespace emmclog
