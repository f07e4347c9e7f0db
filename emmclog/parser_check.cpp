// The address check's lines: a run of its own kind, appended to the log like the endurance runs.
#include <algorithm>

#include "messages.h"
#include "parser.h"
#include "scan.h"

namespace emmclog {

namespace {

bool lower_hex(std::string_view v) {
    return std::all_of(v.begin(), v.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// A check line opens a check unless one is open and still going: the log file has a start line
// before each check, a console capture does not.
void Parser::begin_check(std::string_view s) {
    std::string_view v = s.substr(CHECK.size());
    if (run_ && run_->check) {
        const AddressCheck& c = *run_->check;
        // "cannot ..." may follow the first line (and the chip's) of the same check.
        const bool again = starts(v, "userdata ")
                               ? c.size || !c.passes.empty() || !c.error.empty()
                               : starts(v, "cannot ") && (!c.passes.empty() || !c.error.empty());
        if (c.result.empty() && !again) return;
    } else if (run_ && !run_->request && !run_->vendor_id && run_->cycles.empty() &&
               !run_->failure && run_->verdict != Verdict::pass && run_->report.empty() &&
               !run_->wear_seen && run_->unknown_lines == 0) {
        // The start line of the check's own log, and the chip and serial if they came first.
        run_->check.emplace();
        return;
    }
    start_run(true);
    run_->check.emplace();
}

bool Parser::check_line(std::string_view s, bool cut) {
    Run& r = *run_;
    AddressCheck& c = *r.check;
    if (starts(s, "eMMC CID: ") || starts(s, "Phone serial: ")) return identity_line(s, cut);
    if (trim(s) == "Done") {
        if (!c.passes.empty()) c.passes.back().done = true;
        return true;
    }
    if (timing_line(s, cut, c.passes.empty() ? nullptr : &c.passes.back())) return true;
    if (!starts(s, CHECK)) return false;
    std::string_view v = s.substr(CHECK.size());
    Scan sc{v};
    if (v == "PASS" || v == "FAIL" || v == "not finished") {
        if (!c.result.empty()) return false;  // a check ends once
        c.result = v == "PASS" ? "pass" : v == "FAIL" ? "fail" : "not finished";
        return true;
    }
    if (v == "writing every sector" || v == "reading every sector") {
        Pass p;
        p.kind = v[0] == 'w' ? 'W' : 'R';
        p.pattern = -1;
        p.size = c.size;
        if (c.passes.size() < max_passes) c.passes.push_back(p);
        return true;
    }
    if (starts(v, "userdata ")) {
        uint64_t size = 0;
        sc.lit("userdata ").num(size).lit(" bytes, nonce ");
        if (sc.ok && !cut && sc.s.size() == 16 && lower_hex(sc.s)) {
            c.size = size;
            c.nonce = std::string(sc.s);
        } else {
            damage();
        }
        return true;
    }
    if (starts(v, "sector at 0x")) {
        BadSector b;
        sc.lit("sector at 0x").num(b.at, 16);
        bool ok = sc.ok;
        if (ok && starts(sc.s, " holds the data written for sector 0x")) {
            b.problem = "other-sector";
            uint64_t w = 0;
            ok = sc.lit(" holds the data written for sector 0x").num(w, 16).end();
            b.written_for = w;
            last_ = Last::bad_sector;
        } else if (ok && sc.s == " holds data of an earlier run") {
            b.problem = "earlier-run";
        } else if (ok && sc.s == " is unwritten") {
            b.problem = "unwritten";
        } else if (ok && sc.s == " is damaged") {
            b.problem = "damaged";
        } else {
            ok = false;
        }
        if (!ok || cut) {
            last_ = Last::none;
            damage();
        } else if (c.first_bad.size() < max_bad_sectors) {
            c.first_bad.push_back(std::move(b));
        }
        return true;
    }
    if (starts(v, "the part keeps ")) {
        uint64_t keeps = 0;
        if (sc.lit("the part keeps ").num(keeps).lit(" bytes and wraps beyond them").end() &&
            !cut) {
            c.keeps = keeps;
        } else {
            damage();
        }
        return true;
    }
    if (!v.empty() && v[0] >= '0' && v[0] <= '9') {
        // "N bad sectors of M", or an alias: "N bytes at 0xA hold the data written at 0xB".
        uint64_t a = 0, b = 0, w = 0;
        Scan count = sc;
        if (count.num(a).lit(" bad sectors of ").num(b).end() && !cut) {
            c.bad_sectors = a;
            c.sectors = b;
            last_ = Last::bad_count;
        } else if (sc.num(a)
                       .lit(" bytes at 0x")
                       .num(b, 16)
                       .lit(" hold the data written at 0x")
                       .num(w, 16)
                       .end() &&
                   !cut) {
            c.alias = AddressCheck::Alias{a, b, w};
            last_ = Last::alias;
        } else {
            damage();
        }
        return true;
    }
    if (starts(v, "cannot ")) {
        // "cannot open <path>: <error>": the text is all there is to keep.
        if (cut) {
            damage();
        } else if (c.error.empty()) {
            c.error = std::string(v);
            std::string_view what = v.substr(7);
            c.error_op = std::string(what.substr(0, what.find(' ')));
        }
        return true;
    }
    for (std::string_view op : {"write", "fsync", "read", "seek"}) {
        if (!starts(v, op) || !starts(v.substr(op.size()), " at 0x")) continue;
        uint64_t at = 0;
        sc.lit(op).lit(" at 0x").num(at, 16).lit(" failed: ");
        if (!sc.ok || cut) {
            damage();
        } else if (c.error.empty()) {
            c.error = std::string(v);
            c.error_op = std::string(op);
            c.error_at = at;
        }
        return true;
    }
    return false;
}

// The check's verdict: pass only with both passes whole before PASS; FAIL and a check that could
// not finish fail; a log that stops before the last line is an interrupted check, and a number
// its last line ended in is not trusted (the stop may have cut it).
void Parser::end_check(Run& r) {
    AddressCheck& c = *r.check;
    if (c.result.empty() && last_ != Last::none && last_ != Last::vendor) {
        if (last_ == Last::bad_sector && !c.first_bad.empty())
            c.first_bad.back().written_for.reset();
        if (last_ == Last::bad_count) c.bad_sectors.reset(), c.sectors.reset();
        if (last_ == Last::alias) c.alias.reset();
        if (last_ == Last::serial) r.serial.clear();
        ++r.damaged;
        if (r.damaged_lines.size() < max_damaged_lines) r.damaged_lines.push_back(last_line_);
    }
    const bool whole = c.passes.size() == 2 && c.passes[0].kind == 'W' && c.passes[1].kind == 'R' &&
                       c.passes[0].done && c.passes[1].done;
    if (c.result == "pass" && whole) {
        r.verdict = Verdict::pass;
    } else if (c.result == "fail" || c.result == "not finished") {
        r.verdict = Verdict::fail;
        // Every failed run says how it failed, in the terms of its kind.
        Failure f;
        f.kind = c.result == "fail" ? "address-check" : "address-check-not-finished";
        f.text = c.result == "fail" ? "Address check: FAIL"
                 : c.error.empty()  ? "Address check: not finished"
                                    : "Address check: " + c.error;
        r.failure = std::move(f);
    } else {
        r.verdict = Verdict::interrupted;
        if (c.result == "pass") {
            r.reason = "address check: PASS without both passes whole";
        } else if (c.passes.empty()) {
            r.reason = "address check interrupted: log ends before the write pass";
        } else {
            const Pass& p = c.passes.back();
            r.reason = std::string("address check interrupted: log ends ") +
                       (p.done ? "after" : "in") +
                       (p.kind == 'W' ? " the write pass" : " the read pass");
        }
    }
}

}  // namespace emmclog
