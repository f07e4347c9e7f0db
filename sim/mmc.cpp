// The simulated eMMC: CID node, the MMC ioctl with the kernel's checks of the
// command record, the chip model of the configured maker, and the command trace.
#include "mmc.h"

#include <sys/ioctl.h>
#include <linux/mmc/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "mmc_chip.h"
#include "phone.h"

namespace sim {

namespace {

constexpr const char* MMC_DEVICE = "/dev/block/mmcblk0";
constexpr const char* CID_NODE = "/proc/kest_mmc_cid";
constexpr uint32_t CMD_TYPE_MASK = 3u << 5;
constexpr uint32_t CMD_ADTC = 1u << 5;

struct Maker {
    const char* name;
    int mid;
    std::unique_ptr<MmcChip> (*make)(const MmcConfig&);
};

// Names accepted by --emmc; the last two have no health procedure in the program.
constexpr Maker makers[] = {
    {"samsung", 0x15, make_samsung_chip}, {"hynix", 0x90, make_hynix_chip},
    {"e-rockic", 0xFE, make_hynix_chip},  {"kingston", 0x70, make_kingston_chip},
    {"foresee", 0x88, make_foresee_chip}, {"foresee-d6", 0xD6, make_foresee_chip},
    {"micron", 0x13, make_micron_chip},   {"ymtc", 0x9B, make_ymtc_chip},
    {"sandisk", 0x45, nullptr},           {"toshiba", 0x11, nullptr},
};

const Maker* maker_of(int mid) {
    for (const Maker& m : makers) {
        if (m.mid == mid) return &m;
    }
    return nullptr;
}

// A part of an unknown maker answers no vendor command.
class Silent : public MmcChip {
public:
    int command(uint32_t, uint32_t, const MmcBlock*, MmcBlock*) override { return ETIMEDOUT; }
};

struct MmcState {
    std::unique_ptr<MmcChip> chip;
    std::vector<MmcCommand> trace;
};

MmcState& mmc() {
    static MmcState s;
    return s;
}

bool is_data_opcode(uint32_t opcode) {
    return opcode == 8 || opcode == 17 || opcode == 24 || opcode == 56;
}

// What the kernel and the host controller would refuse before the chip sees it.
int check_record(const mmc_ioc_cmd& c) {
    if (c.is_acmd != 0) return EINVAL;
    bool adtc = (c.flags & CMD_TYPE_MASK) == CMD_ADTC;
    bool carries = c.blksz != 0 || c.blocks != 0 || c.data_ptr != 0;
    if (adtc != is_data_opcode(c.opcode)) return EINVAL;
    if (!adtc) return carries ? EINVAL : 0;
    if (c.blksz != 512 || c.blocks != 1 || c.data_ptr == 0) return EINVAL;
    // The data direction comes from the write flag; it must be the command's own.
    bool write = c.opcode == 24 || (c.opcode == 56 && (c.arg & 1) == 0);
    if ((c.write_flag != 0) != write) return EINVAL;
    return 0;
}

const char* errno_name(int err) {
    switch (err) {
        case 0:
            return "0";
        case EIO:
            return "EIO";
        case EINVAL:
            return "EINVAL";
        case ETIMEDOUT:
            return "ETIMEDOUT";
        case EILSEQ:
            return "EILSEQ";
        case EFAULT:
            return "EFAULT";
        default:
            return nullptr;
    }
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

[[noreturn]] void option_error(const std::string& msg) {
    fprintf(stderr, "emmc-sim: %s\n", msg.c_str());
    exit(2);
}

long parse_long(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0)
        option_error("not a number for " + what + ": " + text);
    return v;
}

}  // namespace

std::string mmc_default_cid(int mid) {
    // mid, OEM id, product name "SIMMC1", revision, serial number, date, CRC.
    char text[40];
    snprintf(text, sizeof(text), "%02x0100%s101a2b3c4dc5%02x\n", mid & 0xFF, "53494d4d4331",
             (mid * 7 + 1) & 0xFF);
    return text;
}

const char* mmc_maker_name(int mid) {
    const Maker* m = maker_of(mid);
    return m != nullptr && m->make != nullptr ? m->name : "";
}

void mmc_setup(const MmcConfig& config) {
    namespace fs = std::filesystem;
    MmcState& s = mmc();
    s.trace.clear();
    const Maker* m = maker_of(config.mid);
    s.chip = m != nullptr && m->make != nullptr ? m->make(config) : std::make_unique<Silent>();

    std::string device = host_path(MMC_DEVICE);
    fs::create_directories(fs::path(device).parent_path());
    std::ofstream(device, std::ios::binary | std::ios::app).close();

    std::string cid = host_path(CID_NODE);
    fs::create_directories(fs::path(cid).parent_path());
    if (!config.cid_node) {
        fs::remove(cid);
        return;
    }
    std::ofstream out(cid, std::ios::binary | std::ios::trunc);
    out << config.cid.value_or(mmc_default_cid(config.mid));
    if (!out) throw std::runtime_error("cannot write " + cid);
}

int mmc_ioctl(int, unsigned long request, void* arg) {
    if (request != MMC_IOC_CMD) {
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const auto& c = *static_cast<const mmc_ioc_cmd*>(arg);
    MmcState& s = mmc();
    const MmcConfig& cfg = config().mmc;
    MmcCommand rec;
    rec.opcode = c.opcode;
    rec.arg = c.arg;
    rec.flags = c.flags;
    rec.write_flag = c.write_flag;
    rec.is_acmd = c.is_acmd;
    rec.blksz = c.blksz;
    rec.blocks = c.blocks;
    rec.data = c.data_ptr != 0;
    int index = static_cast<int>(s.trace.size()) + 1;

    int err = check_record(c);
    auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c.data_ptr));
    bool write = err == 0 && c.write_flag != 0 && rec.data;
    MmcBlock block{};
    if (write) {
        memcpy(block.data(), data, block.size());
        rec.written.assign(reinterpret_cast<const char*>(block.data()), block.size());
    }
    if (err == 0 && cfg.reject_at == index) err = cfg.reject_errno;
    if (err == 0) {
        MmcBlock answer{};
        err = s.chip->command(c.opcode, c.arg, write ? &block : nullptr, &answer);
        if (err == 0 && rec.data && !write) {
            auto it = cfg.responses.find(index);
            if (it != cfg.responses.end()) {
                answer.fill(0);
                memcpy(answer.data(), it->second.data(),
                       std::min(it->second.size(), answer.size()));
            }
            memcpy(data, answer.data(), answer.size());
        }
    }
    rec.result = err;
    s.trace.push_back(rec);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

const std::vector<MmcCommand>& mmc_trace() {
    return mmc().trace;
}

std::string mmc_trace_line(const MmcCommand& c) {
    char head[160];
    snprintf(head, sizeof(head), "CMD%u arg=0x%08x flags=0x%x write=%d blksz=%u blocks=%u",
             c.opcode, c.arg, c.flags, c.write_flag, c.blksz, c.blocks);
    std::string line = head;
    if (c.is_acmd != 0) line += " acmd";
    if (!c.written.empty()) {
        // Trailing zero bytes are summarised; the rest is the block as sent.
        size_t used = c.written.find_last_not_of('\0');
        used = used == std::string::npos ? 0 : used + 1;
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
        // "literal" + std::string.
        line += " data=";
        line += hex(c.written.substr(0, used));
        if (used < c.written.size()) {
            line += '+';
            line += std::to_string(c.written.size() - used);
            line += "*00";
        }
    }
    const char* name = errno_name(c.result);
    line += " -> ";
    if (name != nullptr) {
        line += name;
    } else {
        line += "errno ";
        line += std::to_string(c.result);
    }
    return line;
}

std::string mmc_trace_text() {
    std::string text;
    int n = 0;
    for (const MmcCommand& c : mmc().trace) {
        text += std::to_string(++n) + " " + mmc_trace_line(c) + "\n";
    }
    return text;
}

bool mmc_option(const std::string& name, const char* value, MmcConfig& config) {
    std::string v = value;
    if (name == "--emmc") {
        for (const Maker& m : makers) {
            if (v == m.name) {
                config.mid = m.mid;
                return true;
            }
        }
        long id = parse_long(v, name);
        if (id < 0 || id > 0xFF) option_error("not a manufacturer id: " + v);
        config.mid = static_cast<int>(id);
    } else if (name == "--cid") {
        config.cid = v;
    } else if (name == "--cid-node") {
        if (v == "absent")
            config.cid_node = false;
        else if (v == "present")
            config.cid_node = true;
        else
            option_error("--cid-node takes absent or present: " + v);
    } else if (name == "--mmc-reject") {
        std::string n = v;
        auto colon = v.find(':');
        if (colon != std::string::npos) {
            n = v.substr(0, colon);
            std::string e = v.substr(colon + 1);
            if (e == "EIO")
                config.reject_errno = EIO;
            else if (e == "ETIMEDOUT")
                config.reject_errno = ETIMEDOUT;
            else if (e == "EILSEQ")
                config.reject_errno = EILSEQ;
            else
                config.reject_errno = static_cast<int>(parse_long(e, name));
            if (config.reject_errno <= 0) option_error("not an error number: " + e);
        }
        config.reject_at = static_cast<int>(parse_long(n, name));
        if (config.reject_at < 1) option_error("--mmc-reject counts from 1: " + v);
    } else if (name == "--mmc-fallback") {
        if (v == "yes" || v == "both")
            config.fallback = MmcFallback::both;
        else if (v == "read")
            config.fallback = MmcFallback::read;
        else if (v == "written")
            config.fallback = MmcFallback::written;
        else if (v == "no")
            config.fallback = MmcFallback::none;
        else
            option_error("--mmc-fallback takes yes, read, written or no: " + v);
    } else if (name == "--mmc-response") {
        auto eq = v.find('=');
        if (eq == std::string::npos) option_error("--mmc-response takes N=FILE: " + v);
        int n = static_cast<int>(parse_long(v.substr(0, eq), name));
        std::string file = v.substr(eq + 1);
        std::ifstream in(file, std::ios::binary);
        if (!in) option_error("cannot read " + file);
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str().size() > 512) option_error(file + " is longer than a block (512 bytes)");
        if (n < 1) option_error("--mmc-response counts from 1: " + v);
        config.responses[n] = ss.str();
    } else if (name == "--mmc-trace") {
        config.trace_file = v;
    } else {
        return false;
    }
    return true;
}

