// The default output: one line per run, then the summary.
#include <cstdio>

#include "report.h"

namespace emmclog {

namespace {

class TableWriter : public Writer {
public:
    TableWriter(std::ostream& out, bool colour) : out_(out), colour_(colour) {}

    void run(const Run& r) override {
        if (!header_) {
            out_ << row("PHONE", "RUN", "MAKER", "REQ", "CYCLES", "VERDICT", "MIN WRITE",
                        "MIN READ")
                 << "REASON\n";
            header_ = true;
        }
        std::string cycles = std::to_string(r.cycles_done) + "/" + std::to_string(r.cycles_planned);
        std::string maker = maker_name(r.vendor_id);
        if (r.vendor_id) maker += " (" + hex(static_cast<uint64_t>(*r.vendor_id)) + ")";
        std::string verdict = verdict_name(r.verdict);
        std::string line = row(r.phone, std::to_string(r.index), maker.empty() ? "-" : maker,
                               r.request ? std::to_string(*r.request) : "-", cycles, verdict,
                               speed_text(r.slowest('W')), speed_text(r.slowest('R')));
        if (colour_) {
            // The verdict column starts at a fixed place once the phone column is laid out.
            size_t at = line.find(pad(verdict, 12), phone_width(r.phone) + 30);
            if (at != std::string::npos) {
                const char* c = r.verdict == Verdict::pass   ? "\033[32m"
                                : r.verdict == Verdict::fail ? "\033[1;31m"
                                                             : "\033[33m";
                line.replace(at, verdict.size(), c + verdict + "\033[0m");
            }
        }
        std::string reason = describe(r);
        if (r.unknown_lines) {
            if (!reason.empty()) reason += "; ";
            reason += std::to_string(r.unknown_lines) + " unknown lines";
        }
        out_ << line << reason << '\n';
    }

    void end(const Totals& t) override { out_ << summary_line(t) << '\n'; }

private:
    static std::string pad(const std::string& s, size_t width) {
        return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
    }
    static size_t phone_width(const std::string& phone) {
        return phone.size() < 16 ? 16 : phone.size();
    }
    std::string row(const std::string& phone, const std::string& run, const std::string& maker,
                    const std::string& req, const std::string& cycles, const std::string& verdict,
                    const std::string& write, const std::string& read) const {
        return pad(phone, 16) + pad(run, 4) + pad(maker, 17) + pad(req, 4) + pad(cycles, 7) +
               pad(verdict, 12) + pad(write, 10) + pad(read, 10);
    }

    std::ostream& out_;
    bool colour_;
    bool header_ = false;
};

}  // namespace

std::unique_ptr<Writer> table_writer(std::ostream& out, bool colour) {
    return std::make_unique<TableWriter>(out, colour);
}

}  // namespace emmclog
