/*
 * Fixed names for verdicts, makers and run kinds, the alert and result texts of an address check,
 * and a run's slowest pass. check_alert and check_result look at the run's verdict before its
 * logged result, so a pass or an interruption wins over whatever result string the check recorded.
 * slowest() searches the endurance cycles and the address check's passes together.
 */
#include "run.h"

#include <cmath>

namespace emmclog {

const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::pass:
            return "pass";
        case Verdict::fail:
            return "fail";
        case Verdict::interrupted:
            return "interrupted";
        case Verdict::idle:
            return "idle";
        case Verdict::no_run:
            return "no run";
        case Verdict::health:
            return "health";
    }
    // Reached only when v holds a value outside the six enumerators; such a value is named as an
    // interruption.
    return "interrupted";
}

const char* maker_name(std::optional<int> vendor_id) {
    // No id gives "", which the table turns into "-"; an id missing from the list below gives
    // "unknown" instead, so the two cases stay apart.
    if (!vendor_id) return "";
    switch (*vendor_id) {
        case 0x15:
            return "Samsung";
        case 0x90:
            return "Hynix";
        case 0xFE:
            return "E-RocKic";
        case 0x70:
            return "Kingston";
        case 0x88:
        case 0xD6:
            return "Foresee";
        case 0x13:
            return "Micron";
        case 0x9B:
            return "YMTC";
        default:
            return "unknown";
    }
}

const char* kind_name(const Run& r) {
    if (r.check) return "address check";
    return r.verdict == Verdict::health ? "health" : "endurance";
}

std::string check_alert(const Run* check) {
    // Null, or a run that is not an address check, raises no alert.
    if (check == nullptr || !check->check) return "";
    if (check->verdict == Verdict::pass) return "";
    if (check->verdict == Verdict::interrupted) return "address check interrupted";
    // Any other verdict is a failure: a logged result of "not finished" gives that alert, and
    // every other result, "" included, gives "address check failed".
    return check->check->result == "not finished" ? "address check not finished"
                                                  : "address check failed";
}

std::string check_result(const Run& r) {
    if (!r.check) return "";
    if (r.verdict == Verdict::pass) return "pass";
    if (r.verdict == Verdict::interrupted) return "interrupted";
    // For a failure the logged result as it stands, which is "" when the log ended before it.
    return r.check->result;
}

std::optional<double> Run::slowest(char kind) const {
    std::optional<double> low;
    auto take = [&](const Pass& p) {
        // Passes of the other kind, unfinished ones, and those without a speed or with NaN are
        // skipped; an inf speed is kept, so it is returned only when no finite speed exists.
        // Example: W passes at 155.3, inf and 120.0 give 120.0.
        if (p.kind != kind || !p.done || !p.speed || std::isnan(*p.speed)) return;
        if (!low || *p.speed < *low) low = *p.speed;
    };
    for (const Cycle& c : cycles) {
        for (const Pass& p : c.passes) take(p);
    }
    if (check) {
        for (const Pass& p : check->passes) take(p);
    }
    return low;
}

}  // namespace emmclog
