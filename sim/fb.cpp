// Framebuffer model: geometry from the configuration, pixel memory in the sandbox
// file /dev/graphics/fb0 (the seam maps it shared), refresh requests recorded.
#include "fb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "options.h"
#include "phone.h"

namespace sim {

namespace {

// The device path as the program sees it; host_path turns it into the sandbox file, both when
// fb_setup creates it and when fb_screen reads the pixels back.
constexpr const char* FB = "/dev/graphics/fb0";

// All driver state of one run. var and fix are what the GET ioctls report. puts keeps every
// FBIOPUT_VSCREENINFO argument, and seen counts the calls of each request so that a --fb-fail #N
// can match the Nth one.
struct FbState {
    FbConfig cfg;
    struct fb_var_screeninfo var {};
    struct fb_fix_screeninfo fix {};
    std::vector<struct fb_var_screeninfo> puts;
    std::map<unsigned long, int> seen;  // calls per request, for nth failures
};

// One state per process. fb_setup assigns a fresh FbState, so call counts and recorded refresh
// requests never carry over from an earlier run in the same process.
FbState& fb() {
    static FbState s;
    return s;
}

// The layout used when the configuration names none: 32 bits give "bgra", 24 give "bgr", and any
// other width (only 16 gets this far) gives "rgb".
std::string default_layout(uint32_t bpp) {
    return bpp == 32 ? "bgra" : bpp == 24 ? "bgr" : "rgb";
}

// Sets the channel bit fields of `var` from a layout name; throws if it does not fit.
void set_channels(struct fb_var_screeninfo& var, std::string layout) {
    uint32_t bpp = var.bits_per_pixel;
    if (layout.empty()) layout = default_layout(bpp);
    // The exception is built only when needed, so its message names the layout after the default
    // has been filled in.
    auto bad = [&] {
        return std::runtime_error("framebuffer layout " + layout + " does not fit " +
                                  std::to_string(bpp) + " bits per pixel");
    };
    // RGB565 offsets: "rgb" puts red at bit 11 and blue at bit 0, "bgr" swaps the two, and green
    // is always 6 bits at offset 5. Any other layout name is refused at this width.
    if (bpp == 16) {
        if (layout != "rgb" && layout != "bgr") throw bad();
        bool rgb = layout == "rgb";
        var.red = {rgb ? 11u : 0u, 5, 0};
        var.green = {5, 6, 0};
        var.blue = {rgb ? 0u : 11u, 5, 0};
        var.transp = {0, 0, 0};
        return;
    }
    // At 32 bits a three-letter layout gets a filler byte appended: "rgb" becomes "rgbx", so red
    // is at bit 0, green at 8, blue at 16, and byte 3 is unused.
    if (bpp == 32 && layout.size() == 3) layout += 'x';
    // One letter per byte: 3 letters at 24 bits, 4 at 32. For example "rgba" at 24 bits is refused
    // here.
    if (layout.size() != bpp / 8) throw bad();
    // Cleared first so that a channel the layout leaves out, usually alpha, reports a length of 0.
    var.red = var.green = var.blue = var.transp = {0, 0, 0};
    int seen_r = 0, seen_g = 0, seen_b = 0, seen_a = 0;
    for (uint32_t i = 0; i < layout.size(); ++i) {
        // Byte i of the pixel becomes an 8-bit field at bit 8*i, which matches the little-endian
        // word that fb_screen assembles. For "bgra" this gives blue 0, green 8, red 16 and transp
        // 24.
        struct fb_bitfield field = {i * 8, 8, 0};
        switch (layout[i]) {
            case 'r':
                var.red = field;
                ++seen_r;
                break;
            case 'g':
                var.green = field;
                ++seen_g;
                break;
            case 'b':
                var.blue = field;
                ++seen_b;
                break;
            case 'a':
                var.transp = field;
                ++seen_a;
                break;
            case 'x':
                break;
            default:
                throw bad();
        }
    }
    // Red, green and blue must each appear exactly once and alpha at most once, while 'x' may
    // repeat. So "rrgb" and "gbxx" are refused.
    if (seen_r != 1 || seen_g != 1 || seen_b != 1 || seen_a > 1) throw bad();
}

// The row stride is the explicit value or width times bytes per pixel, e.g. 720 at 32 bits gives
// 2880.
uint32_t line_length_of(const FbConfig& c) {
    return c.line_length != 0 ? c.line_length : c.xres * (c.bits_per_pixel / 8);
}

// The default is two screens, e.g. 2 * 2880 * 1440 = 8294400 bytes. It is computed in 64 bits and
// refused above UINT32_MAX because smem_len is a 32-bit field.
uint32_t smem_len_of(const FbConfig& c) {
    if (c.smem_len != 0) return c.smem_len;
    uint64_t two = 2ull * line_length_of(c) * c.yres;
    if (two > UINT32_MAX) throw std::runtime_error("framebuffer too large");
    return static_cast<uint32_t>(two);
}

// The limit of UINT32_MAX passed to number_value is what keeps the cast from truncating.
uint32_t number32(const std::string& option, const std::string& text) {
    return static_cast<uint32_t>(
        number_value(option, text, UINT32_MAX, "a number of at most 0xffffffff"));
}

}  // namespace

// Validates the configuration and builds the variable screen info. It throws on a bits-per-pixel
// value other than 16, 24 or 32, on a zero size, on a layout that does not fit, and on panning
// past memory.
struct fb_var_screeninfo fb_var_of(const FbConfig& c) {
    if (c.bits_per_pixel != 16 && c.bits_per_pixel != 24 && c.bits_per_pixel != 32) {
        throw std::runtime_error("framebuffer bits per pixel must be 16, 24 or 32");
    }
    if (c.xres == 0 || c.yres == 0) throw std::runtime_error("framebuffer of no pixels");
    struct fb_var_screeninfo var {};
    var.xres = c.xres;
    var.yres = c.yres;
    var.bits_per_pixel = c.bits_per_pixel;
    set_channels(var, c.layout);
    var.xres_virtual = c.xres;
    uint32_t line = line_length_of(c);
    // The virtual height is the number of whole rows the memory holds: the default 8294400 / 2880
    // = 2880 rows, twice yres. A zero line length falls back to yres instead of dividing by zero.
    uint32_t rows = line == 0 ? c.yres : smem_len_of(c) / line;
    // The virtual height is never below the visible one, so memory smaller than one screen still
    // reports yres rows.
    var.yres_virtual = rows > c.yres ? rows : c.yres;
    // Checked in 64 bits so that a huge yoffset cannot wrap. With the default 2880 virtual rows
    // and 1440 visible, yoffset 1440 passes and 1441 throws.
    if (uint64_t{c.yoffset} + c.yres > var.yres_virtual) {
        throw std::runtime_error("framebuffer panned past its memory");
    }
    var.yoffset = c.yoffset;
    var.height = var.width = UINT32_MAX;  // size in mm unknown
    return var;
}

// The fixed info carries the memory size and the row stride; fb_screen uses line_length to step
// from row to row.
struct fb_fix_screeninfo fb_fix_of(const FbConfig& c) {
    struct fb_fix_screeninfo fix {};
    // strncpy zero-fills the rest of the 16-byte id, and the name is shorter than that, so the id
    // ends in a NUL.
    strncpy(fix.id, "sim-fb", sizeof(fix.id));
    fix.smem_len = smem_len_of(c);
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.visual = FB_VISUAL_TRUECOLOR;
    fix.line_length = line_length_of(c);
    return fix;
}

// Must run before the program opens the device. It resets all state, and when no panel is
// configured it removes the device file so the program finds no framebuffer.
void fb_setup(const FbConfig& config) {
    FbState& s = fb();
    s = FbState{};
    s.cfg = config;
    std::string path = host_path(FB);
    if (!config.present) {
        std::filesystem::remove(path);
        return;
    }
    // The geometry is computed before the file is replaced, so a configuration that throws leaves
    // the sandbox file as it was.
    s.var = fb_var_of(config);
    s.fix = fb_fix_of(config);
    // A fresh, black panel for every run; a new file, so that a mapping left from
    // an earlier run in this process never loses its pages.
    std::filesystem::remove(path);
    // O_EXCL right after the removal means the file is always newly created; ftruncate then fills
    // it with zero bytes, which show as a black screen.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(s.fix.smem_len)) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot make the framebuffer " + path + ": " + strerror(errno));
    }
    ::close(fd);
}

