// --html FILE: one page a test lead opens first. It keeps the latest run of each phone.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "report.h"
#include "svg.h"

namespace emmclog {

namespace {

// This is written inline in the page head; the page's Content-Security-Policy allows inline
// styles. The card and badge classes pass, fail and interrupted are the strings verdict_name
// gives.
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
.filter{display:flex;gap:10px;align-items:center;margin:0 0 10px}
.filter input{flex:0 1 420px;padding:6px 10px;border:1px solid #cbd5e1;border-radius:8px;font:inherit}
.filter select{padding:6px 8px;border:1px solid #cbd5e1;border-radius:8px;font:inherit;background:#fff}
.card.alert b{color:#b45309}
.scroll{overflow-x:auto;border-radius:10px}
)";

// The phones table's filter. It holds no text from a log: it reads the escaped table, and a
// search or a choice in the address's fragment (#q=...&only=fail) comes back as plain text.
constexpr const char* FILTER = R"(
(function(){
var q=document.getElementById('q'),k=document.getElementById('only'),shown=document.getElementById('shown');
var rows=document.getElementById('phones').tBodies[0].rows,text=[];
for(var i=0;i<rows.length;i++)text.push(rows[i].textContent.toLowerCase());
function apply(){
var t=q.value.toLowerCase(),v=k.value,n=0;
for(var i=0;i<rows.length;i++){
var r=rows[i],ok=(!v||(v==='alert'?r.getAttribute('data-alert')==='1':r.getAttribute('data-verdict')===v))&&(!t||text[i].indexOf(t)>=0);
r.hidden=!ok;if(ok)n++;}
shown.textContent=n+' of '+rows.length+' phones shown';}
var h=new URLSearchParams(location.hash.slice(1));
if(h.has('q'))q.value=h.get('q');
if(h.has('only'))k.value=h.get('only');
q.addEventListener('input',apply);k.addEventListener('change',apply);apply();
})();
)";

// The counter that best shows a maker's wear, by the labels its report uses.
constexpr const char* WEAR_LABELS[] = {
    "Avg block erase count", "Avg MLC block erase", "Avg TLC block erase", "Avg SLC block erase",
    "Runtime bad block",     "Runtime badblock",    "UECC count"};

// These hex values are the same as --pass, --fail and --int in STYLE. Every verdict other than
// pass and fail, no_run included, takes the third colour.
const char* verdict_colour(Verdict v) {
    return v == Verdict::pass ? "#059669" : v == Verdict::fail ? "#dc2626" : "#d97706";
}

// The verdict name serves both as the class that colours the badge and as its visible text.
std::string badge(Verdict v) {
    return "<span class=\"badge " + std::string(verdict_name(v)) + "\">" + verdict_name(v) +
           "</span>";
}

std::string maker_of(const Run& r) {
    std::string m = maker_name(r.vendor_id);
    return m.empty() ? "not reported" : m;
}

// What the page keeps of a phone: the run that decides its verdict, and its notes.
struct Row {
    // This is a copy of the deciding run, if any, with the phone's key, latest log, serial and
    // verdict written over it.
    Run run;
    int runs = 0;
    std::string notes;        // wear and address check, as the table writes them
    std::string check_alert;  // "" or what its latest address check raises
    bool alert = false;
    // This is taken from the deciding run, or from the phone when it has none, so makers() can
    // still place a phone that never ran.
    std::optional<int> vendor_id;  // its maker, also from a health report
};

// A bar's label: the serial where the phone has one, else the end of its CID (chips of one
// maker share the beginning), else its path.
std::string short_name(const Row& row) {
    // The serial wins when present. A 32-character lowercase hex key is shortened to its last 12
    // characters behind a leading mark. Any other key is shown whole.
    const Run& r = row.run;
    if (!r.serial.empty()) return r.serial;
    if (r.phone.size() == 32 && r.phone.find_first_not_of("0123456789abcdef") == std::string::npos)
        return "\xE2\x80\xA6" + r.phone.substr(20);
    return r.phone;
}

// A fresh value per page: the only script that runs is the one written with it.
std::string script_nonce() {
    // Four 32-bit draws printed as eight hex digits each give a 32-character value. end() makes
    // one and writes the same string into both the policy and the script tag; two different values
    // would block the filter.
    std::random_device rd;
    std::string n;
    for (int i = 0; i < 4; ++i) {
        char buf[9];
        snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
        n += buf;
    }
    return n;
}

// run() ignores single runs and phone() only collects rows, so the page is written entirely in
// end(). Every phone() call must come before end(), which reads latest_ and reasons_.
class HtmlWriter : public Writer {
public:
    explicit HtmlWriter(std::ostream& out) : out_(out) {}

    void run(const Run&) override {}

    // The page shows each phone by the run that decides its verdict.
    void phone(const Phone& p) override {
        Row row;
        row.runs = static_cast<int>(p.runs);
        row.notes = phone_notes(p);
        row.check_alert = check_alert(p.check);
        row.alert = phone_alert(p);
        // This takes the deciding run's maker if there is one, else the phone's, which can come
        // from a health report.
        row.vendor_id = p.deciding ? p.deciding->vendor_id : p.vendor_id;
        Run& r = row.run;
        if (p.deciding) r = *p.deciding;
        r.phone = p.key;
        r.file = p.latest_log;
        r.serial = p.serial;
        r.verdict = p.verdict;
        // This reason appears in the table only for phones without a deciding run.
        if (!p.deciding) r.reason = p.idle ? "only idle boots" : "no run in its logs";
        if (r.verdict != Verdict::pass) {
            // Each non-passing phone adds one count under exactly one of these reasons. A verdict
            // other than interrupted or no_run with no failure record counts as "fail".
            std::string kind = r.verdict == Verdict::interrupted ? "interrupted: the log ends"
                               : r.verdict == Verdict::no_run    ? "no run"
                               : r.failure ? failure_kind_text(r.failure->kind)
                                           : "fail";
            ++reasons_[kind];
        }
        // An address check alert is counted in addition, so one phone can appear under two reasons
        // and the column can add up to more than the phone count.
        if (!row.check_alert.empty()) ++reasons_[row.check_alert];
        // A later call with the same key replaces the earlier row.
        latest_[p.key] = std::move(row);
    }

    void end(const Totals& t) override {
        const std::string nonce = script_nonce();
        // With default-src 'none', only inline styles and the one script carrying this nonce may
        // run. The inline SVG charts need no source of their own.
        out_ << "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                "style-src 'unsafe-inline'; script-src 'nonce-"
             << nonce
             << "'\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                "<title>eMMC endurance bench</title><style>"
             << STYLE << "</style></head><body>";
        out_ << "<header><h1>eMMC endurance bench</h1><p>" << latest_.size() << " phones, "
             << t.runs << " runs from " << t.files << " log files; " << t.unknown_lines
             << " unknown lines</p></header><main>";
        // The sections appear in this order. phones() must come last before the script, because
        // FILTER looks up its table, input and select by id.
        cards(t);
        makers();
        speeds();
        wear();
        failures();
        phones();
        // The script sits after the table, so the elements it looks up have already been parsed
        // when it runs.
        out_ << "</main><script nonce=\"" << nonce << "\">" << FILTER
             << "</script></body></html>\n";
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
             << "</b><span>no run</span></div>";
        // The alert card is shown only when at least one address check was counted, like the check
        // clause of the note below.
        if (t.checks) {
            out_ << "<div class=\"card alert\"><b>" << t.phones_check_alert
                 << "</b><span>address check alerts</span></div>";
        }
        out_ << "</div><p class=\"note\">Runs: " << t.runs << " (" << t.pass << " pass, " << t.fail
             << " fail, " << t.interrupted << " interrupted, " << t.idle << " idle boots)";
        if (t.checks) {
            out_ << "; address checks: " << t.checks << " (" << t.checks_pass << " pass, "
                 << t.checks_fail << " fail, " << t.checks_unfinished << " not finished, "
                 << t.checks_interrupted << " interrupted)";
        }
        out_ << "</p>";
    }

    // Phones by maker and verdict; a phone with no run counts under the maker a health report
    // named, and an alert (wear or address check) is counted beside its verdict.
    void makers() {
        struct Count {
            int phones = 0, pass = 0, fail = 0, interrupted = 0, no_run = 0, alert = 0;
        };
        // The map orders makers alphabetically. Phones with no known maker are grouped as "not
        // reported".
        std::map<std::string, Count> by;
        for (const auto& [phone, row] : latest_) {
            std::string m = maker_name(row.vendor_id);
            Count& n = by[m.empty() ? "not reported" : m];
            ++n.phones;
            Verdict v = row.run.verdict;
            // Verdicts other than pass, fail and no_run, such as idle, are counted as interrupted.
            ++(v == Verdict::pass     ? n.pass
               : v == Verdict::fail   ? n.fail
               : v == Verdict::no_run ? n.no_run
                                      : n.interrupted);
            // The bool adds 0 or 1, beside the verdict count, not instead of it.
            n.alert += row.alert;
        }
        out_ << "<h2>Makers (phones by verdict)</h2><table><tr><th>maker</th><th>phones</th>"
                "<th>pass</th><th>fail</th><th>interrupted</th><th>no run</th><th>alert</th></tr>";
        for (const auto& [maker, n] : by) {
            out_ << "<tr><td>" << html_escape(maker) << "</td>";
            for (int v : {n.phones, n.pass, n.fail, n.interrupted, n.no_run, n.alert}) {
                out_ << "<td class=\"n\">" << v << "</td>";
            }
            out_ << "</tr>";
        }
        out_ << "</table>";
    }

    // Only finished passes with a speed become points, one series per phone and kind, named by the
    // phone's key. Phones with no such pass draw no line. max_x is the highest cycle seen, at
    // least 1.
    void speeds() {
        std::vector<Series> write, read;
        int max_x = 1;
        for (const auto& [phone, row] : latest_) {
            const Run& r = row.run;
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
        for (const auto& [phone, row] : latest_) {
            const Run& r = row.run;
            // The first label in WEAR_LABELS order that the report has fixes the maker's label.
            // Later phones of that maker try the remaining labels until they reach it. For
            // example, if the first phone has only "UECC count", a phone with both "Avg block
            // erase count" and "UECC count" skips the first and draws its UECC value. A phone
            // without the maker's label draws no bar.
            for (const char* want : WEAR_LABELS) {
                auto it = std::find_if(r.report.begin(), r.report.end(),
                                       [&](const ReportLine& l) { return l.label == want; });
                if (it == r.report.end()) continue;
                std::string maker = maker_of(r);
                if (label_of.count(maker) && label_of[maker] != want) continue;
                label_of[maker] = want;
                // strtod gives 0 for a value with no leading number, so such a phone draws an
                // empty bar.
                by_maker[maker].push_back({short_name(row), std::strtod(it->value.c_str(), nullptr),
                                           verdict_colour(r.verdict)});
                break;
            }
            // 0x01..0x0A: tenths of the life used (upper bounds); 0x0B: exceeded.
            // Reserved codes (0x0C and up) are no estimate: they draw no bar.
            auto estimate = [](const std::optional<int>& v) {
                return v && *v >= 0x01 && *v <= 0x0B ? *v : 0;
            };
            // The larger of the two codes times ten gives the bar in percent: 0x05 gives 50 and
            // 0x0B gives 110. Absent or reserved codes on both give 0, and no bar.
            if (int worst = std::max(estimate(r.wear.life_a), estimate(r.wear.life_b))) {
                life.push_back({short_name(row), worst * 10.0, verdict_colour(r.verdict)});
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

    // Reasons are listed alphabetically with their phone counts. An empty map means no phone
    // failed or raised a check alert.
    void failures() {
        out_ << "<h2>Failure reasons (phones)</h2>";
        if (reasons_.empty()) {
            out_ << "<p class=\"note\">Every phone passed.</p>";
            return;
        }
        out_ << "<table><tr><th>reason</th><th>phones</th></tr>";
        for (const auto& [kind, n] : reasons_) {
            out_ << "<tr><td>" << html_escape(kind) << "</td><td class=\"n\">" << n << "</td></tr>";
        }
        out_ << "</table>";
    }

    // The search box and select here are the elements FILTER reads. Its option values are compared
    // with each row's data-verdict, except "alert", which tests data-alert.
    void phones() {
        out_ << "<h2>Phones (the run that decides)</h2><div class=\"filter\"><input id=\"q\" "
                "type=\"search\" placeholder=\"Filter: phone, serial, log, maker, reason\" "
                "aria-label=\"filter the phones\"><select id=\"only\" aria-label=\"verdict\">"
                "<option value=\"\">every phone</option><option value=\"fail\">fail</option>"
                "<option value=\"interrupted\">interrupted</option><option value=\"no run\">no "
                "run</option><option value=\"alert\">alert</option><option "
                "value=\"pass\">pass</option></select><span id=\"shown\" "
                "class=\"note\"></span></div><div class=\"scroll\"><table "
                "id=\"phones\"><thead><tr><th>phone</th>"
                "<th>runs</th><th>maker</th><th>request</th><th>cycles</th><th>verdict</th>"
                "<th>min write MiB/s</th><th>min read MiB/s</th><th>life time A/B</th>"
                "<th>reason</th></tr></thead><tbody>";
        // Failures first, then the other phones that need a look, then alerts, then passes.
        std::vector<const Row*> order;
        for (const auto& [phone, row] : latest_) order.push_back(&row);
        auto rank = [](const Row* row) {
            if (row->run.verdict == Verdict::fail) return 0;
            if (row->run.verdict != Verdict::pass) return 1;
            return row->alert ? 2 : 3;
        };
        // latest_ is ordered by phone key, and a stable sort keeps that order within each rank.
        std::stable_sort(order.begin(), order.end(),
                         [&](const Row* a, const Row* b) { return rank(a) < rank(b); });
        for (const Row* row : order) {
            const Run& r = row->run;
            const std::string& phone = r.phone;
            // The column shows "A / B", with "-" for a missing B. It is a single "-" when A is
            // missing, even if B is present; the pre-EOL code is added after it.
            std::string life =
                r.wear.life_a
                    ? hex(static_cast<uint64_t>(*r.wear.life_a)) + " / " +
                          (r.wear.life_b ? hex(static_cast<uint64_t>(*r.wear.life_b)) : "-")
                    : "-";
            if (r.wear.pre_eol) life += ", pre-EOL " + hex(static_cast<uint64_t>(*r.wear.pre_eol));
            std::string reason = describe(r);
            // describe's text comes first, then the phone's wear and address check notes, joined
            // with "; " only when both are present.
            if (!row->notes.empty()) reason += (reason.empty() ? "" : "; ") + row->notes;
            std::string maker = maker_name(row->vendor_id);
            // data-verdict and data-alert carry what the filter script compares. Every text from a
            // log passes through html_escape before it reaches the page.
            out_ << "<tr data-verdict=\"" << verdict_name(r.verdict) << "\" data-alert=\""
                 << (row->alert ? 1 : 0) << "\"><td class=\"phone\">" << html_escape(phone)
                 << (r.serial.empty() ? "" : " (" + html_escape(r.serial) + ")")
                 << "<br><span class=\"note\">" << html_escape(r.file)
                 << "</span></td><td class=\"n\">" << row->runs << "</td><td>"
                 << html_escape(maker.empty() ? "not reported" : maker) << "</td><td class=\"n\">"
                 << (r.request ? std::to_string(*r.request) : "-") << "</td><td class=\"n\">"
                 << r.cycles_done << "/" << r.cycles_planned << "</td><td>" << badge(r.verdict)
                 << "</td><td class=\"n\">" << speed_text(r.slowest('W')) << "</td><td class=\"n\">"
                 << speed_text(r.slowest('R')) << "</td><td>" << life << "</td><td>"
                 << html_escape(reason) << "</td></tr>";
        }
        out_ << "</tbody></table></div>";
    }

    std::ostream& out_;
    // This is keyed by the phone's key, so every section lists phones in the same sorted order.
    std::map<std::string, Row> latest_;
    // Each reason text maps to the number of phones counted under it, as filled by phone().
    std::map<std::string, int> reasons_;
};

}  // namespace

// The returned writer prints nothing until end() is called.
std::unique_ptr<Writer> html_writer(std::ostream& out) {
    return std::make_unique<HtmlWriter>(out);
}

}  // namespace emmclog
