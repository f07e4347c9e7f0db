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
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "mmc_chip.h"
#include "options.h"
#include "phone.h"

namespace sim {

namespace {

// The device and CID node paths as the program sees them; host_path maps them into the sandbox.
constexpr const char* MMC_DEVICE = "/dev/block/mmcblk0";
constexpr const char* CID_NODE = "/proc/kest_mmc_cid";
// The command-type field in bits 5 and 6 of the record's flags; the value 1 << 5 in it marks a
// data-transfer command.
constexpr uint32_t CMD_TYPE_MASK = 3u << 5;
constexpr uint32_t CMD_ADTC = 1u << 5;

// An entry of --emmc: its name, manufacturer id and chip factory. A null factory means a known
// name with no chip model, which mmc_setup answers with Silent.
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
    // Every vendor command times out, and the answer block stays untouched.
    int command(uint32_t, uint32_t, const MmcBlock*, MmcBlock*) override { return ETIMEDOUT; }
};

// One per process, reset by mmc_setup. trace gets one entry for each MMC_IOC_CMD call with a
// non-null argument, including refused ones.
struct MmcState {
    std::unique_ptr<MmcChip> chip;
    std::vector<MmcCommand> trace;
    bool rejected = false;    // the --mmc-reject command was failed
    std::set<int> responded;  // commands that read a --mmc-response block
};

MmcState& mmc() {
    static MmcState s;
    return s;
}

// In the eMMC standard these are SEND_EXT_CSD (8), single-block read (17), single-block write (24)
// and the general command (56), the only opcodes that may carry a block here.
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

// Names the results the trace is expected to show; for any other result it gives null, and the
// trace line prints the plain number.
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

// Lowercase hex, two digits per byte, high nibble first.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

// The string is 33 characters including the newline. The manufacturer id fills the first two hex
// digits, and the last two are (mid*7+1) & 0xFF, e.g. 0x94 for mid 0x15.
std::string mmc_default_cid(int mid) {
    // mid, OEM id, product name "SIMMC1", revision, serial number, date, CRC.
    char text[40];
    snprintf(text, sizeof(text), "%02x0100%s101a2b3c4dc5%02x\n", mid & 0xFF, "53494d4d4331",
             (mid * 7 + 1) & 0xFF);
    return text;
}

std::string mmc_new_cid(int mid, const std::string& place) {
    std::string cid = mmc_default_cid(mid);
    // A phone made again in the same folder (./demo.sh --new) is another chip: the host's random
    // source decides, the folder's path (FNV-1a) only keeps two folders apart should it repeat.
    uint32_t serial = 2166136261u;
    // The folder's path is hashed byte by byte, then mixed with one random draw, so each call
    // gives a different serial number.
    for (unsigned char c : place) serial = (serial ^ c) * 16777619u;
    serial ^= static_cast<uint32_t>(std::random_device{}());
    char psn[9];
    snprintf(psn, sizeof(psn), "%08x", static_cast<unsigned>(serial));
    // Characters 20 to 27 lie inside the fixed "101a2b3c4dc5" run, so the manufacturer id and the
    // final two check digits stay as mmc_default_cid made them.
    return cid.replace(20, 8, psn);  // the product serial number's place
}

// Only makers with a chip model get a name; sandisk, toshiba and unlisted ids give "", so messages
// show the bare id.
const char* mmc_maker_name(int mid) {
    const Maker* m = maker_of(mid);
    return m != nullptr && m->make != nullptr ? m->name : "";
}

// Must run before the program's first MMC call. It resets the trace and the fault flags, builds
// the chip for the configured maker, and writes the boot texts and the CID node.
void mmc_setup(const MmcConfig& config) {
    namespace fs = std::filesystem;
    MmcState& s = mmc();
    s.trace.clear();
    s.rejected = false;
    s.responded.clear();
    const Maker* m = maker_of(config.mid);
    s.chip = m != nullptr && m->make != nullptr ? m->make(config) : std::make_unique<Silent>();

    std::string device = host_path(MMC_DEVICE);
    fs::create_directories(fs::path(device).parent_path());
    // Append mode creates the device file if it is missing and leaves any existing contents as
    // they are.
    std::ofstream(device, std::ios::binary | std::ios::app).close();

    // The boot's texts, where the program finds the phone's serial number.
    fs::remove(host_path("/proc/bootconfig"));
    fs::remove(host_path("/proc/cmdline"));
    if (config.serial) {
        std::ofstream(host_path("/proc/bootconfig"), std::ios::binary)
            << "androidboot.serialno = \"" << *config.serial << "\"\n";
    }
    if (config.cmdline)
        std::ofstream(host_path("/proc/cmdline"), std::ios::binary) << *config.cmdline;

    std::string cid = host_path(CID_NODE);
    fs::create_directories(fs::path(cid).parent_path());
    // An absent node is removed and nothing more is written.
    if (!config.cid_node) {
        fs::remove(cid);
        return;
    }
    std::ofstream out(cid, std::ios::binary | std::ios::trunc);
    // A CID given as empty text (an empty --cid-file) makes an empty node; only an unset CID gets
    // the maker's default.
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
    // The argument is read as a full mmc_ioc_cmd, copied field by field into the trace record.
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
    // The 1-based position this command takes in the trace, the same numbering that --mmc-reject
    // and --mmc-response use.
    int index = static_cast<int>(s.trace.size()) + 1;

    int err = check_record(c);
    // data_ptr is a 64-bit field holding the caller's buffer address; it is used only if the
    // record passed check_record.
    auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c.data_ptr));
    bool write = err == 0 && c.write_flag != 0 && rec.data;
    MmcBlock block{};
    // A written block is copied before any rejection, so the trace shows its bytes even when the
    // command is then rejected or fails at the chip.
    if (write) {
        memcpy(block.data(), data, block.size());
        rec.written.assign(reinterpret_cast<const char*>(block.data()), block.size());
    }
    // Rejection applies only to a record that passed the checks. If command N was refused by
    // check_record, rejected stays false and mmc_unfired says so.
    if (err == 0 && cfg.reject_at == index) {
        err = cfg.reject_errno;
        s.rejected = true;
    }
    if (err == 0) {
        MmcBlock answer{};
        err = s.chip->command(c.opcode, c.arg, write ? &block : nullptr, &answer);
        // For a read that the chip answered, a configured response replaces the chip's answer. A
        // 100-byte file gives those 100 bytes followed by 412 zeros.
        if (err == 0 && rec.data && !write) {
            auto it = cfg.responses.find(index);
            if (it != cfg.responses.end()) {
                s.responded.insert(index);
                answer.fill(0);
                memcpy(answer.data(), it->second.data(),
                       std::min(it->second.size(), answer.size()));
            }
            // All 512 bytes go back to the caller's buffer, whether or not a response replaced
            // them.
            memcpy(data, answer.data(), answer.size());
        }
    }
    // Every traced command keeps its result, 0 or the errno the caller got back.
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