// The per-request counter rises before any check, so a call that is failed or refused still counts
// toward --fb-fail #N. With #2, the second FBIOPUT_VSCREENINFO fails whatever became of the first.
int fb_ioctl(int, unsigned long request, void* arg) {
    FbState& s = fb();
    int nth = ++s.seen[request];
    // Every refresh request counts, refused or not.
    if (request == FBIOPUT_VSCREENINFO) {
        struct fb_var_screeninfo want;
        // The argument is recorded before the failure check, so fb_puts also lists calls that were
        // made to fail.
        memcpy(&want, arg, sizeof(want));
        s.puts.push_back(want);
    }
    // The first matching entry decides: nth 0 matches every call of that request, any other nth
    // only the call whose count equals it.
    for (const auto& f : s.cfg.failures) {
        if (f.request == request && (f.nth == 0 || f.nth == nth)) {
            errno = EIO;
            return -1;
        }
    }
    switch (request) {
        case FBIOGET_VSCREENINFO:
            memcpy(arg, &s.var, sizeof(s.var));
            return 0;
        case FBIOGET_FSCREENINFO:
            memcpy(arg, &s.fix, sizeof(s.fix));
            return 0;
        case FBIOPUT_VSCREENINFO: {
            // Checks the recorded copy. With yres 1440 and yres_virtual 2880, a yoffset of 1440 is
            // accepted and 1441 gets EINVAL. The sums are taken in 64 bits.
            const struct fb_var_screeninfo& want = s.puts.back();
            // A fixed panel: only the virtual screen and the panning may change.
            if (want.xres != s.var.xres || want.yres != s.var.yres ||
                want.bits_per_pixel != s.var.bits_per_pixel || want.xres_virtual < want.xres ||
                want.yres_virtual < want.yres ||
                uint64_t{want.xoffset} + want.xres > want.xres_virtual ||
                uint64_t{want.yoffset} + want.yres > want.yres_virtual) {
                errno = EINVAL;
                return -1;
            }
            // Only the virtual size and the offsets are adopted; the channel fields and flags of
            // the request are dropped, so later GETs keep reporting the panel's own layout.
            s.var.xres_virtual = want.xres_virtual;
            s.var.yres_virtual = want.yres_virtual;
            s.var.xoffset = want.xoffset;
            s.var.yoffset = want.yoffset;
            s.var.activate = 0;  // done
            return 0;
        }
        // Requests the model does not know get ENOTTY, but only after the failure loop, which only
        // ever holds the three known requests.
        default:
            errno = ENOTTY;
            return -1;
    }
}

