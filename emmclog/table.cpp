// The default output: one line per phone (or per run), then the summary.
#include <iterator>
#include <string_view>

#include "report.h"
#include "utf8.h"

namespace emmclog {

namespace {

// Builds each row in line_ and writes it whole. runs_ picks per-run rows (run, run_text, fill) or
// per-phone rows (phone); the methods of the other mode return at once. header_ is set by
// whichever row comes first, so the header is written once.
class TableWriter : public Writer {
public:
    TableWriter(std::ostream& out, bool colour, bool runs)
        : out_(out), colour_(colour), runs_(runs) {}

    void phone(const Phone& p) override {
        if (runs_) return;
        line_.clear();
        if (!header_) {
            header_ = true;
            for (size_t i = 0; i < std::size(PHONE_HEAD); ++i) cell(PHONE_HEAD[i], PHONE_WIDTH[i]);
            line_ += "REASON\n";
        }
        cell(p.key, PHONE_WIDTH[0]);
        cell(p.serial.empty() ? "-" : p.serial, PHONE_WIDTH[1]);
        verdict(p.verdict, PHONE_WIDTH[2]);
        // Runs without the idle boots, which follow a '+': 5 runs of which 2 idle give "3+2".
        std::string runs = std::to_string(p.runs - p.idle);
        if (p.idle) {
            runs += '+';
            runs += std::to_string(p.idle);
        }
        cell(runs, PHONE_WIDTH[3]);
        if (const Run* r = p.deciding) {
            cell(maker(*r), PHONE_WIDTH[4]);
            cell(std::to_string(r->cycles_done) + "/" + std::to_string(r->cycles_planned),
                 PHONE_WIDTH[5]);
            cell(speed_text(r->slowest('W')), PHONE_WIDTH[6]);
            cell(speed_text(r->slowest('R')), PHONE_WIDTH[7]);
            cell(p.latest_log, PHONE_WIDTH[8]);
            text(describe(*r));
            note(phone_notes(p));
            if (r->unknown_lines) note(std::to_string(r->unknown_lines) + " unknown lines");
        } else {
            // A health report may have named the maker of a phone with no run.
            std::string m = maker_name(p.vendor_id);
            if (p.vendor_id) m += " (" + hex(static_cast<uint64_t>(*p.vendor_id)) + ")";
            cell(m.empty() ? "-" : m, PHONE_WIDTH[4]);
            for (size_t i = 5; i < 8; ++i) cell("-", PHONE_WIDTH[i]);
            cell(p.latest_log, PHONE_WIDTH[8]);
            // Without a deciding run the reason says whether only idle boots were seen or nothing
            // at all.
            line_ += p.idle ? "only idle boots" : "no run in its logs";
            note(phone_notes(p));
        }
        line_ += '\n';
        out_ << line_;
    }

    void run(const Run& r) override {
        if (!runs_) return;
        line_.clear();
        header();
        cell(r.phone, WIDTH[0]);
        rest(r);
        out_ << line_;
    }
    void run_text(const Run& r, std::string& out) override {
        if (!runs_) return;
        line_.clear();
        // The mark stands in for the phone cell; fill() writes the key cell in its place.
        line_ += PHONE_MARK;
        rest(r);
        out += line_;
    }
    // The header goes out first, then line_ holds the key cell, written at each phone mark; the
    // text between marks is written as it comes, so a piece cut at any byte still joins up.
    // Verdict marks write nothing, since the row's verdict column comes from the run itself.
    void fill(std::string_view s, const std::string& key, std::optional<Verdict>) override {
        if (!runs_) return;
        line_.clear();
        header();
        out_ << line_;
        line_.clear();
        cell(key, WIDTH[0]);
        each_mark(
            s,
            [&](std::string_view t) {
                out_.write(t.data(), static_cast<std::streamsize>(t.size()));
            },
            [&](char m) {
                if (m == PHONE_MARK) out_ << line_;
            });
    }

    void header() {
        if (header_) return;
        header_ = true;
        for (size_t i = 0; i < std::size(HEAD); ++i) cell(HEAD[i], WIDTH[i]);
        line_ += "REASON\n";
    }

