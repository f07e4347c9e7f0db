// --html FILE: one page a test lead opens first. It keeps the latest run of each phone.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>

#include "report.h"
#include "svg.h"

namespace emmclog {

namespace {

constexpr const char* STYLE = R"(
:root{--ink:#0f172a;--muted:#64748b;--line:#e2e8f0;--bg:#f8fafc;--pass:#059669;--fail:#dc2626;--int:#d97706}
*{box-sizing:border-box}
body{margin:0;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;color:var(--ink);background:var(--bg)}
header{background:var(--ink);color:#fff;padding:22px 32px}
header h1{margin:0;font-size:22px;font-weight:650}
header p{margin:4px 0 0;color:#cbd5e1}
main{padding:24px 32px;max-width:1280px}
h2{font-size:16px;margin:28px 0 10px}
.cards{display:flex;gap:14px;flex-wrap:wrap}
.card{background:#fff;border:1px solid var(--line);border-radius:10px;padding:14px 18px;min-width:150px}
.card b{display:block;font-size:28px}
.card span{color:var(--muted)}
.card.pass b{color:var(--pass)}.card.fail b{color:var(--fail)}.card.interrupted b{color:var(--int)}
.grid2{display:grid;grid-template-columns:repeat(auto-fit,minmax(480px,1fr));gap:16px}
.panel{background:#fff;border:1px solid var(--line);border-radius:10px;padding:12px}
svg.chart{width:100%;height:auto;display:block}
svg .ct{font-weight:600;font-size:14px;fill:var(--ink)}
svg .ax{font-size:11px;fill:var(--muted)}
svg .grid{stroke:var(--line)}
.legend{display:flex;flex-wrap:wrap;gap:4px 14px;font-size:12px;color:var(--muted);padding:4px 8px}
.legend i{display:inline-block;width:10px;height:10px;border-radius:2px;margin-right:5px}
table{border-collapse:collapse;width:100%;background:#fff;border:1px solid var(--line);border-radius:10px;overflow:hidden}
th,td{text-align:left;padding:7px 10px;border-bottom:1px solid var(--line);vertical-align:top}
th{background:#f1f5f9;font-weight:600;font-size:12px;text-transform:uppercase;letter-spacing:.03em;color:#334155}
td.n{font-variant-numeric:tabular-nums}
.badge{display:inline-block;padding:1px 8px;border-radius:999px;font-size:12px;font-weight:600;color:#fff}
.badge.pass{background:var(--pass)}.badge.fail{background:var(--fail)}.badge.interrupted{background:var(--int)}.badge.no{background:#64748b}
.note{color:var(--muted);font-size:12px;margin:4px 8px}
.grid3{display:grid;grid-template-columns:repeat(auto-fit,minmax(360px,1fr));gap:16px}
td.phone{white-space:nowrap;font-weight:600}
#phones td{white-space:nowrap}
)";

// The counter that best shows a maker's wear, by the labels its report uses.
constexpr const char* WEAR_LABELS[] = {
    "Avg block erase count", "Avg MLC block erase", "Avg TLC block erase", "Avg SLC block erase",
    "Runtime bad block",     "Runtime badblock",    "UECC count"};

const char* verdict_colour(Verdict v) {
    return v == Verdict::pass ? "#059669" : v == Verdict::fail ? "#dc2626" : "#d97706";
}

std::string badge(Verdict v) {
    return "<span class=\"badge " + std::string(verdict_name(v)) + "\">" + verdict_name(v) +
           "</span>";
}

std::string maker_of(const Run& r) {
    std::string m = maker_name(r.vendor_id);
    return m.empty() ? "not reported" : m;
}

class HtmlWriter : public Writer {
public:
    explicit HtmlWriter(std::ostream& out) : out_(out) {}

    void run(const Run&) override {}

    // The page shows each phone by the run that decides its verdict.
    void phone(const Phone& p) override {
        runs_of_[p.key] = static_cast<int>(p.runs);
        Run r;
        if (p.deciding) r = *p.deciding;
        r.phone = p.key;
        r.file = p.latest_log;
        r.serial = p.serial;
        r.verdict = p.verdict;
        if (!p.deciding) r.reason = p.idle ? "only idle boots" : "no run in its logs";
        if (r.verdict != Verdict::pass) {
            std::string kind = r.verdict == Verdict::interrupted ? "interrupted: the log ends"
                               : r.verdict == Verdict::no_run    ? "no run"
                               : r.failure ? failure_kind_text(r.failure->kind)
                                           : "fail";
            ++reasons_[kind];
        }
        latest_[p.key] = std::move(r);
    }

    void end(const Totals& t) override {
        out_ << "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                "<title>eMMC endurance bench</title><style>"
             << STYLE << "</style></head><body>";
        out_ << "<header><h1>eMMC endurance bench</h1><p>" << latest_.size() << " phones, "
             << t.runs << " runs from " << t.files << " log files; " << t.unknown_lines
             << " unknown lines</p></header><main>";
        cards(t);
        makers();
        speeds();
        wear();
        failures();
        phones();
        out_ << "</main></body></html>\n";
    }

private:
    void cards(const Totals& t) {
        out_ << "<h2>Phones by verdict</h2><div class=\"cards\">"
             << "<div class=\"card\"><b>" << t.phones << "</b><span>phones</span></div>"
             << "<div class=\"card pass\"><b>" << t.phones_pass << "</b><span>pass</span></div>"
             << "<div class=\"card fail\"><b>" << t.phones_fail << "</b><span>fail</span></div>"
             << "<div class=\"card interrupted\"><b>" << t.phones_interrupted
             << "</b><span>interrupted</span></div>"
             << "<div class=\"card interrupted\"><b>" << t.phones_no_run
             << "</b><span>no run</span></div></div>"
             << "<p class=\"note\">Runs: " << t.runs << " (" << t.pass << " pass, " << t.fail
             << " fail, " << t.interrupted << " interrupted, " << t.idle << " idle boots)</p>";
    }

    void makers() {
        std::map<std::string, std::array<int, 6>> by;
        for (const auto& [phone, r] : latest_) ++by[maker_of(r)][static_cast<size_t>(r.verdict)];
        out_ << "<h2>Makers (latest run of each phone)</h2><table><tr><th>maker</th><th>phones</th>"
                "<th>pass</th><th>fail</th><th>interrupted</th></tr>";
        for (const auto& [maker, n] : by) {
            out_ << "<tr><td>" << html_escape(maker) << "</td><td class=\"n\">"
                 << n[0] + n[1] + n[2] << "</td><td class=\"n\">" << n[0] << "</td><td class=\"n\">"
                 << n[1] << "</td><td class=\"n\">" << n[2] << "</td></tr>";
        }
        out_ << "</table>";
    }

    void speeds() {
        std::vector<Series> write, read;
        int max_x = 1;
        for (const auto& [phone, r] : latest_) {
            Series w{phone, {}}, rd{phone, {}};
            for (const Cycle& c : r.cycles) {
                for (const Pass& p : c.passes) {
                    if (!p.done || !p.speed) continue;
                    (p.kind == 'W' ? w : rd).points.emplace_back(c.number, *p.speed);
                    max_x = std::max(max_x, c.number);
                }
            }
            if (!w.points.empty()) write.push_back(std::move(w));
            if (!rd.points.empty()) read.push_back(std::move(rd));
        }
        out_ << "<h2>Speed per cycle (latest run of each phone)</h2><div class=\"grid2\">"
             << "<div class=\"panel\">" << line_chart("Write speed", "MiB/s", write, max_x)
             << "</div>"
             << "<div class=\"panel\">" << line_chart("Read-verify speed", "MiB/s", read, max_x)
             << "</div></div>";
    }

    void wear() {
        std::map<std::string, std::vector<Bar>> by_maker;
        std::map<std::string, std::string> label_of;
        std::vector<Bar> life;
        for (const auto& [phone, r] : latest_) {
            for (const char* want : WEAR_LABELS) {
                auto it = std::find_if(r.report.begin(), r.report.end(),
                                       [&](const ReportLine& l) { return l.label == want; });
                if (it == r.report.end()) continue;
                std::string maker = maker_of(r);
                if (label_of.count(maker) && label_of[maker] != want) continue;
                label_of[maker] = want;
                by_maker[maker].push_back(
                    {phone, std::strtod(it->value.c_str(), nullptr), verdict_colour(r.verdict)});
                break;
            }
            // 0x01..0x0A: tenths of the life used (upper bounds); 0x0B: exceeded.
            // Reserved codes (0x0C and up) are no estimate: they draw no bar.
            auto estimate = [](const std::optional<int>& v) {
                return v && *v >= 0x01 && *v <= 0x0B ? *v : 0;
            };
            if (int worst = std::max(estimate(r.wear.life_a), estimate(r.wear.life_b))) {
                life.push_back({phone, worst * 10.0, verdict_colour(r.verdict)});
            }
        }
        out_ << "<h2>Wear counters by maker</h2>";
        if (by_maker.empty() && life.empty()) {
            out_ << "<p class=\"note\">No wear counters in these logs.</p>";
            return;
        }
        out_ << "<div class=\"grid3\">";
        for (auto& [maker, bars] : by_maker) {
            out_ << "<div class=\"panel\">" << bar_chart(maker + ": " + label_of[maker], "", bars)
                 << "</div>";
        }
        if (!life.empty()) {
            out_ << "<div class=\"panel\">"
                 << bar_chart("Life time used (%, the more worn of type A and B)", "%", life)
                 << "</div>";
        }
        out_ << "</div><p class=\"note\">Bars coloured by the verdict of the phone's latest "
                "run.</p>";
    }

    void failures() {
        out_ << "<h2>Failure reasons (phones)</h2>";
        if (reasons_.empty()) {
            out_ << "<p class=\"note\">Every run passed.</p>";
            return;
        }
        out_ << "<table><tr><th>reason</th><th>phones</th></tr>";
        for (const auto& [kind, n] : reasons_) {
            out_ << "<tr><td>" << html_escape(kind) << "</td><td class=\"n\">" << n << "</td></tr>";
        }
        out_ << "</table>";
    }

    void phones() {
        out_ << "<h2>Phones (latest run)</h2><table "
                "id=\"phones\"><tr><th>phone</th><th>runs</th><th>maker</th>"
                "<th>request</th><th>cycles</th><th>verdict</th><th>min write MiB/s</th><th>min "
                "read MiB/s</th>"
                "<th>life time A/B</th><th>reason</th></tr>";
        // Failures first, then the other phones that need a look, then wear alerts, then passes.
        std::vector<const Run*> order;
        for (const auto& [phone, r] : latest_) order.push_back(&r);
        auto rank = [](const Run* r) {
            if (r->verdict == Verdict::fail) return 0;
            if (r->verdict != Verdict::pass) return 1;
            return wear_alert(r->wear) ? 2 : 3;
        };
        std::stable_sort(order.begin(), order.end(),
                         [&](const Run* a, const Run* b) { return rank(a) < rank(b); });
        for (const Run* run : order) {
            const Run& r = *run;
            const std::string& phone = r.phone;
            std::string life =
                r.wear.life_a
                    ? hex(static_cast<uint64_t>(*r.wear.life_a)) + " / " +
                          (r.wear.life_b ? hex(static_cast<uint64_t>(*r.wear.life_b)) : "-")
                    : "-";
            if (r.wear.pre_eol) life += ", pre-EOL " + hex(static_cast<uint64_t>(*r.wear.pre_eol));
            std::string reason = describe(r);
            if (std::string note = wear_note(r.wear); !note.empty()) {
                reason += (reason.empty() ? "" : "; ") + note;
            }
            out_ << "<tr><td class=\"phone\">" << html_escape(phone)
                 << (r.serial.empty() ? "" : " (" + html_escape(r.serial) + ")")
                 << "<br><span class=\"note\">" << html_escape(r.file)
                 << "</span></td><td class=\"n\">" << runs_of_[phone] << "</td><td>"
                 << html_escape(maker_of(r)) << "</td><td class=\"n\">"
                 << (r.request ? std::to_string(*r.request) : "-") << "</td><td class=\"n\">"
                 << r.cycles_done << "/" << r.cycles_planned << "</td><td>" << badge(r.verdict)
                 << "</td><td class=\"n\">" << speed_text(r.slowest('W')) << "</td><td class=\"n\">"
                 << speed_text(r.slowest('R')) << "</td><td>" << life << "</td><td>"
                 << html_escape(reason) << "</td></tr>";
        }
        out_ << "</table>";
    }

    std::ostream& out_;
    std::map<std::string, Run> latest_;
    std::map<std::string, int> runs_of_;
    std::map<std::string, int> reasons_;
};

}  // namespace

std::unique_ptr<Writer> html_writer(std::ostream& out) {
    return std::make_unique<HtmlWriter>(out);
}

}  // namespace emmclog