// A reference into the process-wide state; fb_setup replaces its contents at the next run.
const std::vector<struct fb_var_screeninfo>& fb_puts() {
    return fb().puts;
}

// Decodes the visible part of memory at the current panning, reading the file again on each call,
// so it shows whatever the program wrote through its shared mapping.
Screen fb_screen() {
    const FbState& s = fb();
    const auto& v = s.var;
    // The screen starts black, with 3 bytes per pixel, so pixels that have no memory behind them
    // stay black.
    Screen screen{v.xres, v.yres, std::vector<unsigned char>(size_t{v.xres} * v.yres * 3, 0)};
    std::string mem = read_file(host_path(FB));
    uint32_t bytes = v.bits_per_pixel / 8;
    auto channel = [](uint32_t value, const struct fb_bitfield& f) -> unsigned char {
        // A field of length 0 (such as the missing alpha), longer than 16 bits, or at an offset of
        // 32 or more decodes as 0.
        if (f.length == 0 || f.length > 16 || f.offset >= 32) return 0;
        uint32_t max = (1u << f.length) - 1;
        // Scales the channel to 8 bits: a 5-bit 31 gives 31*255/31 = 255, a 5-bit 16 gives
        // 16*255/31 = 131, and a 6-bit 63 gives 255.
        return static_cast<unsigned char>(((value >> f.offset) & max) * 255 / max);
    };
    for (uint32_t y = 0; y < v.yres; ++y) {
        for (uint32_t x = 0; x < v.xres; ++x) {
            // The byte offset of a pixel. With yoffset 1440 and a row stride of 2880, the first
            // visible pixel starts at 1440*2880 = 4147200.
            uint64_t at =
                (uint64_t{v.yoffset} + y) * s.fix.line_length + (uint64_t{v.xoffset} + x) * bytes;
            if (at + bytes > mem.size()) continue;  // no memory behind it: black
            uint32_t value = 0;
            // Assembled little-endian, byte 0 lowest, to match the bit offsets that set_channels
            // gave each byte.
            for (uint32_t b = 0; b < bytes && b < 4; ++b) {
                value |= uint32_t{static_cast<unsigned char>(mem[at + b])} << (8 * b);
            }
            unsigned char* out = &screen.rgb[(size_t{y} * v.xres + x) * 3];
            out[0] = channel(value, v.red);
            out[1] = channel(value, v.green);
            out[2] = channel(value, v.blue);
        }
    }
    return screen;
}

