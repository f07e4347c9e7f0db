#include "wear.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "phone.h"

namespace sim {

namespace {

constexpr const char* LIFE_TIME = "/sys/block/mmcblk0/device/life_time";
constexpr const char* PRE_EOL = "/sys/block/mmcblk0/device/pre_eol_info";

[[noreturn]] void option_error(const std::string& name, const std::string& value,
                               const char* expected) {
    fprintf(stderr, "emmc-sim: %s takes %s, not \"%s\" (see --help)\n", name.c_str(), expected,
            value.c_str());
    exit(2);
}

// A register byte as the kernel prints it: "0x%02x".
std::string byte_text(const std::string& name, const std::string& text) {
    auto v = parse_size(text);
    if (!v || *v > 0xFF) option_error(name, text, "a byte 0-0xff");
    char out[8];
    snprintf(out, sizeof(out), "0x%02x", static_cast<unsigned>(*v));
    return out;
}

std::string file_bytes(const std::string& name, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) option_error(name, path, "a readable file");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void place(const char* node, const std::optional<std::string>& text) {
    std::string path = host_path(node);
    if (!text) {
        std::filesystem::remove(path);
        return;
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

void wear_setup(const WearConfig& config) {
    place(LIFE_TIME, config.life_time);
    place(PRE_EOL, config.pre_eol);
}

bool wear_option(const std::string& name, const char* value, WearConfig& config) {
    std::string v = value;
    if (name == "--life-time") {
        if (v == "none") {
            config.life_time.reset();
            return true;
        }
        auto comma = v.find(',');
        if (comma == std::string::npos) option_error(name, v, "A,B (two bytes) or none");
        config.life_time =
            byte_text(name, v.substr(0, comma)) + " " + byte_text(name, v.substr(comma + 1)) + "\n";
    } else if (name == "--life-time-file") {
        config.life_time = file_bytes(name, v);
    } else if (name == "--pre-eol") {
        if (v == "none")
            config.pre_eol.reset();
        else
            config.pre_eol = byte_text(name, v) + "\n";
    } else if (name == "--pre-eol-file") {
        config.pre_eol = file_bytes(name, v);
    } else {
        return false;
    }
    return true;
}

const char* wear_usage() {
    return R"(The standard wear estimate (the kernel's life_time and pre_eol_info nodes):
  --life-time A,B | none  the life time estimates of type A and B, bytes 0-0xff
                       (default 0x02,0x01: 10%-20% and 0%-10% used); none: no node,
                       as on an SD card or an older kernel
  --life-time-file FILE  the life_time node holds the bytes of FILE (garbage, a
                       cut line, NUL bytes)
  --pre-eol N | none   the pre-EOL info byte (default 0x01, normal); none: no node
  --pre-eol-file FILE  the pre_eol_info node holds the bytes of FILE
)";
}

}  // namespace sim
