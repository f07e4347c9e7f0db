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
    return "interrupted";
}

const char* maker_name(std::optional<int> vendor_id) {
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

std::optional<double> Run::slowest(char kind) const {
    std::optional<double> low;
    for (const Cycle& c : cycles) {
        for (const Pass& p : c.passes) {
            if (p.kind != kind || !p.done || !p.speed || std::isnan(*p.speed)) continue;
            if (!low || *p.speed < *low) low = *p.speed;
        }
    }
    return low;
}

}  // namespace emmclog
