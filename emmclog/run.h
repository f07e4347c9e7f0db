// What emmc-log recovers from one run of the endurance test in a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emmclog {

// idle: a boot that found no request (0); health: a captured --health output, no run of the
// test; no_run: a phone whose logs hold no other run.
enum class Verdict { pass, fail, interrupted, idle, no_run, health };
const char* verdict_name(Verdict v);

// One write or read-verify pass over userdata.
struct Pass {
    char kind = 'W';  // 'W' write, 'R' read-verify
    int pattern = 0;
    std::optional<uint64_t> size;  // null when its line was damaged
    bool done = false;             // "  Done" seen
    std::optional<int64_t> elapsed_ms;
    std::optional<double> speed;  // MiB/s as logged (may be inf)
};

struct Cycle {
    int number = 0;
    int total = 0;
    int pattern = -1;        // the pattern of its first pass
    bool completed = false;  // its "after" line seen
    std::vector<Pass> passes;
};

// A health report line, in the maker's own terms.
struct ReportLine {
    std::string label;
    std::string value;
};

// The standard wear counters of the eMMC (life time estimates and pre-EOL state).
struct Wear {
    bool available = false;
    std::optional<int> life_a, life_b, pre_eol;
    std::string life_a_text, life_b_text, pre_eol_text;
};

// How the run failed: the first failure message and where it stood.
struct Failure {
    std::string kind;  // verify, write, read, seek, open-userdata, size-userdata, illegal-request,
                       // open-proinfo, read-proinfo; address-check, address-check-not-finished
    std::string text;  // the log line
    int cycle = 0;     // 0: before the cycles
    char pass = 0;     // 'W', 'R' or 0
    std::optional<uint64_t> base;
    std::optional<uint64_t> offset;
    std::optional<int> byte;
    std::optional<uint64_t> chunk;
};

// The erase of userdata after a failure.
struct Wipe {
    bool started = false;  // announced, or stopped before the announcement
    std::string method;    // the erase tried last: secure-discard, discard or zero-out
    std::string result;    // done, failed, open-failed, size-failed, cut (log ends inside it)
    uint64_t length = 0;   // the announced length
    bool secure_refused = false;  // the device refused the secure discard
};

// A sector the address check found wrong, as its line names it.
struct BadSector {
    std::string problem;  // other-sector, earlier-run, unwritten, damaged
    uint64_t at = 0;
    std::optional<uint64_t> written_for;  // other-sector: the sector whose data it holds
};

// An address check (emmc_pe_test --address-check): every sector written with data of its own,
// then read back. A run of its own kind: it never decides the phone's endurance verdict.
struct AddressCheck {
    std::optional<uint64_t> size;  // userdata bytes, as the first line gives them
    std::string nonce;
    std::vector<Pass> passes;  // the write pass, then the read pass (no pattern)
    std::string result;        // pass, fail, not finished; "" when the log ends before it
    std::vector<BadSector> first_bad;
    std::optional<uint64_t> bad_sectors, sectors;
    std::optional<uint64_t> keeps;  // a part that wraps: the bytes it really keeps
    struct Alias {
        uint64_t length = 0, at = 0, written_at = 0;
    };
    std::optional<Alias> alias;
    std::string error;     // what stopped a check that did not finish, as logged
    std::string error_op;  // write, fsync, read, seek, open (or what "cannot" names)
    std::optional<uint64_t> error_at;
};

struct Run {
    std::string phone;
    std::string file;
    int index = 0;      // 1-based within its file
    uint64_t line = 0;  // where it starts
    bool console = false;

    std::optional<int> request;
    std::optional<int> vendor_id;
    std::string cid_note;  // the kernel published no usable CID
    std::string cid;       // the chip's CID as the run named it; "" when it did not
    std::string serial;    // the phone's serial as the run named it; "" when it did not
    std::vector<ReportLine> report;
    bool report_fallback = false;  // "Try other way to get health info..."
    std::optional<int> bad_block_ecode;
    Wear wear;
    bool wear_seen = false;
    bool pmic_missing = false;

    std::vector<Cycle> cycles;
    int cycles_planned = 0;
    int cycles_done = 0;

    Verdict verdict = Verdict::interrupted;
    // The verdict of the phone it was counted for, when the outputs know it.
    std::optional<Verdict> phone_verdict;
    std::string reason;
    std::optional<Failure> failure;
    bool request_not_cleared = false;
    std::optional<Wipe> wipe;

    // Lines a value could not be taken from whole (cut or malformed), by line number (the first
    // few); a damaged run keeps its verdict, its values from those lines are null.
    uint64_t damaged = 0;
    std::vector<uint64_t> damaged_lines;

    uint64_t unknown_lines = 0;
    uint64_t cut_lines = 0;
    std::vector<std::string> unknown_samples;  // the first few, for the report

    // Set for an address check, which has none of the endurance run's cycles or request.
    std::optional<AddressCheck> check;

    // The slowest completed pass of a kind, in MiB/s.
    std::optional<double> slowest(char kind) const;
};

// The maker's name for a JEDEC manufacturer id as the test knows it.
const char* maker_name(std::optional<int> vendor_id);

// The kind of a run as the outputs name it: "endurance", "health" or "address check".
const char* kind_name(const Run& r);
// What a phone's latest address check asks of its reader: "address check failed", "address
// check not finished" or "address check interrupted"; "" for a pass or no check.
std::string check_alert(const Run* check);
// An address check's result: pass, fail, not finished or interrupted (the log ends before it,
// or its PASS lacks a whole pass).
std::string check_result(const Run& r);

}  // namespace emmclog
