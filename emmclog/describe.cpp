/*
 * Turns parsed runs, phones and wear readings into the counts and one-line texts the reports
 * share. Totals::add tallies runs, address checks and phones; summary_line folds those tallies
 * into one sentence. describe builds a run's line from, in order of precedence, its address check,
 * its failure (with any wipe), its reason or an uncleared request, then appends damaged line
 * numbers. The file-local failure_text, wipe_text and check_text each build one of those pieces.
 * wear_alert and wear_note read the same wear codes, and hex, speed_text and number_text format
 * numbers for them and the writers.
 */
#include <charconv>
#include <cmath>

#include "report.h"

namespace emmclog {

// A run that carries an address check is counted only among the checks and returns early, so runs,
// pass and fail never include checks. A failed check counts as failed only when its result is
// "fail"; any other result counts as unfinished.
void Totals::add(const Run& r) {
    unknown_lines += r.unknown_lines;
    cut_lines += r.cut_lines;
    if (r.check) {
        ++checks;
        if (r.verdict == Verdict::pass) ++checks_pass;
        if (r.verdict == Verdict::interrupted) ++checks_interrupted;
        if (r.verdict == Verdict::fail)
            ++(r.check->result == "fail" ? checks_fail : checks_unfinished);
        return;
    }
    // Verdicts other than the four below, such as health or no_run, raise only the run count.
    ++runs;
    if (r.verdict == Verdict::pass) ++pass;
    if (r.verdict == Verdict::fail) ++fail;
    if (r.verdict == Verdict::interrupted) ++interrupted;
    if (r.verdict == Verdict::idle) ++idle;
}

void Totals::add(const Phone& p) {
    ++phones;
    if (p.verdict == Verdict::pass) ++phones_pass;
    if (p.verdict == Verdict::fail) ++phones_fail;
    if (p.verdict == Verdict::interrupted) ++phones_interrupted;
    if (p.verdict == Verdict::no_run) ++phones_no_run;
    // The alert count is independent of the verdict, so one phone can count both as pass and as an
    // address check alert.
    if (!check_alert(p.check).empty()) ++phones_check_alert;
}

bool phone_alert(const Phone& p) {
    // A wear alert can come only from the deciding run. A phone with no deciding run can still
    // alert through its address check.
    return (p.deciding && wear_alert(p.deciding->wear)) || !check_alert(p.check).empty();
}

std::string phone_notes(const Phone& p) {
    std::string notes = p.deciding ? wear_note(p.deciding->wear) : "";
    if (p.check) {
        std::string c = describe(*p.check);
        // This yields for example "...; address check FAIL ... (latest of 3)" when p.checks is 3.
        // With one check no count is added.
        if (p.checks > 1) c += " (latest of " + std::to_string(p.checks) + ")";
        notes += (notes.empty() ? "" : "; ") + c;
    }
    return notes;
}

bool wear_alert(const Wear& w) {
    // Alerts come from pre-EOL codes 2 and 3 and from life time codes 0x09 to 0x0B inclusive.
    // Other values, including reserved ones, raise none.
    auto worn = [](const std::optional<int>& v) { return v && *v >= 0x09 && *v <= 0x0B; };
    return (w.pre_eol && (*w.pre_eol == 2 || *w.pre_eol == 3)) || worn(w.life_a) || worn(w.life_b);
}

// Parts are joined with ", ", and the prefix follows wear_alert. Pre-EOL 1 and life codes below
// 0x09 add nothing, giving an empty note. For example, pre_eol 2 and life_a 0x0B give "wear alert:
// pre-EOL warning, life time A exceeded".
std::string wear_note(const Wear& w) {
    std::string note;
    auto add = [&](const std::string& part) { note += (note.empty() ? "" : ", ") + part; };
    if (w.pre_eol == 2) add("pre-EOL warning");
    if (w.pre_eol == 3) add("pre-EOL urgent");
    if (w.pre_eol && (*w.pre_eol < 1 || *w.pre_eol > 3)) {
        add("pre-EOL reserved (" + hex(static_cast<uint64_t>(*w.pre_eol)) + ")");
    }
    auto life = [&](const char* name, const std::optional<int>& v) {
        if (!v || *v < 0x09) return;
        std::string code = hex(static_cast<uint64_t>(*v));
        if (*v == 0x09 || *v == 0x0A) add(std::string("life time ") + name + " " + code);
        if (*v == 0x0B) add(std::string("life time ") + name + " exceeded");
        if (*v > 0x0B) add(std::string("life time ") + name + " reserved (" + code + ")");
    };
    life("A", w.life_a);
    life("B", w.life_b);
    if (note.empty()) return note;
    return (wear_alert(w) ? "wear alert: " : "wear: ") + note;
}

// The result is lowercase and unpadded: 255 gives "0xff" and 0 gives "0x0". Twenty-four bytes hold
// "0x" plus the at most 16 digits of a 64-bit value.
std::string hex(uint64_t v) {
    char buf[24] = "0x";
    auto end = std::to_chars(buf + 2, buf + sizeof buf, v, 16).ptr;
    return std::string(buf, end);
}

// Absent speed prints "-". Positive infinity prints "inf" and any other non-finite value prints
// "nan". Finite values get exactly two decimals, so 12.5 gives "12.50".
std::string speed_text(std::optional<double> speed) {
    if (!speed) return "-";
    if (!std::isfinite(*speed)) return *speed > 0 ? "inf" : "nan";
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, *speed, std::chars_format::fixed, 2).ptr;
    return std::string(buf, end);
}

