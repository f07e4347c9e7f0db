// The default output: one line per run, then the summary.
#include <iterator>
#include <string_view>

#include "report.h"

namespace emmclog {

namespace {

class TableWriter : public Writer {
public:
    TableWriter(std::ostream& out, bool colour) : out_(out), colour_(colour) {}

    void run(const Run& r) override {
        line_.clear();
        if (!header_) {
            header_ = true;
            for (size_t i = 0; i < std::size(HEAD); ++i) cell(HEAD[i], WIDTH[i]);
            line_ += "REASON\n";
        }
        cell(r.phone, WIDTH[0]);
        cell(std::to_string(r.index), WIDTH[1]);
        std::string maker = maker_name(r.vendor_id);
        if (r.vendor_id) maker += " (" + hex(static_cast<uint64_t>(*r.vendor_id)) + ")";
        cell(maker.empty() ? "-" : maker, WIDTH[2]);
        cell(r.request ? std::to_string(*r.request) : "-", WIDTH[3]);
        cell(std::to_string(r.cycles_done) + "/" + std::to_string(r.cycles_planned), WIDTH[4]);
        const char* verdict = verdict_name(r.verdict);
        if (colour_) {
            line_ += r.verdict == Verdict::pass   ? "\033[32m"
                     : r.verdict == Verdict::fail ? "\033[1;31m"
                                                  : "\033[33m";
            line_ += verdict;
            line_ += "\033[0m";
            line_.append(WIDTH[5] - std::string_view(verdict).size(), ' ');
        } else {
            cell(verdict, WIDTH[5]);
        }
        cell(speed_text(r.slowest('W')), WIDTH[6]);
        cell(speed_text(r.slowest('R')), WIDTH[7]);
        line_ += describe(r);
        if (r.unknown_lines) {
            if (line_.back() != ' ') line_ += "; ";
            line_ += std::to_string(r.unknown_lines) + " unknown lines";
        }
        line_ += '\n';
        out_ << line_;
    }

    void end(const Totals& t) override { out_ << summary_line(t) << '\n'; }

private:
    static constexpr const char* HEAD[] = {"PHONE",  "RUN",     "MAKER",     "REQ",
                                           "CYCLES", "VERDICT", "MIN WRITE", "MIN READ"};
    static constexpr size_t WIDTH[] = {16, 4, 17, 4, 7, 12, 10, 10};

    // A column: the text, then blanks up to its width (at least one).
    void cell(std::string_view text, size_t width) {
        line_ += text;
        line_.append(text.size() < width ? width - text.size() : 1, ' ');
    }

    std::ostream& out_;
    bool colour_;
    bool header_ = false;
    std::string line_;
};

}  // namespace

std::unique_ptr<Writer> table_writer(std::ostream& out, bool colour) {
    return std::make_unique<TableWriter>(out, colour);
}

}  // namespace emmclog
