// Progress on a terminal: emmc-sim with standard error on a real pseudo-terminal shows
// a line rewritten in place during each pass and cleared after it; with standard
// error in a file nothing; and the log and standard output are the same either way.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_record.h"

namespace {

class Progress : public SimTest {
protected:
    // Runs emmc-sim with standard error on a new pseudo-terminal and standard output
    // in a file; returns what the terminal received.
    SimRun sim_on_terminal(std::vector<std::string> args) {
        args.insert(args.begin(), {"--sandbox", sandbox()});
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return {};
        }
        std::string out = dir + "/out";
        pid_t pid = fork();
        if (pid == 0) {
            ::close(master);
            freopen(out.c_str(), "w", stdout);
            dup2(slave, STDERR_FILENO);
            ::close(slave);
            exec_sim(args);
        }
        ::close(slave);
        // Drain the terminal while the run goes on, so that it never blocks on it.
        SimRun r;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(master, buf, sizeof(buf));
            if (n > 0) {
                r.err.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;  // EIO once the last descriptor of the other side is closed
        }
        ::close(master);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = slurp(out);
        return r;
    }
};

// "N op node" of each line of a call record.
std::string numbered_calls(const std::string& record) {
    std::istringstream in(record);
    std::string line, text;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string n, op, node;
        fields >> n >> op >> node;
        text += n + " " + op + " " + node + "\n";
    }
    return text;
}

// The pieces of terminal text between carriage returns.
std::vector<std::string> rewrites(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t cr = text.find('\r', start);
        if (cr == std::string::npos) cr = text.size();
        pieces.push_back(text.substr(start, cr - start));
        start = cr + 1;
    }
    return pieces;
}

TEST_F(Progress, TerminalShowsAMovingLineAndAFileNothing) {
    // One chip for both phones: a new phone's CID is its own.
    const std::string cid = "15010053494d4d4331101a2b3c4dc5a4";
    std::vector<std::string> args = {"--size", "4M", "--request", "3", "--no-summary"};
    args.insert(args.end(), {"--cid", cid, "--calls"});
    args.push_back(dir + "/calls.tty");
    SimRun tty = sim_on_terminal(args);
    ASSERT_EQ(tty.status, 0) << tty.err;
    const std::string tty_log = log();

    std::filesystem::remove_all(sandbox());
    args.back() = dir + "/calls.file";
    SimRun file = sim(args);
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.err, "") << "progress reached a standard error that is no terminal";

    // The same numbered calls whatever standard error is: a number taken from a run on a
    // terminal names the same call in a scripted rerun.
    // (Descriptor numbers are left out: the terminal's child holds more descriptors.)
    EXPECT_EQ(numbered_calls(slurp(dir + "/calls.tty")),
              numbered_calls(slurp(dir + "/calls.file")));

    // Logs and standard output byte for byte the same, but for the measured times.
    EXPECT_EQ(message_lines(tty_log), message_lines(log()));
    EXPECT_EQ(tty.out, file.out);
    EXPECT_EQ(tty.out.find("WRITE"), std::string::npos);
    EXPECT_EQ(log().find('\r'), std::string::npos);
    EXPECT_EQ(log().find(" left"), std::string::npos);

    // Ten passes of eight chunks: each pass shows 0%, then one line per chunk with
    // the speed so far and the time left, each rewriting the last, and is cleared.
    const std::regex line(
        R"((WRITE|READ) ([0-9a-f]+) (\d+)%(  \d+\.\d MB/s  \d+(?::\d\d)+ left)? *)");
    const std::vector<std::string> pieces = rewrites(tty.err);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front(), "") << "the first line starts with a carriage return";
    EXPECT_EQ(pieces.back(), "") << "the terminal is left on an empty line";
    std::vector<std::string> passes;
    int last = -1;
    size_t with_speed = 0;
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        std::smatch m;
        if (p.empty()) continue;  // between a clearing and the next line
        if (p.find_first_not_of(' ') == std::string::npos) {
            EXPECT_EQ(last, 100) << "cleared before the pass ended";
            last = -1;
            continue;
        }
        ASSERT_TRUE(std::regex_match(p, m, line)) << "\"" << p << "\"";
        int pct = std::stoi(m[3]);
        if (last < 0) {
            EXPECT_EQ(pct, 0) << p;
            passes.push_back(m[1].str() + " " + m[2].str());
        } else {
            EXPECT_GT(pct, last) << p;
            EXPECT_TRUE(m[4].matched) << p;
        }
        with_speed += m[4].matched;
        last = pct;
    }
    EXPECT_EQ(last, -1) << "the last pass was not cleared";
    const std::vector<std::string> expected = {"WRITE a5", "READ a5", "WRITE f0", "READ f0",
                                               "WRITE f",  "READ f",  "WRITE 80", "READ 80",
                                               "WRITE 7f", "READ 7f"};
    EXPECT_EQ(passes, expected);
    EXPECT_EQ(with_speed, 10u * 8);
}

// A display error during a pass starts on a line of its own: the progress line is cleared
// before it, never glued to it.
TEST_F(Progress, AnErrorDuringAPassIsNotGluedToTheLine) {
    // The sixth refresh request is the second step of the first pass.
    SimRun tty = sim_on_terminal(
        {"--size", "4M", "--request", "1", "--no-summary", "--fb-fail", "FBIOPUT_VSCREENINFO#6"});
    const std::string message = "failed to put fb0 info: Input/output error";
    size_t at = tty.err.find(message);
    ASSERT_NE(at, std::string::npos) << tty.err;
    ASSERT_GT(at, 0u);
    EXPECT_TRUE(tty.err[at - 1] == '\r' || tty.err[at - 1] == '\n')
        << "glued: \"" << tty.err.substr(0, at + message.size()) << "\"";
    // What stood on the line before it is blanked out.
    size_t cr = tty.err.rfind('\r', at - 1);
    size_t before = tty.err.rfind('\r', cr - 1);
    ASSERT_NE(before, std::string::npos);
    EXPECT_EQ(tty.err.substr(before + 1, cr - before - 1).find_first_not_of(' '), std::string::npos)
        << tty.err.substr(0, at);
}

}  // namespace