void fb_options(CLI::App& app, FbConfig& c) {
    const char* group = "The screen (default: 720x1440, 32 bits per pixel, bgra)";
    add_value(app, "--fb", "WxH[xBPP]|none",
              "the panel: size and 16, 24 or 32 bits per pixel;\n"
              "none: no framebuffer device",
              [&c](const std::string& v) {
                  if (v == "none") {
                      c.present = false;
                      return;
                  }
                  // bpp starts from the current value, so a plain "WxH" keeps the earlier width
                  // (32 by default).
                  unsigned w = 0, h = 0, bpp = c.bits_per_pixel;
                  int used = 0, more = 0;
                  // %n records how many characters were used. For "720x1440x16" the first scan
                  // stops with used 8; v[8] is 'x', so the second scan reads 16 with more 3, and
                  // used becomes 11, the whole string.
                  bool ok = sscanf(v.c_str(), "%ux%u%n", &w, &h, &used) == 2;
                  // When the text ends after the height, v[used] is the string's terminating NUL,
                  // so this read stays in bounds.
                  if (ok && v[used] == 'x') {
                      ok = sscanf(v.c_str() + used, "x%u%n", &bpp, &more) == 1;
                      used += more;
                  }
                  // Requiring used to equal the length refuses trailing text such as "720x1440px".
                  if (!ok || static_cast<size_t>(used) != v.size() || w == 0 || h == 0 ||
                      (bpp != 16 && bpp != 24 && bpp != 32)) {
                      usage_error("--fb", "'" + v +
                                              "' is not a screen (WxH or WxHxBPP with BPP 16, "
                                              "24 or 32, e.g. 720x1440x32; or none)");
                  }
                  // Setting present again means a later --fb undoes an earlier --fb none.
                  c.present = true;
                  c.xres = w;
                  c.yres = h;
                  c.bits_per_pixel = bpp;
              })
        ->group(group);
    add_value(app, "--fb-layout", "BYTES",
              "the bytes of a pixel in memory order: r, g, b, a\n"
              "(alpha) or x (filler), e.g. rgba, bgra, argb, rgb,\n"
              "bgr (default: bgra, or bgr at 24 bits per pixel); at\n"
              "16 bits per pixel rgb (RGB565, the default) or bgr",
              [&c](const std::string& v) { c.layout = v; })
        ->group(group);
    add_value(app, "--fb-line-length", "N",
              "bytes per pixel row the driver reports (default:\n"
              "width times bytes per pixel; more pads each row)",
              [&c](const std::string& v) { c.line_length = number32("--fb-line-length", v); })
        ->group(group);
    add_value(app, "--fb-mem", "N",
              "bytes of pixel memory the driver reports and maps\n(default: two screens)",
              [&c](const std::string& v) { c.smem_len = number32("--fb-mem", v); })
        ->group(group);
    add_value(app, "--fb-yoffset", "ROWS", "the panning the program finds at start (default 0)",
              [&c](const std::string& v) { c.yoffset = number32("--fb-yoffset", v); })
        ->group(group);
    add_value(app, "--fb-fail", "IOCTL[#N]",
              "FBIOGET_VSCREENINFO, FBIOPUT_VSCREENINFO or\n"
              "FBIOGET_FSCREENINFO fails (every call, or only the\n"
              "Nth, counting from 1)",
              [&c](const std::string& v) {
                  // take_nth sets f.nth; nth 0 means every call. Repeated --fb-fail options add
                  // up, and each one is matched by fb_ioctl and reported by fb_unfired.
                  FbConfig::Failure f{0, 0};
                  std::string name = take_nth("--fb-fail", v, f.nth);
                  if (name == "FBIOGET_VSCREENINFO")
                      f.request = FBIOGET_VSCREENINFO;
                  else if (name == "FBIOPUT_VSCREENINFO")
                      f.request = FBIOPUT_VSCREENINFO;
                  else if (name == "FBIOGET_FSCREENINFO")
                      f.request = FBIOGET_FSCREENINFO;
                  else
                      usage_error("--fb-fail", "'" + name +
                                                   "' is not FBIOGET_VSCREENINFO, "
                                                   "FBIOPUT_VSCREENINFO or FBIOGET_FSCREENINFO");
                  c.failures.push_back(f);
              })
        ->group(group);
    add_value(app, "--screen", "FILE.png",
              "write the screen after the run to FILE.png\n"
              "(default: screen.png in the sandbox)",
              [&c](const std::string& v) { c.screen = v; })
        ->group(group);
}