const char* mmc_usage() {
    return R"(The eMMC (default: a Samsung part):
  --emmc MAKER         the maker of the eMMC: samsung, hynix, e-rockic, kingston,
                       foresee (0x88), foresee-d6, micron, ymtc, sandisk or toshiba
                       (no health procedure), or a manufacturer id such as 0x9b
  --cid TEXT           the text of /proc/kest_mmc_cid (default: a CID of the maker)
  --cid-node absent    the kernel publishes no CID node
  --mmc-reject N[:ERR] the Nth MMC command fails with ERR (EIO, ETIMEDOUT, EILSEQ
                       or a number; default EIO)
  --mmc-fallback KIND  firmware that takes the maker's other path: yes (Hynix: both
                       totals zero; Micron: wear page unsupported), read or written
                       (Hynix: only that total zero), no
  --mmc-response N=FILE  the block read by the Nth MMC command is FILE (up to 512
                       bytes, zero-padded)
  --mmc-trace FILE     save every MMC command (opcode, argument, flags, write flag,
                       block size and count, bytes written, result); - prints it on
                       standard error
)";
}

std::string mmc_finish(const MmcConfig& config) {
    std::string text = mmc_trace_text();
    if (config.trace_file == "-") {
        fprintf(stderr, "MMC commands:\n%s", text.empty() ? "(none)\n" : text.c_str());
    } else if (!config.trace_file.empty()) {
        std::ofstream out(config.trace_file, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) fprintf(stderr, "emmc-sim: cannot write %s\n", config.trace_file.c_str());
    }
    int failed = 0;
    for (const MmcCommand& c : mmc().trace) failed += c.result != 0;
    const char* name = mmc_maker_name(config.mid);
    char line[160];
    snprintf(line, sizeof(line), "eMMC: manufacturer 0x%02x%s%s%s; %zu MMC commands, %d failed.",
             config.mid, *name != '\0' ? " (" : "", name, *name != '\0' ? ")" : "",
             mmc().trace.size(), failed);
    return line;
}

}  // namespace sim