bool mmc_rejected() {
    return mmc().rejected;
}

// Formats one command, e.g. "CMD17 arg=0x00000000 flags=0x35 write=0 blksz=512 blocks=1 -> 0",
// adding the written bytes and "acmd" when present.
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

// Numbered from 1, so the numbers match N in --mmc-reject and --mmc-response.
std::string mmc_trace_text() {
    std::string text;
    int n = 0;
    for (const MmcCommand& c : mmc().trace) {
        text += std::to_string(++n) + " " + mmc_trace_line(c) + "\n";
    }
    return text;
}

void mmc_options(CLI::App& app, MmcConfig& config) {
    const char* group = "The eMMC (default: a Samsung part)";
    add_value(app, "--emmc", "MAKER",
              "the maker of the eMMC: samsung, hynix, e-rockic,\n"
              "kingston, foresee (0x88), foresee-d6, micron, ymtc,\n"
              "sandisk or toshiba (no health procedure), or a\n"
              "manufacturer id such as 0x9b",
              [&config](const std::string& v) {
                  // Names are tried before numbers. Text containing K, M or G, such as "1K", is
                  // refused, so a suffixed size is never taken as an id.
                  for (const Maker& m : makers) {
                      if (v == m.name) {
                          config.mid = m.mid;
                          return;
                      }
                  }
                  auto id = parse_number(v);
                  if (!id || *id > 0xFF || v.find_first_of("KkMmGg") != std::string::npos) {
                      usage_error("--emmc", "unknown maker '" + v +
                                                "' (one of the names in the help, or an id "
                                                "0-0xff)");
                  }
                  config.mid = static_cast<int>(*id);
              })
        ->group(group);
    add_value(app, "--cid", "TEXT", "the text of /proc/kest_mmc_cid (default: a CID of\nthe maker)",
              [&config](const std::string& v) { config.cid = v; })
        ->group(group);
    add_value(app, "--cid-file", "FILE",
              "the text of /proc/kest_mmc_cid from FILE (any bytes;\nan empty file: an empty node)",
              [&config](const std::string& v) { config.cid = file_value("--cid-file", v); })
        ->group(group);
    add_value(
        app, "--serial", "TEXT",
        "the phone's serial number, as androidboot.serialno in\n/proc/bootconfig (default: none)",
        [&config](const std::string& v) { config.serial = v; })
        ->group(group);
    add_value(app, "--cmdline", "TEXT", "the text of /proc/cmdline (default: no such node)",
              [&config](const std::string& v) { config.cmdline = v; })
        ->group(group);
    add_value(app, "--cid-node", "absent|present",
              "absent: the kernel publishes no CID node (default\npresent)",
              [&config](const std::string& v) {
                  if (v != "absent" && v != "present") {
                      usage_error("--cid-node", "'" + v + "' is not absent or present");
                  }
                  config.cid_node = v == "present";
              })
        ->group(group);
    add_value(app, "--mmc-reject", "N[:ERR]",
              "the Nth MMC command (counting from 1) fails with ERR\n"
              "(EIO, ETIMEDOUT, EILSEQ or a number; default EIO)",
              [&config](const std::string& v) {
                  // "3:ETIMEDOUT" fails the third command with ETIMEDOUT, and a plain "5" fails
                  // the fifth with EIO. Error 0 is refused separately because number_value accepts
                  // it.
                  std::string n = v;
                  int err = EIO;
                  auto colon = v.find(':');
                  if (colon != std::string::npos) {
                      n = v.substr(0, colon);
                      std::string e = v.substr(colon + 1);
                      if (e == "EIO")
                          err = EIO;
                      else if (e == "ETIMEDOUT")
                          err = ETIMEDOUT;
                      else if (e == "EILSEQ")
                          err = EILSEQ;
                      else
                          err = static_cast<int>(
                              number_value("--mmc-reject", e, 4095,
                                           "an error (EIO, ETIMEDOUT, EILSEQ or a number 1-4095)"));
                      if (err == 0) {
                          usage_error("--mmc-reject",
                                      "'0' is not an error (EIO, ETIMEDOUT, EILSEQ or a number "
                                      "1-4095)");
                      }
                  }
                  auto at = parse_number(n);
                  // The command number is capped at 1000000, so it fits the int it is stored in.
                  if (!at || *at == 0 || *at > 1000000) {
                      usage_error("--mmc-reject", "'" + n +
                                                      "' is not a command number (N counts MMC "
                                                      "commands from 1)");
                  }
                  config.reject_at = static_cast<int>(*at);
                  config.reject_errno = err;
              })
        ->group(group);
    add_value(app, "--mmc-fallback", "KIND",
              "firmware that takes the maker's other path: yes\n"
              "(Hynix: both totals zero; Micron: wear page\n"
              "unsupported), read or written (Hynix: only that\n"
              "total zero), no",
              [&config](const std::string& v) {
                  // "both" is accepted as another spelling of yes.
                  if (v == "yes" || v == "both")
                      config.fallback = MmcFallback::both;
                  else if (v == "read")
                      config.fallback = MmcFallback::read;
                  else if (v == "written")
                      config.fallback = MmcFallback::written;
                  else if (v == "no")
                      config.fallback = MmcFallback::none;
                  else
                      usage_error("--mmc-fallback", "'" + v + "' is not yes, read, written or no");
              })
        ->group(group);
    add_value(app, "--mmc-response", "N=FILE",
              "the block read by the Nth MMC command (counting\n"
              "from 1) is FILE (up to 512 bytes, zero-padded)",
              [&config](const std::string& v) {
                  // The text is split at the first '=', so the file name may itself contain '='. A
                  // later option for the same N replaces the earlier one.
                  auto eq = v.find('=');
                  if (eq == std::string::npos) {
                      usage_error("--mmc-response", "'" + v + "' is not N=FILE");
                  }
                  auto n = parse_number(v.substr(0, eq));
                  if (!n || *n == 0 || *n > 1000000) {
                      usage_error("--mmc-response", "'" + v.substr(0, eq) +
                                                        "' is not a command number (N counts MMC "
                                                        "commands from 1)");
                  }
                  std::string file = v.substr(eq + 1);
                  std::string block = file_value("--mmc-response", file);
                  if (block.size() > 512) {
                      usage_error("--mmc-response",
                                  "'" + file + "' is longer than a block (512 bytes)");
                  }
                  config.responses[static_cast<int>(*n)] = block;
              })
        ->group(group);
    add_value(app, "--mmc-trace", "FILE",
              "save every MMC command (opcode, argument, flags,\n"
              "write flag, block size and count, bytes written,\n"
              "result); - prints it on standard error",
              [&config](const std::string& v) { config.trace_file = v; })
        ->group(group);
}

