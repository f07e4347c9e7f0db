// The run's sandbox and its ending.
#include "run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "outputs.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

// Stays open for the rest of the process, since closing it would drop the flock; -1 until a lock
// is taken.
int sandbox_lock = -1;  // the sandbox folder, held with flock for the whole run

// Exits when `dir` is held by another run; false when it does not exist.
bool take_lock(const std::string& dir) {
    // Taking the lock twice is a no-op, so build_sandbox may call this after lock_sandbox already
    // did.
    if (sandbox_lock >= 0) return true;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A missing folder is not an error here: build_sandbox creates it and calls this again.
        if (errno == ENOENT) return false;
        int err = errno;
        struct stat st {};
        // A plain file at that path is reported as "not a directory" rather than with the errno
        // text of the failed open.
        bool file = ::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        cannot("--sandbox " + dir +
               ": cannot create it: " + (file ? std::string("not a directory") : strerror(err)));
    }
    // LOCK_NB makes a second run on the same sandbox stop at once instead of waiting for the first
    // to end.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        cannot("--sandbox " + dir + ": another emmc-sim runs on this phone");
    }
    sandbox_lock = fd;
    return true;
}

// What a path names: the file's device and inode, or for a file not there yet its folder's and
// its name. Character devices (/dev/null) are nobody's file.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    bool device = false;
    // A character device is never equal, even to itself, so two outputs on /dev/null do not clash;
    // an existing file has an empty name, so only its device and inode count.
    bool operator==(const Identity& o) const {
        return !device && !o.device && dev == o.dev && ino == o.ino && name == o.name;
    }
};

std::optional<Identity> identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return Identity{st.st_dev, st.st_ino, "", S_ISCHR(st.st_mode)};
    }
    // Any stat error other than ENOENT yields no identity, and such a path then takes part in no
    // comparison.
    if (errno != ENOENT) return std::nullopt;
    fs::path p(path);
    // A bare name such as "calls.txt" is looked up in ".", so it matches "./calls.txt" that does
    // not exist yet.
    std::string parent = p.has_parent_path() ? p.parent_path().string() : ".";
    if (::stat(parent.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, p.filename().string(), false};
}

// Outputs made by this run, removed again when the run is refused.
std::vector<std::string> created_outputs;

void discard_outputs(Outputs& out) {
    for (FILE* fp : {out.calls, out.trace, out.screen}) {
        if (fp != nullptr) fclose(fp);
    }
    out = Outputs{};
    // Only files this run created are unlinked; files that existed before were opened without
    // truncation and keep their contents.
    for (const std::string& path : created_outputs) ::unlink(path.c_str());
    created_outputs.clear();
}

FILE* open_kept(const std::string& option, const std::string& path) {
    // Existence is checked before opening, because the open creates the file.
    bool existed = ::access(path.c_str(), F_OK) == 0;
    FILE* fp = open_output(option, path);
    if (!existed) created_outputs.push_back(path);
    return fp;
}

// Empties an output opened by open_kept, now that the run starts.
void empty_output(FILE* fp) {
    // Only regular files are truncated; pipes and devices are left to be written to as they are. A
    // failed ftruncate is ignored, and the later write reports any problem.
    if (fp == nullptr) return;
    struct stat st {};
    if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) {
        if (ftruncate(fileno(fp), 0) != 0) { /* written over below; the error shows then */
        }
    }
}

}  // namespace

void lock_sandbox(const Given& given) {
    if (!given.sandbox.empty()) take_lock(given.sandbox);
}

void check_outputs(const Config& cfg, const Given& given) {
    std::vector<std::pair<std::string, std::string>> outputs;  // option, path
    if (!given.calls_file.empty()) outputs.emplace_back("--calls", given.calls_file);
    // "-" is not checked as a path.
    if (!cfg.mmc.trace_file.empty() && cfg.mmc.trace_file != "-") {
        outputs.emplace_back("--mmc-trace", cfg.mmc.trace_file);
    }
    if (!cfg.fb.screen.empty()) outputs.emplace_back("--screen", cfg.fb.screen);
    std::vector<std::optional<Identity>> ids;
    for (const auto& [option, path] : outputs) ids.push_back(identity(path));
    // Every pair is compared, e.g. --calls out.txt and --screen ./out.txt have the same device and
    // inode and are refused.
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t j = i + 1; j < outputs.size(); ++j) {
            if (ids[i] && ids[j] && *ids[i] == *ids[j]) {
                refuse(outputs[i].first + " and " + outputs[j].first + " name the same file " +
                       outputs[j].second);
            }
        }
    }
    // The sandbox's own files are checked only when its folder already exists.
    if (given.sandbox.empty() || !fs::is_directory(given.sandbox)) return;
    // phone.json and screen.png are listed even when absent, so an output naming one that the run
    // will write is caught by its folder and name.
    std::vector<std::string> phone_files{given.sandbox + "/" + KEPT_PHONE_FILE,
                                         given.sandbox + "/screen.png"};
    std::error_code ec;
    // The error_code stops the walk at an unreadable entry instead of throwing.
    for (auto it = fs::recursive_directory_iterator(given.sandbox, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) phone_files.push_back(it->path().string());
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (const std::string& file : phone_files) {
            auto id = identity(file);
            if (ids[i] && id && *ids[i] == *id) {
                refuse(outputs[i].first + " " + outputs[i].second +
                       ": a file of the phone kept in " + given.sandbox);
            }
        }
    }
}

