#include "parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "messages.h"
#include "scan.h"

namespace emmclog {

namespace {

constexpr std::string_view RUN_MARK = "--- open kest_emmc_test_log file ok! ---";
constexpr std::string_view CONSOLE_MARK = "Can not open kest_emmc_test_log file !";
constexpr std::string_view MOUNTED = "kestfs is mounted";
constexpr std::string_view REQUEST = " value of proinfo pe_flag : ";
constexpr std::string_view BEFORE = "[PE_TEST]: before current times ";
constexpr std::string_view AFTER = "[PE_TEST]: after current times ";
constexpr std::string_view END = "[PE_TEST]: END of All Test, and Format Partition.";

// The log channel formats a message into 100 bytes: a longer one is cut at 99 characters and,
// without its newline, runs straight into the next message. These are the messages a cut can
// run into.
constexpr std::array<std::string_view, 15> MESSAGE_STARTS = {RUN_MARK,
                                                             CHECK,
                                                             "----- Timestamp: ",
                                                             "  Done",
                                                             "  Failed",
                                                             "  Trying BLK",
                                                             "Trying ",
                                                             "[PE_TEST]: ",
                                                             " value of proinfo",
                                                             " Read-verify: ",
                                                             " write buffer size: ",
                                                             " read buffer size: ",
                                                             " lseek ",
                                                             "Failed to ",
                                                             "get bad block failed"};

// Lines that only the console shows (the panel's geometry and its failures).
constexpr std::array<std::string_view, 10> CONSOLE_NOISE = {"Screen is ",
                                                            "Screen off is ",
                                                            "per pixel is ",
                                                            "Screen red-length=",
                                                            "per pixel Red_off",
                                                            "fb total mem is ",
                                                            "fb line_length mem is ",
                                                            "failed to get fb0 info",
                                                            "failed to put fb0 info",
                                                            "failed to mmap framebuffer"};

}  // namespace

std::string_view clean_line(std::string_view text, std::string& scratch) {
    // Power loss leaves NUL bytes where the file system had not written data yet.
    if (text.find('\0') != std::string_view::npos) {
        scratch.assign(text);
        scratch.erase(std::remove(scratch.begin(), scratch.end(), '\0'), scratch.end());
        text = scratch;
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // A capture through a terminal keeps what a carriage return overwrote (the progress
    // line): the text after the last one is what the screen showed.
    if (size_t cr = text.rfind('\r'); cr != std::string_view::npos) text.remove_prefix(cr + 1);
    return text;
}

bool is_cid_line(std::string_view s) {
    if (s.size() != 42 || !starts(s, "eMMC CID: ")) return false;
    for (char c : s.substr(10)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void CidScanner::line(std::string_view text) {
    // Only a NUL or a CR can make a longer line the CID line's 42 bytes.
    if (text.size() < 42) return;
    text = clean_line(text, scratch_);
    if (is_cid_line(text)) cid_.assign(text.substr(10));
}

void CidScanner::lines(std::string_view whole) {
    if (memchr(whole.data(), '\0', whole.size()) != nullptr) {
        for (size_t at = 0; at < whole.size();) {
            size_t nl = whole.find('\n', at);
            line(whole.substr(at, nl - at));
            at = nl + 1;
        }
        return;
    }
    constexpr std::string_view want = "eMMC CID: ";
    for (size_t at = 0;;) {
        const void* hit = memmem(whole.data() + at, whole.size() - at, want.data(), want.size());
        if (hit == nullptr) return;
        size_t h = static_cast<size_t>(static_cast<const char*>(hit) - whole.data());
        size_t begin = whole.rfind('\n', h);
        begin = begin == std::string_view::npos ? 0 : begin + 1;
        size_t end = whole.find('\n', h);
        line(whole.substr(begin, end - begin));
        at = end + 1;
    }
}

void CidScanner::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!carry_.empty() || overlong_) {
            // The end of a line that began in an earlier piece.
            const char* nl = static_cast<const char*>(memchr(bytes.data(), '\n', bytes.size()));
            size_t len = nl != nullptr ? static_cast<size_t>(nl - bytes.data()) : bytes.size();
            size_t room = max_line - std::min(max_line, carry_.size());
            if (len > room) overlong_ = true;
            carry_.append(bytes.substr(0, std::min(room, len)));
            if (nl == nullptr) return;
            line(carry_);
            carry_.clear();
            overlong_ = false;
            bytes.remove_prefix(len + 1);
            continue;
        }
        size_t last = bytes.rfind('\n');
        if (last == std::string_view::npos) {
            carry_.assign(bytes.substr(0, std::min(max_line, bytes.size())));
            overlong_ = bytes.size() > max_line;
            return;
        }
        lines(bytes.substr(0, last + 1));
        bytes.remove_prefix(last + 1);
    }
}

void CidScanner::finish() {
    carry_.clear();  // a last line without its newline may be cut: it names no chip
    overlong_ = false;
}

Parser::Parser(std::string phone, std::string file, Sink sink)
    : phone_(std::move(phone)), file_(std::move(file)), sink_(std::move(sink)) {}

Run& Parser::run() {
    if (!run_) {
        start_run(false);
        implicit_ = true;
    }
    return *run_;
}

void Parser::start_run(bool console) {
    end_run();
    run_.emplace();
    run_->phone = phone_;
    run_->file = file_;
    run_->index = ++stats_.runs;
    run_->line = stats_.lines;
    run_->console = console;
    in_health_ = false;
    run_is_empty_ = true;
    implicit_ = false;
    mounted_only_ = false;
    last_ = Last::none;
}

void Parser::end_run() {
    if (!run_) return;
    Run& r = *run_;
    if (r.check) {
        end_check(r);
        last_ = Last::none;
        sink_(std::move(r));
        run_.reset();
        return;
    }
    // Lines before the first run that say nothing of one are not a run, nor is the standard
    // output of a run that logged to its file.
    if ((implicit_ || (mounted_only_ && run_is_empty_)) && !r.request && !r.vendor_id &&
        r.cycles.empty() && !r.failure && r.verdict != Verdict::pass && r.report.empty() &&
        !r.wear_seen && r.cid_note.empty()) {
        stats_.unknown_outside_runs += r.unknown_lines;
        --stats_.runs;
        run_.reset();
        return;
    }
    // The program's --health output, captured: the report without a run around it.
    if (implicit_ && !r.request && r.cycles.empty() && !r.failure && r.verdict != Verdict::pass &&
        (r.vendor_id || !r.report.empty() || r.wear_seen || !r.cid.empty())) {
        r.verdict = Verdict::health;
        r.reason = "health report (no run of the test)";
        sink_(std::move(r));
        run_.reset();
        return;
    }
    // A boot with nothing asked of it: the boot service starts the program every time.
    if (r.verdict != Verdict::pass && r.request == 0 && r.cycles.empty() &&
        (!r.failure || r.failure->kind == "illegal-request")) {
        r.verdict = Verdict::idle;
        r.failure.reset();
        r.reason = "idle boot (request 0)";
        sink_(std::move(r));
        run_.reset();
        return;
    }
    // The stop may have cut the last line: what it gave is not trusted.
    if (r.verdict != Verdict::pass && last_ != Last::none) {
        if (last_ == Last::vendor) r.vendor_id.reset();
        if (last_ == Last::serial) r.serial.clear();
        ++r.damaged;
        if (r.damaged_lines.size() < max_damaged_lines) r.damaged_lines.push_back(last_line_);
    }
    last_ = Last::none;
    // A pass needs every planned cycle whole before its END line.
    if (r.verdict == Verdict::pass) {
        bool whole = r.cycles_planned > 0 && r.cycles_done == r.cycles_planned &&
                     static_cast<int>(r.cycles.size()) == r.cycles_planned;
        size_t passes = r.request == 3 ? 2 : 1;
        for (const Cycle& c : r.cycles) {
            whole = whole && c.completed && c.passes.size() == passes;
            for (const Pass& p : c.passes) whole = whole && p.done;
        }
        if (!whole) {
            r.verdict = Verdict::interrupted;
            r.reason = "END without every planned cycle (" + std::to_string(r.cycles_done) + "/" +
                       std::to_string(r.cycles_planned) + " logged)";
        }
    }
    if (r.verdict != Verdict::pass && r.failure) {
        r.verdict = Verdict::fail;
        // A failed pass or sizing is followed by the wipe; a log that stops before it says so.
        const std::string& k = r.failure->kind;
        bool wipes = k != "illegal-request" && k != "open-proinfo" && k != "read-proinfo";
        if (wipes && !r.wipe) r.wipe = Wipe{false, "", "cut", 0, false};
    } else if (r.verdict != Verdict::pass && r.reason.empty()) {
        r.verdict = Verdict::interrupted;
        std::string where = "before the request was read";
        if (!r.cycles.empty()) {
            const Cycle& c = r.cycles.back();
            where = "in cycle " + std::to_string(c.number);
            if (!c.passes.empty() && !c.completed) {
                where += c.passes.back().kind == 'W' ? " (write pass)" : " (read pass)";
            }
        } else if (in_health_) {
            where = "in the health report";
        } else if (r.request) {
            where = "before the health report";
        }
        r.reason = "log ends " + where;
    }
    sink_(std::move(r));
    run_.reset();
}

void Parser::damage() {
    Run& r = run();
    ++r.damaged;
    if (r.damaged_lines.size() < max_damaged_lines) r.damaged_lines.push_back(stats_.lines);
}

void Parser::finish() {
    end_run();
}

void Parser::unknown(std::string_view s) {
    if (!run_) {
        ++stats_.unknown_outside_runs;
        return;
    }
    ++run_->unknown_lines;
    if (run_->unknown_samples.size() < max_samples) {
        // Cut between characters: a sample of text stays text.
        size_t n = std::min(s.size(), max_sample_length);
        while (n < s.size() && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
        run_->unknown_samples.emplace_back(s.substr(0, n));
    }
}

void Parser::line(std::string_view text, bool terminated, bool clean) {
    ++stats_.lines;
    if (!clean) text = clean_line(text, scratch_);
    if (text.size() > 99) {
        std::string_view rest = text.substr(99);
        for (std::string_view m : MESSAGE_STARTS) {
            if (starts(rest, m)) {
                std::string head(text.substr(0, 99));
                std::string tail(rest);
                classify(head, false);
                if (run_) ++run_->cut_lines;
                --stats_.lines;  // one line of the file, two messages
                line(tail, terminated);
                return;
            }
        }
    }
    classify(text, terminated);
    if (!terminated && run_) ++run_->cut_lines;
}

// The run's first failure; false (and the line counted as unknown) for any failure line after
// it or after the END line, which the program cannot write.
bool Parser::fail(std::string kind, std::string_view text) {
    Run& r = run();
    if (r.failure || r.verdict == Verdict::pass) {
        unknown(text);
        return false;
    }
    Failure f;
    f.kind = std::move(kind);
    f.text = std::string(trim(text));
    if (!r.cycles.empty() && !r.cycles.back().completed) {
        f.cycle = r.cycles.back().number;
        f.pass = expected_pass();
        if (const Pass* p = current_pass(); p != nullptr && !p->done) f.pass = p->kind;
    }
    r.failure = std::move(f);
    return true;
}

Pass* Parser::current_pass() {
    if (!run_ || run_->cycles.empty() || run_->cycles.back().passes.empty()) return nullptr;
    return &run_->cycles.back().passes.back();
}

// The pass the program starts next: a write first, unless the run only reads.
char Parser::expected_pass() const {
    if (run_->request == 2) return 'R';
    const Cycle& c = run_->cycles.back();
    if (run_->request == 3 && !c.passes.empty() && c.passes.back().kind == 'W') return 'R';
    return 'W';
}

void Parser::classify(std::string_view s, bool terminated) {
    size_t first = 0;
    while (first < s.size() && s[first] == ' ') ++first;
    if (first == s.size()) return;  // blank lines separate the steps
    if (start_line(s)) return;
    if (s[0] == 'A' && starts(s, CHECK)) begin_check(s);
    last_ = Last::none;
    last_line_ = stats_.lines;
    Run& r = run();
    run_is_empty_ = false;
    const bool cut = !terminated;
    terminated_ = terminated;
    if (r.check) {
        if (!check_line(s, cut) && !cut) unknown(s);  // a cut line is counted as cut
        return;
    }
    // After a failure the wipe speaks: its lines look like those of a pass.
    if (r.failure && (s[0] == 'F' || (s[0] == 'T' && starts(s, SECDISCARD)) || starts(s, "  "))) {
        return wipe_line(s);
    }
    bool known = false;
    // The first character picks the few messages a line can be.
    switch (s[0]) {
        case '[':
            known = cycle_line(s, cut);
            break;
        case 'T':
            known = pass_line(s, cut) || health_message(s, cut);
            break;
        case '-':
        case ' ':
        case 'w':
        case 'r':
            known = pass_line(s, cut) || failure_line(s);
            break;
        case 'W':
            known = progress_line(s);
            break;
        case 'F':
        case 'R':
        case 'o':
        case 'C':
            known = failure_line(s) || (s[0] == 'R' && progress_line(s));
            break;
        default:
            known = health_message(s, cut);
            break;
    }
    if (known || health_line(s)) return;
    if (!cut) unknown(s);  // a cut line is counted as cut, not as unknown
}

// The lines that open a run, and the console's own lines, which belong to none.
bool Parser::start_line(std::string_view s) {
    switch (s[0]) {
        case '-':
            if (!starts(s, RUN_MARK)) return false;
            // A console capture may show the mount check of the same run just before.
            if (!(run_ && run_is_empty_ && run_->console && !run_->request)) start_run(false);
            run_->console = false;
            mounted_only_ = false;
            return true;
        case 'C':
        case 'k':
            if (!starts(s, CONSOLE_MARK) && !starts(s, MOUNTED)) return false;
            if (!(run_ && run_is_empty_ && !run_->request)) start_run(true);
            run_->console = true;
            // With the log partition mounted the run's messages go to the log file: standard
            // output has a run only if that file could not be opened.
            mounted_only_ = starts(s, MOUNTED);
            return true;
        case 'S':
        case 'p':
        case 'f':
            for (std::string_view noise : CONSOLE_NOISE) {
                if (starts(s, noise)) return true;
            }
            return false;
        case ' ': {
            if (!starts(s, REQUEST)) return false;
            int flag = 0;
            bool parsed = Scan{s.substr(REQUEST.size())}.num(flag).ok;
            // A console capture without a start line, or a second run on one console.
            if (!run_ || run_->request || run_->check) start_run(true);
            run_is_empty_ = false;
            if (parsed) {
                run_->request = flag;
                static constexpr int planned[] = {0, 1, 1, 5};
                if (flag >= 1 && flag <= 3) run_->cycles_planned = planned[flag];
            }
            return true;
        }
        default:
            return false;
    }
}

bool Parser::cycle_line(std::string_view s, bool cut) {
    Run& r = *run_;
    Scan sc{s};
    if (starts(s, BEFORE)) {
        in_health_ = false;
        Cycle c;
        sc.lit(BEFORE).num(c.number).lit(", total times ").num(c.total);
        if (!sc.ok && !cut) return false;
        if (r.cycles.empty()) r.cycles.reserve(5);  // the longest run plans five
        c.passes.reserve(2);
        if (r.cycles.size() < max_cycles) r.cycles.push_back(std::move(c));
        if (r.cycles.back().total > 0) r.cycles_planned = r.cycles.back().total;
        return true;
    }
    if (starts(s, AFTER)) {
        int n = 0;
        sc.lit(AFTER).num(n);
        if (!r.cycles.empty() && r.cycles.back().number == n && !r.cycles.back().completed) {
            r.cycles.back().completed = true;
            ++r.cycles_done;
            return true;
        }
        return sc.ok || cut;
    }
    if (starts(s, END)) {
        if (!r.failure) r.verdict = Verdict::pass;
        return true;
    }
    return false;
}

bool Parser::pass_line(std::string_view s, bool cut) {
    Run& r = *run_;
    Scan sc{s};
    if (starts(s, "Trying WRITE ") || starts(s, "Trying READ ")) {
        in_health_ = false;
        Pass p;
        p.kind = s[7] == 'W' ? 'W' : 'R';
        sc.lit(p.kind == 'W' ? "Trying WRITE " : "Trying READ ").num(p.pattern, 16);
        if (!sc.ok && !cut) return false;
        uint64_t size = 0;
        sc.lit(p.kind == 'W' ? " to partition(size: " : " from partition(size: ").num(size, 16);
        sc.lit(")...");
        if (sc.end() && !cut) {
            p.size = size;
        } else {
            damage();
        }
        if (r.cycles.empty()) r.cycles.push_back(Cycle{});
        Cycle& c = r.cycles.back();
        if (c.pattern < 0) c.pattern = p.pattern;
        if (c.passes.size() < max_passes) c.passes.push_back(p);
        return true;
    }
    if (timing_line(s, cut, current_pass())) return true;
    if (trim(s) == "Done") {
        if (Pass* p = current_pass()) p->done = true;
        return true;
    }
    return s == "write_pattern_part & read_pattern_part !!!" || s == "write_pattern_part !!!" ||
           s == "read_pattern_part !!!";
}

bool Parser::timing_line(std::string_view s, bool cut, Pass* p) {
    if (!starts(s, "----- Timestamp: ")) return false;
    int secs = 0, ms = 0;
    double speed = 0;
    Scan sc{s};
    sc.lit("----- Timestamp: ").num(secs).lit("s.").num(ms).lit("ms ,Speed: ").real(speed);
    sc.lit("MB/s-----");
    if (!sc.end() || cut) {
        damage();
    } else if (p != nullptr) {
        p->elapsed_ms = int64_t{secs} * 1000 + ms;
        p->speed = speed;
    }
    return true;
}

bool Parser::failure_line(std::string_view s) {
    Run& r = *run_;
    Scan sc{s};
    if (starts(s, " Read-verify: base ")) {
        uint64_t base = 0, off = 0;
        int byte = 0;
        sc.lit(" Read-verify: base ")
            .num(base, 16)
            .lit(", offse ")
            .num(off, 16)
            .lit(" (")
            .num(byte, 16)
            .lit(") Failed");
        if (fail("verify", s)) {
            if (sc.end() && terminated_) {
                r.failure->base = base;
                r.failure->offset = off;
                r.failure->byte = byte;
            } else {
                damage();
            }
        }
        return true;
    }
    if (starts(s, " write buffer size: ") || starts(s, " read buffer size: ")) {
        uint64_t n = 0;
        bool w = s[1] == 'w';
        sc.lit(w ? " write buffer size: " : " read buffer size: ").num(n, 16);
        if (fail(w ? "write" : "read", s) && sc.ok) r.failure->chunk = n;
        return true;
    }
    if (starts(s, " lseek ")) return fail("seek", s), true;
    if (starts(s, "Failed to open ")) return fail("open-userdata", s), true;
    if (starts(s, "Failed to get partition size")) return fail("size-userdata", s), true;
    if (starts(s, " value of proinfo illegal")) return fail("illegal-request", s), true;
    if (starts(s, "Read value of proinfo pe_flag failed")) return fail("read-proinfo", s), true;
    if (starts(s, "open PROINFO_DEVICE error")) {
        // After the last cycle it is the clearing of the request that failed, not the run.
        if (r.cycles_done > 0 && r.cycles_done >= r.cycles_planned) {
            r.request_not_cleared = true;
        } else {
            fail("open-proinfo", s);
        }
        return true;
    }
    if (starts(s, "Clear proinfo pe_flag failed")) {
        r.request_not_cleared = true;
        return true;
    }
    return false;
}

}  // namespace emmclog
