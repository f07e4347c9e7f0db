// The run's sandbox and its ending.
#include "run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "outputs.h"

namespace sim {

namespace fs = std::filesystem;

Outputs open_outputs(const Config& cfg, const Given& given) {
    Outputs out;
    out.calls = given.calls_file.empty() ? nullptr : open_output("--calls", given.calls_file);
    out.trace = cfg.mmc.trace_file.empty() || cfg.mmc.trace_file == "-"
                    ? nullptr
                    : open_output("--mmc-trace", cfg.mmc.trace_file);
    out.picture = cfg.fb.present && fb_can_write_png();
    if (out.picture && !cfg.fb.screen.empty()) out.screen = open_output("--screen", cfg.fb.screen);
    return out;
}

void remove_temporary_sandbox(const Given& given) {
    if (!given.sandbox.empty()) return;
    std::error_code ec;
    fs::remove_all(config().root, ec);
}

void build_sandbox(Config& cfg, const Given& given, Outputs& out) {
    bool temporary = given.sandbox.empty();
    std::string dir = given.sandbox;
    if (temporary) {
        char tmpl[] = "/tmp/emmc-sim.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) cannot(std::string("mkdtemp: ") + strerror(errno));
        dir = tmpl;
    } else {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec || !fs::is_directory(dir)) {
            cannot("--sandbox " + dir +
                   ": cannot create it: " + (ec ? ec.message() : std::string("not a directory")));
        }
    }
    auto remove_temporary = [&] {
        if (!temporary) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
    };
    cfg.root = dir;
    try {
        setup(cfg);
        keep_phone();
    } catch (const std::exception& e) {
        remove_temporary();
        cannot((temporary ? "the temporary sandbox " : "--sandbox ") + dir +
               ": cannot set up the phone there: " + e.what());
    }
    out.screen_path = cfg.fb.screen.empty() ? host_path("/screen.png") : cfg.fb.screen;
    if (out.picture && out.screen == nullptr) {
        out.screen = fopen(out.screen_path.c_str(), "wb");
        if (out.screen == nullptr) {
            int err = errno;
            remove_temporary();
            cannot("--sandbox " + dir + ": cannot write " + out.screen_path +
                   " there: " + strerror(err));
        }
    }
}

bool finish_run(const Given& given, Outputs& out, int request_before, int status) {
    bool temporary = given.sandbox.empty();
    bool written = true;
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
    for (const std::string* error : {&fb_error, &mmc_error}) {
        if (error->empty()) continue;
        fprintf(stderr, "emmc-sim: %s\n", error->c_str());
        written = false;
    }
    return written;
}

}  // namespace sim
