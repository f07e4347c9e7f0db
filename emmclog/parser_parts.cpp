// The parts of a run that follow their own small grammar: the health report and the wear lines
// around it, the progress a terminal shows, and the wipe after a failure.
#include <algorithm>

#include "messages.h"
#include "parser.h"
#include "scan.h"

namespace emmclog {

namespace {

bool is_number(std::string_view v) {
    if (starts(v, "0x")) v.remove_prefix(2);
    if (!v.empty() && v[0] == '-') v.remove_prefix(1);
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

void Parser::wipe_line(std::string_view s) {
    Run& r = run();
    if (!r.wipe) r.wipe = Wipe{true, "", "cut", 0, false};
    Wipe& w = *r.wipe;
    w.started = true;
    if (starts(s, "Failed to open ")) {
        w.result = "open-failed";
    } else if (starts(s, "Failed to get partition size")) {
        w.result = "size-failed";
    } else if (starts(s, SECDISCARD)) {
        w.method = "secure-discard";
        w.result = "cut";
        size_t to = s.rfind(" to ");
        if (to != std::string_view::npos) Scan{s.substr(to + 4)}.num(w.length, 16);
    } else if (starts(s, FALLBACK_DISCARD) || starts(s, FALLBACK_ZEROOUT)) {
        w.method = starts(s, FALLBACK_DISCARD) ? "discard" : "zero-out";
        std::string_view outcome = trim(s.substr(FALLBACK_DISCARD.size()));
        w.result = outcome == "Done" ? "done" : outcome == "Failed" ? "failed" : "cut";
    } else if (trim(s) == "Done") {
        w.result = "done";
    } else if (trim(s) == "Failed") {
        // A refused secure discard is followed by a fallback; after the fallback nothing took.
        if (w.method == "secure-discard" && !w.secure_refused) {
            w.secure_refused = true;
            w.result = "cut";
        } else {
            w.result = "failed";
        }
    } else {
        unknown(s);
    }
}

bool Parser::wear_line(std::string_view s) {
    Run& r = run();
    if (starts(s, "eMMC life time estimate: ")) {
        r.wear_seen = true;
        std::string_view v = s.substr(25);
        if (starts(v, "not available")) return true;
        Scan a{v};
        int la = 0, lb = 0;
        a.lit("type A 0x").num(la, 16);
        size_t open_a = v.find('('), close_a = v.find(')');
        size_t b_at = v.find("type B 0x");
        if (!a.ok || b_at == std::string_view::npos) return false;
        Scan b{v.substr(b_at)};
        b.lit("type B 0x").num(lb, 16);
        if (!b.ok) return false;
        r.wear.available = true;
        r.wear.life_a = la;
        r.wear.life_b = lb;
        if (open_a < close_a && close_a != std::string_view::npos) {
            r.wear.life_a_text = std::string(v.substr(open_a + 1, close_a - open_a - 1));
        }
        size_t open_b = v.find('(', b_at), close_b = v.find(')', b_at);
        if (open_b < close_b && close_b != std::string_view::npos) {
            r.wear.life_b_text = std::string(v.substr(open_b + 1, close_b - open_b - 1));
        }
        return true;
    }
    if (starts(s, "eMMC pre-EOL info: ")) {
        r.wear_seen = true;
        std::string_view v = s.substr(19);
        if (starts(v, "not available")) return true;
        int eol = 0;
        Scan e{v};
        e.lit("0x").num(eol, 16);
        if (!e.ok) return false;
        r.wear.available = true;
        r.wear.pre_eol = eol;
        size_t open = v.find('('), close = v.find(')');
        if (open < close && close != std::string_view::npos) {
            r.wear.pre_eol_text = std::string(v.substr(open + 1, close - open - 1));
        }
        return true;
    }
    return false;
}

// The chip's CID and the phone's serial, taken only in the form the program writes them.
bool Parser::identity_line(std::string_view s, bool cut) {
    Run& r = run();
    const bool is_cid = s[0] == 'e';
    std::string_view v = s.substr(is_cid ? 10 : 14);
    if (v == "not available") return true;
    bool ok = is_cid ? v.size() == 32 : !v.empty() && v.size() <= 32;
    for (char c : v) {
        ok = ok && (is_cid ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
                           : (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
    }
    if (cut) {
        damage();  // cut by a stop: what it holds may be short
        return true;
    }
    if (!ok) return false;
    (is_cid ? r.cid : r.serial) = std::string(v);
    if (is_cid) stats_.cid = r.cid;
    // A serial ends in its own characters: one cut by a stop looks whole.
    if (!is_cid) last_ = Last::serial;
    return true;
}

// A report line: a label padded with blanks, then one value.
bool Parser::health_line(std::string_view s) {
    if (!in_health_ || !run_ || !run_->vendor_id) return false;
    std::string_view t = trim(s);
    size_t gap = t.rfind(' ');
    if (gap == std::string_view::npos || t.front() == ' ') return false;
    std::string_view value = t.substr(gap + 1);
    std::string_view label = trim(t.substr(0, gap));
    if (label.empty() || !is_number(value) || gap + 1 < label.size() + 2) return false;
    if (run_->report.empty()) run_->report.reserve(16);  // the longest report has 16 lines
    if (run_->report.size() < max_report_lines) {
        run_->report.push_back({std::string(label), std::string(value)});
    }
    return true;
}

// A pass's progress on a terminal ("WRITE a5 37%  85.2 MB/s  3:41 left"), left in a capture.
bool Parser::progress_line(std::string_view s) {
    Scan sc{s};
    int pattern = 0, percent = 0;
    sc.lit(s[0] == 'W' ? "WRITE " : "READ ").num(pattern, 16).lit(" ").num(percent).lit("%");
    return sc.ok;
}

// The messages around the health report (not its report lines).
bool Parser::health_message(std::string_view s, bool cut) {
    Run& r = *run_;
    Scan sc{s};
    if (starts(s, "Print the configurations of EMMC Test:")) {
        in_health_ = true;
        return true;
    }
    if (starts(s, "vendor id=0x")) {
        int id = 0;
        sc.lit("vendor id=0x").num(id, 16);
        if (sc.end() && !cut && s.size() <= 14) {
            r.vendor_id = id;
            last_ = Last::vendor;
        } else {
            damage();
        }
        return true;
    }
    if (starts(s, "Kest do not support vendor cid inode") ||
        starts(s, "Kest open vendor cid failed")) {
        r.cid_note = std::string(trim(s));
        return true;
    }
    if (starts(s, "Kest can't access mt-pmic") || starts(s, "Kest open mt-pmic")) {
        r.pmic_missing = true;
        return true;
    }
    if (starts(s, "Try other way to get health info...")) {
        r.report_fallback = true;
        return true;
    }
    if (starts(s, "get bad block failed, ecode=")) {
        int ecode = 0;
        if (sc.lit("get bad block failed, ecode=").num(ecode).ok) r.bad_block_ecode = ecode;
        return true;
    }
    if (starts(s, "eMMC CID: ") || starts(s, "Phone serial: ")) return identity_line(s, cut);
    return starts(s, "eMMC ") && wear_line(s);
}

}  // namespace emmclog