    // A run's row after its phone.
    void rest(const Run& r) {
        cell(std::to_string(r.index), WIDTH[1]);
        cell(maker(r), WIDTH[2]);
        cell(r.request ? std::to_string(*r.request) : "-", WIDTH[3]);
        // An address check has no cycles, so its cycle cell is "-".
        cell(r.check ? "-" : std::to_string(r.cycles_done) + "/" + std::to_string(r.cycles_planned),
             WIDTH[4]);
        verdict(r.verdict, WIDTH[5]);
        cell(speed_text(r.slowest('W')), WIDTH[6]);
        cell(speed_text(r.slowest('R')), WIDTH[7]);
        text(describe(r));
        note(wear_note(r.wear));
        if (r.unknown_lines) note(std::to_string(r.unknown_lines) + " unknown lines");
        line_ += '\n';
    }

    void end(const Totals& t) override { out_ << summary_line(t) << '\n'; }

private:
    static constexpr const char* HEAD[] = {"PHONE",  "RUN",     "MAKER",     "REQ",
                                           "CYCLES", "VERDICT", "MIN WRITE", "MIN READ"};
    // Widths pair with HEAD by index; the reason column has no width and ends the line.
    static constexpr size_t WIDTH[] = {16, 4, 17, 4, 7, 12, 10, 10};
    static constexpr const char* PHONE_HEAD[] = {"PHONE",  "SERIAL",    "VERDICT",  "RUNS", "MAKER",
                                                 "CYCLES", "MIN WRITE", "MIN READ", "LOG"};
    static constexpr size_t PHONE_WIDTH[] = {16, 14, 12, 6, 17, 7, 10, 10, 24};

    static std::string maker(const Run& r) {
        std::string m = maker_name(r.vendor_id);
        if (r.vendor_id) m += " (" + hex(static_cast<uint64_t>(*r.vendor_id)) + ")";
        return m.empty() ? "-" : m;
    }

    void verdict(Verdict v, size_t width) {
        const char* name = verdict_name(v);
        if (!colour_) return cell(name, width);
        // ANSI colours: green for a pass, bold red for a fail, yellow for every other verdict,
        // reset after the name.
        line_ += v == Verdict::pass ? "\033[32m" : v == Verdict::fail ? "\033[1;31m" : "\033[33m";
        line_ += name;
        line_ += "\033[0m";
        // Padding counts the name alone, since the escape codes take no columns; at least one
        // blank keeps the next column apart.
        line_.append(
            width > std::string_view(name).size() ? width - std::string_view(name).size() : 1, ' ');
    }

    // Text from a log or a file name: valid UTF-8, and no control character a terminal would
    // act on.
    void text(std::string_view t) {
        // Text plain_text accepts is appended unchanged; anything else goes in as clean_utf8
        // returns it.
        if (plain_text(t, true)) {
            line_ += t;
        } else {
            line_ += clean_utf8(t, true);
        }
    }

    // A note after the reason.
    void note(const std::string& t) {
        if (t.empty()) return;
        // line_ always holds the cells by now; a trailing blank means the reason was empty, so the
        // note follows the padding without a "; ".
        if (line_.back() != ' ') line_ += "; ";
        text(t);
    }

    // A column: the text, then blanks up to its width in characters (at least one).
    void cell(std::string_view t, size_t width) {
        size_t before = line_.size();
        text(t);
        // Only what this cell appended is measured, in columns rather than bytes: a name 5 columns
        // wide in width 16 gets 11 blanks; one of 16 or more gets a single blank and pushes the
        // later columns right.
        size_t n = columns(std::string_view(line_).substr(before));
        line_.append(n < width ? width - n : 1, ' ');
    }

    std::ostream& out_;
    bool colour_;
    bool runs_;
    bool header_ = false;
    std::string line_;
};

}  // namespace

std::unique_ptr<Writer> table_writer(std::ostream& out, bool colour, bool runs) {
    return std::make_unique<TableWriter>(out, colour, runs);
}

}  // namespace emmclog
