// From runs to phones: which files are one phone's, which runs decide its verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reader.h"
#include "run.h"

namespace emmclog {

// What one log file gave, kept while the other files are read (one run at most: memory grows
// with the files, not with the runs).
struct LogFile {
    Input in;
    std::string cid;     // the last CID its runs named
    std::string serial;  // the last serial its runs named
    uint64_t runs = 0, idle = 0;
    std::optional<Run> deciding;  // its last run that is not an idle boot
    uint64_t checks = 0;
    std::optional<Run> check;      // its last address check
    std::optional<int> vendor_id;  // the last maker its runs or health reports named
    uint64_t size = 0;             // bytes read
    bool read = false;             // read to its end
    bool dropped = false;          // an earlier pull of another file of its phone
};

struct Phone {
    std::string key;  // the CID its runs name, else its path key
    bool by_cid = false;
    std::string serial;      // the latest its runs named
    std::string latest_log;  // the path of its latest file
    Verdict verdict = Verdict::no_run;
    uint64_t runs = 0, idle = 0;
    const Run* deciding = nullptr;  // the run its verdict is that of; null for "no run"
    uint64_t checks = 0;            // address checks: they never decide the verdict
    const Run* check = nullptr;     // the latest, which raises the phone's check alert
    std::optional<int> vendor_id;   // the latest maker named, by a run or a health report
    std::vector<size_t> files;      // the files that count, oldest first
};

// Groups the files into phones: by CID where they name one, else by path key. A file whose
// bytes begin another file of the same phone (an earlier pull of the same log) is marked
// dropped. Phones come in key order, each with its files oldest first; their runs are not
// counted yet (see tally).
std::vector<Phone> group_files(std::vector<LogFile>& files);
// A phone's runs, serial, latest log, maker, checks and verdict from its files, once read.
void tally(Phone& p, const std::vector<LogFile>& files);
// Both: the phones of files already read.
std::vector<Phone> group_phones(std::vector<LogFile>& files);

// Whether the file at `a` holds the first bytes of the file at `b`.
bool begins(const std::string& a, uint64_t a_size, const std::string& b);

}  // namespace emmclog
