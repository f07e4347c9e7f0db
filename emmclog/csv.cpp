// --csv: one row per pass; a run without any pass still gets one row. A field JSON also has is
// written as JSON writes it (integers in decimal, true/false); JSON's null is an empty field.
#include "report.h"
#include "utf8.h"

namespace emmclog {

namespace {

// Quoted where RFC 4180 needs it; bytes that are not UTF-8 and control characters (a terminal
// showing the file would act on them) become U+FFFD.
std::string field(const std::string& text) {
    const std::string s = plain_text(text, true) ? text : clean_utf8(text, true);
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

// The address check's result, bad sectors and real capacity; empty for other runs.
std::string check_columns(const Run& r) {
    if (!r.check) return ",,";
    const AddressCheck& c = *r.check;
    return check_result(r) + "," + (c.bad_sectors ? std::to_string(*c.bad_sectors) : "") + "," +
           (c.keeps ? std::to_string(*c.keeps) : "");
}

class CsvWriter : public Writer {
public:
    explicit CsvWriter(std::ostream& out) : out_(out) {
        out_ << "phone,file,run,verdict,reason,maker,vendor_id,request,cycle,pattern,pass,size,"
                "elapsed_ms,speed_mib_s,done,phone_verdict,cid,serial,wear_alert,wear,kind,check_"
                "result,"
                "bad_sectors,keeps_bytes\n";
    }

    void run(const Run& r) override {
        std::string text;
        rows(r, field(r.phone), r.phone_verdict ? verdict_name(*r.phone_verdict) : "", text);
        out_ << text;
    }
    void run_text(const Run& r, std::string& out) override {
        rows(r, std::string(1, PHONE_MARK), std::string(1, VERDICT_MARK), out);
    }
    void fill(std::string_view s, const std::string& key, std::optional<Verdict> v) override {
        const std::string phone = field(key);
        each_mark(
            s,
            [&](std::string_view t) {
                out_.write(t.data(), static_cast<std::streamsize>(t.size()));
            },
            [&](char m) {
                if (m == PHONE_MARK) {
                    out_ << phone;
                } else if (v) {
                    out_ << verdict_name(*v);
                }
            });
    }
    void end(const Totals&) override {}

private:
    // The rows of a run, with the phone's key and verdict as given.
    static void rows(const Run& r, const std::string& phone, const std::string& phone_verdict,
                     std::string& out) {
        std::string head = phone + "," + field(r.file) + "," + std::to_string(r.index) + "," +
                           verdict_name(r.verdict) + "," + field(describe(r)) + "," +
                           field(maker_name(r.vendor_id)) + "," +
                           (r.vendor_id ? std::to_string(*r.vendor_id) : "") + "," +
                           (r.request ? std::to_string(*r.request) : "");
        const std::string tail = "," + phone_verdict + "," + r.cid + "," + field(r.serial) + "," +
                                 (r.wear_seen ? (wear_alert(r.wear) ? "true" : "false") : "") +
                                 "," + field(wear_note(r.wear)) + "," + kind_name(r) + "," +
                                 check_columns(r);
        bool any = false;
        auto row = [&](const std::string& cycle, const std::string& pattern, const Pass& p) {
            any = true;
            out += head + ',' + cycle + ',' + pattern + ',' + (p.kind == 'W' ? "write" : "read") +
                   ',' + (p.size ? std::to_string(*p.size) : "") + ',' +
                   (p.elapsed_ms ? std::to_string(*p.elapsed_ms) : "") + ',' +
                   number_text(p.speed) + ',' + (p.done ? "true" : "false") + tail + '\n';
        };
        for (const Cycle& c : r.cycles) {
            for (const Pass& p : c.passes)
                row(std::to_string(c.number), std::to_string(p.pattern), p);
        }
        if (r.check) {
            for (const Pass& p : r.check->passes) row("", "", p);
        }
        if (!any) out += head + ",,,,,,," + tail + '\n';
    }

private:
    std::ostream& out_;
};

}  // namespace

std::unique_ptr<Writer> csv_writer(std::ostream& out) {
    return std::make_unique<CsvWriter>(out);
}

}  // namespace emmclog
