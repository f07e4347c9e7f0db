// A complete endurance run on the simulated phone, recorded in the form the
// robustness tests compare: the numbered seam calls, the messages, the request byte.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim_runner.h"

inline constexpr unsigned long REQ_BLKGETSIZE64 = 0x80081272UL;
inline constexpr unsigned long REQ_BLKSECDISCARD = 0x127D;
inline constexpr unsigned long REQ_BLKDISCARD = 0x1277;
inline constexpr unsigned long REQ_BLKZEROOUT = 0x127F;
inline constexpr unsigned long REQ_FBIOPUT_VSCREENINFO = 0x4601;
inline constexpr int SIM_O_WRONLY = 1;

struct SeamCall {
    long n = 0;
    std::string op, node;
    long long arg = 0, result = 0;
};

inline std::vector<SeamCall> parse_calls(const std::string& text) {
    std::vector<SeamCall> calls;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        SeamCall c;
        if (fields >> c.n >> c.op >> c.node >> c.arg >> c.result) calls.push_back(c);
    }
    return calls;
}

// Lines of a text, each with its newline; a last piece without one is kept as it is.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The timing lines differ from run to run; every other message of a run is deterministic.
inline std::vector<std::string> message_lines(const std::string& text) {
    std::vector<std::string> lines = split_lines(text);
    for (std::string& l : lines) {
        if (l.rfind("----- Timestamp:", 0) == 0 && l.back() == '\n') l = "----- Timestamp -----\n";
    }
    return lines;
}

inline size_t common_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

inline bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// A message that reports the failure of the call just made.
inline bool is_failure_line(const std::string& line) {
    for (const char* mark : {"ailed", "error", "can't", "not support"}) {
        if (contains(line, mark)) return true;
    }
    return false;
}

// The messages by which a pattern pass (or the sizing before the cycles) fails.
inline bool is_pass_failure_line(const std::string& line) {
    for (const char* head : {" lseek ", " write buffer size: ", " read buffer size: ",
                             " Read-verify: ", "Failed to open ", "Failed to get partition size"}) {
        if (line.rfind(head, 0) == 0) return true;
    }
    return false;
}

inline bool sanitizer_report(const std::string& err) {
    return contains(err, "Sanitizer") || contains(err, "runtime error:");
}

// What one run of emmc-sim left behind.
struct Outcome {
    SimRun run;
    std::string messages;  // the log file, or standard output when the run had none
    std::vector<std::string> lines;
    std::vector<SeamCall> calls;
    int request = -1;  // pe_flag after the run
};

// Runs of a 1 MiB endurance run (request byte 3), each on a new phone.
class FullRunTest : public SimTest {
protected:
    static constexpr uint64_t PE_FLAG_OFFSET = 2883733;

    Outcome run_fresh(std::vector<std::string> extra) {
        std::filesystem::remove_all(sandbox());
        std::string calls_file = dir + "/calls";
        std::filesystem::remove(calls_file);
        std::vector<std::string> args = {"--size",       "1M",      "--request", "3",
                                         "--no-summary", "--calls", calls_file};
        // Every new phone is a new chip (a CID of its own); runs compared with each other are
        // given the chip of the first run of their maker.
        std::string maker;
        bool own_cid = false;
        for (size_t i = 0; i < extra.size(); ++i) {
            if (extra[i] == "--emmc" && i + 1 < extra.size()) maker = extra[i + 1];
            if (extra[i].rfind("--cid", 0) == 0) own_cid = true;
        }
        auto chip = chips_.find(maker);
        if (!own_cid && chip != chips_.end()) args.insert(args.end(), {"--cid", chip->second});
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome o;
        o.run = sim(args);
        std::string file = log();
        o.messages = file.empty() ? o.run.out : file;
        const std::string cid_line = "eMMC CID: ";
        size_t at = o.messages.find(cid_line);
        if (!own_cid && chip == chips_.end() && at != std::string::npos) {
            chips_[maker] = o.messages.substr(at + cid_line.size(), 32);
        }
        o.lines = message_lines(o.messages);
        o.calls = parse_calls(slurp(calls_file));
        o.request = request_byte();
        return o;
    }

private:
    std::map<std::string, std::string> chips_;  // the CID by the --emmc value ("": the default)

protected:
    int request_byte() const {
        int fd = ::open((sandbox() + "/dev/block/by-name/proinfo").c_str(), O_RDONLY);
        if (fd < 0) return -1;
        unsigned char b = 0;
        ssize_t n = ::pread(fd, &b, 1, static_cast<off_t>(PE_FLAG_OFFSET));
        ::close(fd);
        return n == 1 ? b : -1;
    }
};