// Does the same computations as fb_setup, but before the run, turning their runtime_error into a
// UsageError. An example is --fb-yoffset 2000 with the default memory.
void fb_check(const FbConfig& config) {
    if (!config.present) return;
    try {
        fb_var_of(config);
        fb_fix_of(config);
    } catch (const std::exception& e) {
        throw UsageError(std::string("the screen options do not describe a panel: ") + e.what());
    }
}

// An entry counts as fired once its request was called at least nth times, or at least once when
// nth is 0. For example #3 after two calls gives "only 2 FBIOPUT_VSCREENINFO calls".
std::vector<std::string> fb_unfired(const FbConfig& config) {
    std::vector<std::string> out;
    const FbState& s = fb();
    for (const auto& f : config.failures) {
        auto it = s.seen.find(f.request);
        int seen = it == s.seen.end() ? 0 : it->second;
        if (seen >= (f.nth == 0 ? 1 : f.nth)) continue;
        // fb_options stores only the three known requests, so anything that is neither of the
        // first two is the FSCREENINFO one.
        std::string name = f.request == FBIOGET_VSCREENINFO   ? "FBIOGET_VSCREENINFO"
                           : f.request == FBIOPUT_VSCREENINFO ? "FBIOPUT_VSCREENINFO"
                                                              : "FBIOGET_FSCREENINFO";
        std::string option = "--fb-fail " + name;
        if (f.nth != 0) option += "#" + std::to_string(f.nth);
        out.push_back(option + " never fired (the run made " +
                      (seen == 0 ? "no " + name + " call)"
                                 : "only " + std::to_string(seen) + " " + name + " call" +
                                       (seen == 1 ? ")" : "s)")));
    }
    return out;
}

// Builds the summary line, then writes the picture. The stream is closed whether or not writing
// succeeded.
std::string fb_finish(const FbConfig& config, FILE* picture, const std::string& path,
                      std::string& error) {
    if (!config.present) return "Screen: no framebuffer device.";
    const FbState& s = fb();
    std::string text = "Screen " + std::to_string(s.var.xres) + "x" + std::to_string(s.var.yres) +
                       " at " + std::to_string(s.var.bits_per_pixel) + " bits per pixel, " +
                       std::to_string(s.puts.size()) + " refresh request" +
                       (s.puts.size() == 1 ? "" : "s");
    // A null picture is reported as a build without libpng.
    if (picture == nullptr) return text + "; no picture (emmc-sim was built without libpng).";
    // errno is cleared first so that a failure that sets no errno is reported as EIO and not as a
    // stale value.
    errno = 0;
    bool ok = fb_write_png(picture);
    int err = errno != 0 ? errno : EIO;
    // The close error is used only when the write had succeeded, so the first error is the one
    // reported.
    if (fclose(picture) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return text + "; picture in " + path + ".";
    error = "cannot write " + path + ": " + strerror(err);
    return text + "; " + error + ".";
}

}  // namespace sim