// Names each command-level fault that had no effect, saying whether the run sent too few commands
// or whether the command was there but did not qualify.
std::vector<std::string> mmc_unfired(const MmcConfig& config) {
    std::vector<std::string> out;
    const MmcState& s = mmc();
    auto sent = [&s] {
        size_t n = s.trace.size();
        return n == 0 ? std::string("the run sent no MMC command")
                      : "the run sent only " + std::to_string(n) + " MMC command" +
                            (n == 1 ? "" : "s");
    };
    // The rejection counts as fired only if it actually failed a command. A command that
    // check_record refused never reached the rejection.
    if (config.reject_at != 0 && !s.rejected) {
        std::string why = static_cast<size_t>(config.reject_at) > s.trace.size()
                              ? sent()
                              : "command " + std::to_string(config.reject_at) +
                                    " was refused before it reached the chip";
        out.push_back("--mmc-reject " + std::to_string(config.reject_at) + " never fired (" + why +
                      ")");
    }
    for (const auto& [n, bytes] : config.responses) {
        // A response fired only when the chip succeeded on a data read at that index; writes,
        // commands without data, and failed commands all come out as "read no block".
        if (s.responded.count(n) != 0) continue;
        std::string why = static_cast<size_t>(n) > s.trace.size()
                              ? sent()
                              : "command " + std::to_string(n) + " read no block";
        out.push_back("--mmc-response " + std::to_string(n) + "=... never fired (" + why + ")");
    }
    return out;
}