// Absent or non-finite values give an empty string. Others get the shortest fixed-notation text
// that reads back the same, with ".0" added to whole numbers: 3 gives "3.0" and 2.5 gives "2.5".
// Four hundred bytes cover the roughly 309 integer digits of the largest double.
std::string number_text(std::optional<double> v) {
    if (!v || !std::isfinite(*v)) return "";
    char buf[400];
    auto end = std::to_chars(buf, buf + sizeof buf, *v, std::chars_format::fixed).ptr;
    std::string s(buf, end);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string failure_kind_text(const std::string& k) {
    if (k == "verify") return "read-verify mismatch";
    if (k == "write") return "write failed";
    if (k == "read") return "read failed";
    if (k == "seek") return "seek failed";
    if (k == "open-userdata") return "userdata cannot be opened";
    if (k == "size-userdata") return "userdata size unknown";
    if (k == "illegal-request") return "illegal request";
    if (k == "open-proinfo") return "proinfo cannot be opened";
    if (k == "read-proinfo") return "request byte cannot be read";
    if (k == "address-check") return "address check failed";
    if (k == "address-check-not-finished") return "address check not finished";
    // A kind not listed is shown as it was logged.
    return k;
}

namespace {

std::string failure_text(const Failure& f) {
    const std::string& k = f.kind;
    // Details are shown only when base, offset and byte are all present. For example, base
    // 0x100000, offset 0x10 and byte 0xb5 give "byte 0x100010 read back as 0xb5 (chunk 0x100000 +
    // 0x10)".
    if (k == "verify" && f.base && f.offset && f.byte) {
        return "byte " + hex(*f.base + *f.offset) + " read back as " +
               hex(static_cast<uint64_t>(*f.byte)) + " (chunk " + hex(*f.base) + " + " +
               hex(*f.offset) + ")";
    }
    if ((k == "write" || k == "read") && f.chunk) {
        return failure_kind_text(k) + " (chunk of " + hex(*f.chunk) + " bytes)";
    }
    return failure_kind_text(k);
}

// Known results are matched first, and a "done" wipe with no method is reported as an erase. For
// any other result, whether the wipe was seen starting chooses between "not logged" and "log ends
// during".
std::string wipe_text(const Wipe& w) {
    if (w.result == "done")
        return "wiped by " + (w.method.empty() ? std::string("erase") : w.method);
    if (w.result == "open-failed") return "not wiped: userdata cannot be opened";
    if (w.result == "size-failed") return "not wiped: userdata size unknown";
    if (w.result == "failed") return "not wiped: " + w.method + " failed";
    if (!w.started) return "wipe not logged";
    return "log ends during the wipe";
}

}  // namespace

namespace {

// r.check must be set; describe calls this only then. Pass and interrupted return at once.
// Otherwise the fail text gathers counts, the wrap size, the alias and the first bad sector, each
// only when present.
std::string check_text(const Run& r) {
    const AddressCheck& c = *r.check;
    if (r.verdict == Verdict::pass) return "address check: pass";
    if (r.verdict == Verdict::interrupted) return r.reason;
    if (c.result == "not finished") {
        return "address check not finished" + (c.error.empty() ? "" : ": " + c.error);
    }
    std::string text = "address check FAIL";
    if (c.bad_sectors && c.sectors) {
        text +=
            ": " + std::to_string(*c.bad_sectors) + " bad sectors of " + std::to_string(*c.sectors);
    }
    if (c.keeps) {
        text += "; the part keeps " + std::to_string(*c.keeps) + " bytes and wraps beyond them";
    }
    if (c.alias) {
        text += "; " + std::to_string(c.alias->length) + " bytes at " + hex(c.alias->at) +
                " hold the data written at " + hex(c.alias->written_at);
    }
    if (!c.first_bad.empty()) {
        const BadSector& b = c.first_bad.front();
        text += "; first: sector at " + hex(b.at);
        if (b.problem == "other-sector") {
            text += " holds the data written for sector " +
                    (b.written_for ? hex(*b.written_for) : std::string("(damaged line)"));
        } else if (b.problem == "earlier-run") {
            text += " holds data of an earlier run";
        } else {
            text += " is " + b.problem;
        }
    }
    return text;
}

}  // namespace

// The text's source is chosen in this order: address check, then a failure record on a fail
// verdict, then the reason for interrupted, idle, health or no_run, then an uncleared request. A
// fail without a failure record and without that flag yields empty text unless lines were damaged.
std::string describe(const Run& r) {
    std::string text;
    if (r.check) {
        text = check_text(r);
    } else if (r.verdict == Verdict::fail && r.failure) {
        const Failure& f = *r.failure;
        // For example, cycle 3, pass 'W', kind "write" and chunk 0x80000 give "cycle 3 write:
        // write failed (chunk of 0x80000 bytes)". A zero pass gives "cycle 3: ...".
        if (f.cycle > 0) {
            text = "cycle " + std::to_string(f.cycle);
            if (f.pass)
                text += f.pass == 'W' ? " write: " : " read: ";
            else
                text += ": ";
        }
        text += failure_text(f);
        if (f.kind == "illegal-request" && r.request) {
            text += ' ';
            text += std::to_string(*r.request);
        }
        if (r.wipe) text += "; " + wipe_text(*r.wipe);
    } else if (r.verdict == Verdict::interrupted || r.verdict == Verdict::idle ||
               r.verdict == Verdict::health || r.verdict == Verdict::no_run) {
        text = r.reason;
    } else if (r.request_not_cleared) {
        text = "request not cleared";
    }
    if (r.damaged) {
        if (!text.empty()) text += "; ";
        text += "damaged line";
        text += r.damaged_lines.size() > 1 ? "s " : " ";
        for (size_t i = 0; i < r.damaged_lines.size(); ++i) {
            text += (i ? ", " : "") + std::to_string(r.damaged_lines[i]);
        }
        if (r.damaged > r.damaged_lines.size()) text += ", ...";
    }
    return text;
}

// The address check clause appears only when checks were counted, and cut lines only when nonzero.
// Unknown lines are always stated, even as 0.
std::string summary_line(const Totals& t) {
    std::string s = std::to_string(t.phones) + (t.phones == 1 ? " phone: " : " phones: ") +
                    std::to_string(t.phones_pass) + " pass, " + std::to_string(t.phones_fail) +
                    " fail, " + std::to_string(t.phones_interrupted) + " interrupted, " +
                    std::to_string(t.phones_no_run) + " no run; ";
    s += std::to_string(t.runs) + (t.runs == 1 ? " run: " : " runs: ") + std::to_string(t.pass) +
         " pass, " + std::to_string(t.fail) + " fail, " + std::to_string(t.interrupted) +
         " interrupted, " + std::to_string(t.idle) + " idle boots; ";
    if (t.checks) {
        s += std::to_string(t.checks) + (t.checks == 1 ? " address check: " : " address checks: ") +
             std::to_string(t.checks_pass) + " pass, " + std::to_string(t.checks_fail) + " fail, " +
             std::to_string(t.checks_unfinished) + " not finished, " +
             std::to_string(t.checks_interrupted) + " interrupted; ";
    }
    s += std::to_string(t.files) + (t.files == 1 ? " file" : " files");
    if (t.repeated_files) {
        s += " (" + std::to_string(t.repeated_files) + " an earlier pull of another)";
    }
    s += ", " + std::to_string(t.unknown_lines) + " unknown lines";
    if (t.cut_lines) s += ", " + std::to_string(t.cut_lines) + " cut lines";
    return s;
}

}  // namespace emmclog