Outputs open_outputs(const Config& cfg, const Given& given) {
    Outputs out;
    out.calls = given.calls_file.empty() ? nullptr : open_kept("--calls", given.calls_file);
    out.trace = cfg.mmc.trace_file.empty() || cfg.mmc.trace_file == "-"
                    ? nullptr
                    : open_kept("--mmc-trace", cfg.mmc.trace_file);
    // Without --screen, a picture still goes to the sandbox; that file is opened in build_sandbox
    // once the sandbox exists.
    out.picture = cfg.fb.present && fb_can_write_png();
    if (out.picture && !cfg.fb.screen.empty()) out.screen = open_kept("--screen", cfg.fb.screen);
    return out;
}

void remove_temporary_sandbox(const Given& given) {
    // A sandbox given with --sandbox is kept; only the temporary one is removed.
    if (!given.sandbox.empty()) return;
    std::error_code ec;
    fs::remove_all(config().root, ec);
}

void build_sandbox(Config& cfg, const Given& given, Outputs& out) {
    bool temporary = given.sandbox.empty();
    std::string dir = given.sandbox;
    // When the folder already existed, a failure leaves it and its contents in place.
    bool made = false;  // the sandbox folder is this run's: it goes when the phone cannot be built
    auto fail = [&](const std::string& text) {
        discard_outputs(out);
        if (made) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
        cannot(text);
    };
    if (temporary) {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/emmc-sim.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) fail(std::string("mkdtemp: ") + strerror(errno));
        dir = tmpl;
        made = true;
    } else if (!take_lock(dir)) {
        std::error_code ec;
        made = fs::create_directories(dir, ec);
        if (ec || !fs::is_directory(dir)) {
            fail("--sandbox " + dir +
                 ": cannot create it: " + (ec ? ec.message() : std::string("not a directory")));
        }
        take_lock(dir);
    }
    cfg.root = dir;
    try {
        setup(cfg);
        // keep_phone runs after setup so phone.json describes the phone just built.
        keep_phone();
    } catch (const std::exception& e) {
        fail((temporary ? "the temporary sandbox " : "--sandbox ") + dir +
             ": cannot set up the phone there: " + e.what());
    }
    out.screen_path = cfg.fb.screen.empty() ? host_path("/screen.png") : cfg.fb.screen;
    if (out.picture && out.screen == nullptr) {
        // This file is not registered as created, so a failure after this point does not unlink
        // it; fopen with "wb" empties it at once.
        out.screen = fopen(out.screen_path.c_str(), "wb");
        if (out.screen == nullptr) {
            int err = errno;
            fail("--sandbox " + dir + ": cannot write " + out.screen_path +
                 " there: " + strerror(err));
        }
    }
    // Outputs are emptied only now, after the phone was built, so a run refused earlier leaves
    // their old contents.
    for (FILE* fp : {out.calls, out.trace, out.screen}) empty_output(fp);
    // The outputs now belong to the run; a later discard_outputs unlinks nothing.
    created_outputs.clear();
}

void run_in_child_if_temporary(const Given& given) {
    if (!given.sandbox.empty()) return;
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(nullptr);
    pid_t child = fork();
    // The child returns and does the run; the parent only waits and then removes the temporary
    // sandbox, even when the child was killed.
    if (child == 0) return;
    if (child < 0) {
        remove_temporary_sandbox(given);
        cannot(std::string("fork: ") + strerror(errno));
    }
    // The parent only waits: the run's signals are the child's.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    int wstatus = 0;
    // waitpid is retried when a signal interrupts it.
    while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    remove_temporary_sandbox(given);
    if (WIFSIGNALED(wstatus)) {
        int sig = WTERMSIG(wstatus);
        // The child's signal is raised again so the parent ends the same way; if that returns, 128
        // + sig is used, e.g. 137 for SIGKILL.
        signal(sig, SIG_DFL);
        raise(sig);
        _exit(128 + sig);
    }
    // 255 covers a status that shows neither an exit nor a signal.
    _exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 255);
}

bool finish_run(const Given& given, Outputs& out, int request_before, int status) {
    bool temporary = given.sandbox.empty();
    bool written = true;
    // The call record is written before the block, framebuffer and MMC finishers run; any failure
    // clears written.
    if (out.calls != nullptr) written &= finish_output(out.calls, given.calls_file, calls_text());
    std::string block_line = block_finish(config().block);
    std::string fb_error, mmc_error;
    std::string fb_line = fb_finish(config().fb, out.screen, out.screen_path, fb_error);
    std::string mmc_line = mmc_finish(config().mmc, out.trace, mmc_error);
    if (given.summary) {
        std::string text = summary(request_before);
        if (!block_line.empty()) text += " " + block_line;
        if (!fb_line.empty()) text += " " + fb_line;
        if (!mmc_line.empty()) text += " " + mmc_line;
        if (temporary) {
            text += " The sandbox was temporary and is removed; keep one with --sandbox DIR.";
        } else {
            text += " Sandbox: " + config().root + ".";
        }
        fprintf(stderr, "\n%s Exit status %d.\n", text.c_str(), status);
    }
    // Framebuffer and MMC write errors are printed after the summary and make the result false.
    for (const std::string* error : {&fb_error, &mmc_error}) {
        if (error->empty()) continue;
        fprintf(stderr, "emmc-sim: %s\n", error->c_str());
        written = false;
    }
    return written;
}

}  // namespace sim
