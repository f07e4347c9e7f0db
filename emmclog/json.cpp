// --json: one object per run (JSON Lines); the field names are listed in the README.
#include <cmath>
#include <nlohmann/json.hpp>

#include "report.h"

namespace emmclog {

namespace {

using json = nlohmann::ordered_json;

template <typename T>
json opt(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

json speed(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? json(*v) : json(nullptr);
}

json run_json(const Run& r) {
    json j;
    j["type"] = "run";
    j["phone"] = r.phone;
    j["phone_verdict"] = r.phone_verdict ? json(verdict_name(*r.phone_verdict)) : json(nullptr);
    j["cid"] = r.cid.empty() ? json(nullptr) : json(r.cid);
    j["serial"] = r.serial.empty() ? json(nullptr) : json(r.serial);
    j["file"] = r.file;
    j["run"] = r.index;
    j["line"] = r.line;
    j["console"] = r.console;
    j["verdict"] = verdict_name(r.verdict);
    j["reason"] = describe(r);
    j["request"] = opt(r.request);
    j["vendor_id"] = opt(r.vendor_id);
    j["maker"] = r.vendor_id ? json(maker_name(r.vendor_id)) : json(nullptr);
    j["cid_note"] = r.cid_note.empty() ? json(nullptr) : json(r.cid_note);
    json report = json::array();
    for (const ReportLine& l : r.report) report.push_back({{"label", l.label}, {"value", l.value}});
    j["report"] = report;
    j["report_fallback"] = r.report_fallback;
    j["bad_block_ecode"] = opt(r.bad_block_ecode);
    if (r.wear_seen) {
        auto text = [](const std::string& t) { return t.empty() ? json(nullptr) : json(t); };
        bool alert = wear_alert(r.wear);
        j["wear"] = {{"available", r.wear.life_a.has_value()},
                     {"life_time_a", opt(r.wear.life_a)},
                     {"life_time_b", opt(r.wear.life_b)},
                     {"life_time_a_text", text(r.wear.life_a_text)},
                     {"life_time_b_text", text(r.wear.life_b_text)},
                     {"pre_eol", opt(r.wear.pre_eol)},
                     {"pre_eol_text", text(r.wear.pre_eol_text)},
                     {"alert", alert}};
    } else {
        j["wear"] = nullptr;
    }
    j["cycles_planned"] = r.cycles_planned;
    j["cycles_done"] = r.cycles_done;
    json cycles = json::array();
    for (const Cycle& c : r.cycles) {
        json passes = json::array();
        for (const Pass& p : c.passes) {
            passes.push_back({{"kind", p.kind == 'W' ? "write" : "read"},
                              {"pattern", p.pattern},
                              {"size", opt(p.size)},
                              {"done", p.done},
                              {"elapsed_ms", opt(p.elapsed_ms)},
                              {"speed_mib_s", speed(p.speed)}});
        }
        cycles.push_back({{"cycle", c.number},
                          {"pattern", c.pattern < 0 ? json(nullptr) : json(c.pattern)},
                          {"completed", c.completed},
                          {"passes", passes}});
    }
    j["cycles"] = cycles;
    j["slowest_write_mib_s"] = speed(r.slowest('W'));
    j["slowest_read_mib_s"] = speed(r.slowest('R'));
    if (r.failure) {
        const Failure& f = *r.failure;
        j["failure"] = {{"kind", f.kind},
                        {"text", f.text},
                        {"cycle", f.cycle},
                        {"pass", f.pass == 'W'   ? json("write")
                                 : f.pass == 'R' ? json("read")
                                                 : json(nullptr)},
                        {"base", opt(f.base)},
                        {"offset", opt(f.offset)},
                        {"byte", opt(f.byte)},
                        {"chunk", opt(f.chunk)}};
    } else {
        j["failure"] = nullptr;
    }
    j["request_cleared"] =
        r.verdict == Verdict::pass ? json(!r.request_not_cleared) : json(nullptr);
    if (r.wipe) {
        j["wipe"] = {{"method", r.wipe->method.empty() ? json(nullptr) : json(r.wipe->method)},
                     {"result", r.wipe->result},
                     {"secure_discard_refused", r.wipe->secure_refused},
                     {"length", r.wipe->length}};
    } else {
        j["wipe"] = nullptr;
    }
    j["damaged_lines"] = r.damaged_lines;
    j["unknown_lines"] = r.unknown_lines;
    j["unknown_samples"] = r.unknown_samples;
    j["cut_lines"] = r.cut_lines;
    return j;
}

class JsonWriter : public Writer {
public:
    explicit JsonWriter(std::ostream& out) : out_(out) {}
    void run(const Run& r) override {
        // Logs are not always valid UTF-8: bad bytes become U+FFFD instead of an exception.
        out_ << run_json(r).dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
    void phone(const Phone& p) override {
        json j;
        j["type"] = "phone";
        j["phone"] = p.key;
        j["keyed_by"] = p.by_cid ? "cid" : "path";
        j["serial"] = p.serial.empty() ? json(nullptr) : json(p.serial);
        j["verdict"] = verdict_name(p.verdict);
        j["runs"] = p.runs;
        j["idle_boots"] = p.idle;
        j["latest_log"] = p.latest_log;
        if (p.deciding) {
            j["deciding_run"] = {{"file", p.deciding->file}, {"run", p.deciding->index}};
            j["reason"] = describe(*p.deciding);
        } else {
            j["deciding_run"] = nullptr;
            j["reason"] = p.idle ? "only idle boots" : "no run in its logs";
        }
        out_ << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
    void end(const Totals&) override {}

private:
    std::ostream& out_;
};

}  // namespace

std::unique_ptr<Writer> json_writer(std::ostream& out) {
    return std::make_unique<JsonWriter>(out);
}

}  // namespace emmclog