// With "-" the trace goes to standard error and the stream is left alone; otherwise the trace is
// written and the stream closed, and error is set on failure. Returns a line such as "eMMC:
// manufacturer 0x15 (samsung); 12 MMC commands, 1 failed."
std::string mmc_finish(const MmcConfig& config, FILE* trace, std::string& error) {
    std::string text = mmc_trace_text();
    if (config.trace_file == "-") {
        fprintf(stderr, "MMC commands:\n%s", text.empty() ? "(none)\n" : text.c_str());
    } else if (trace != nullptr) {
        bool ok = fwrite(text.data(), 1, text.size(), trace) == text.size() && fflush(trace) == 0;
        // errno is taken right after writing; a close error replaces it only when the write itself
        // had succeeded.
        int err = errno;
        if (fclose(trace) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) error = "cannot write " + config.trace_file + ": " + strerror(err);
    }
    int failed = 0;
    // Any non-zero result counts as failed: records refused by the checks, injected rejections and
    // chip errors alike.
    for (const MmcCommand& c : mmc().trace) failed += c.result != 0;
    const char* name = mmc_maker_name(config.mid);
    char line[160];
    snprintf(line, sizeof(line), "eMMC: manufacturer 0x%02x%s%s%s; %zu MMC commands, %d failed.",
             config.mid, *name != '\0' ? " (" : "", name, *name != '\0' ? ")" : "",
             mmc().trace.size(), failed);
    return line;
}

}  // namespace sim
