/*
 * Builds the two wear-estimate sysfs nodes of the sandbox and the options that choose their text.
 * Each option callback fills a WearConfig and marks its node as given; wear_setup, run after
 * parsing, then writes each node's text, removes the node when the text is unset, or leaves it
 * untouched when the phone is kept and no option named it. Byte options are rewritten in the
 * kernel's "0x%02x" form, while the file options copy a file's bytes as they are.
 */
#include "wear.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "options.h"
#include "phone.h"

namespace sim {

namespace {

constexpr const char* LIFE_TIME = "/sys/block/mmcblk0/device/life_time";
constexpr const char* PRE_EOL = "/sys/block/mmcblk0/device/pre_eol_info";

// A register byte as the kernel prints it: "0x%02x".
std::string byte_text(const std::string& name, const std::string& text) {
    // Checked against 0xFF, so the formatted text never needs more than "0x" and two digits.
    uint64_t v = number_value(name, text, 0xFF, "a byte 0-0xff");
    // Eight bytes hold "0x", two hex digits and the terminating NUL, e.g. 2 gives "0x02".
    char out[8];
    snprintf(out, sizeof(out), "0x%02x", static_cast<unsigned>(v));
    return out;
}

std::string file_bytes(const std::string& name, const std::string& path) {
    return file_value(name, path);
}

// `keep` returns before any change, so a kept phone's node stays exactly as the previous run left
// it, missing or not.
void place(const char* node, const std::optional<std::string>& text, bool keep) {
    std::string path = host_path(node);
    if (keep) return;
    if (!text) {
        // Removing a node that does not exist is not an error here, so "none" works whether or not
        // the node was there.
        std::filesystem::remove(path);
        return;
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Truncation matters: a shorter text must not leave the tail of a longer one behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *text;
    // Catches both a failed open and a failed write, since the stream stays failed after either.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

void wear_setup(const WearConfig& config) {
    // Keep applies per node: on a kept phone with only --pre-eol given, pre_eol_info is rewritten
    // and life_time is left as it was.
    place(LIFE_TIME, config.life_time, config.keep && !config.life_time_given);
    place(PRE_EOL, config.pre_eol, config.keep && !config.pre_eol_given);
}

void wear_options(CLI::App& app, WearConfig& config) {
    const char* group =
        "The standard wear estimate (the kernel's life_time and pre_eol_info nodes)";
    add_value(app, "--life-time", "A,B|none",
              "the life time estimates of type A and B, bytes 0-0xff\n"
              "(default 0x02,0x01: 10%-20% and 0%-10% used); none: no\n"
              "node, as on an SD card or an older kernel",
              [&config](const std::string& v) {
                  // Marked as given even for "none", so on a kept phone "none" still removes the
                  // node.
                  config.life_time_given = true;
                  if (v == "none") {
                      config.life_time.reset();
                      return;
                  }
                  // Split at the first comma: "2,1" gives the node text "0x02 0x01\n", the same
                  // form as the default.
                  auto comma = v.find(',');
                  if (comma == std::string::npos) {
                      usage_error("--life-time", "'" + v + "' is not A,B (two bytes) or none");
                  }
                  config.life_time = byte_text("--life-time", v.substr(0, comma)) + " " +
                                     byte_text("--life-time", v.substr(comma + 1)) + "\n";
              })
        ->group(group);
    add_value(app, "--life-time-file", "FILE",
              "the life_time node holds the bytes of FILE (garbage,\na cut line, NUL bytes)",
              [&config](const std::string& v) {
                  config.life_time_given = true;
                  config.life_time = file_bytes("--life-time-file", v);
              })
        ->group(group);
    add_value(app, "--pre-eol", "N|none",
              "the pre-EOL info byte (default 0x01, normal); none: no node",
              [&config](const std::string& v) {
                  config.pre_eol_given = true;
                  if (v == "none")
                      config.pre_eol.reset();
                  else
                      config.pre_eol = byte_text("--pre-eol", v) + "\n";
              })
        ->group(group);
    add_value(app, "--pre-eol-file", "FILE", "the pre_eol_info node holds the bytes of FILE",
              [&config](const std::string& v) {
                  config.pre_eol_given = true;
                  config.pre_eol = file_bytes("--pre-eol-file", v);
              })
        ->group(group);
}

}  // namespace sim
