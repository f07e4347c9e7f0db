// --csv: one row per pass; a run without any pass still gets one row. A field JSON also has is
// written as JSON writes it (integers in decimal, true/false); JSON's null is an empty field.
#include "report.h"

namespace emmclog {

namespace {

std::string field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

class CsvWriter : public Writer {
public:
    explicit CsvWriter(std::ostream& out) : out_(out) {
        out_ << "phone,file,run,verdict,reason,maker,vendor_id,request,cycle,pattern,pass,size,"
                "elapsed_ms,speed_mib_s,done,phone_verdict,cid,serial,wear_alert,wear\n";
    }

    void run(const Run& r) override {
        std::string head = field(r.phone) + "," + field(r.file) + "," + std::to_string(r.index) +
                           "," + verdict_name(r.verdict) + "," + field(describe(r)) + "," +
                           field(maker_name(r.vendor_id)) + "," +
                           (r.vendor_id ? std::to_string(*r.vendor_id) : "") + "," +
                           (r.request ? std::to_string(*r.request) : "");
        const std::string tail = std::string(",") +
                                 (r.phone_verdict ? verdict_name(*r.phone_verdict) : "") + "," +
                                 r.cid + "," + field(r.serial) + "," +
                                 (r.wear_seen ? (wear_alert(r.wear) ? "true" : "false") : "") +
                                 "," + field(wear_note(r.wear));
        bool any = false;
        for (const Cycle& c : r.cycles) {
            for (const Pass& p : c.passes) {
                any = true;
                out_ << head << ',' << c.number << ',' << p.pattern << ','
                     << (p.kind == 'W' ? "write" : "read") << ','
                     << (p.size ? std::to_string(*p.size) : "") << ','
                     << (p.elapsed_ms ? std::to_string(*p.elapsed_ms) : "") << ','
                     << number_text(p.speed) << ',' << (p.done ? "true" : "false") << tail << '\n';
            }
        }
        if (!any) out_ << head << ",,,,,,," << tail << '\n';
    }
    void end(const Totals&) override {}

private:
    std::ostream& out_;
};

}  // namespace

std::unique_ptr<Writer> csv_writer(std::ostream& out) {
    return std::make_unique<CsvWriter>(out);
}

}  // namespace emmclog
