// eMMC model of the simulated phone: the CID node, the block device that takes
// MMC_IOC_CMD, and a chip per maker that answers that maker's health commands.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace sim {

// Firmware that sends the health procedure down its other path.
enum class MmcFallback {
    none,
    both,     // Hynix: both totals of the health page zero; Micron: wear page unsupported
    read,     // Hynix: only the read total zero
    written,  // Hynix: only the written total zero
};

struct MmcConfig {
    int mid = 0x15;                  // manufacturer id; selects the chip model
    std::optional<std::string> cid;  // text of the CID node; unset: a CID of the chip
    bool cid_node = true;            // false: the kernel publishes no CID node
    int reject_at = 0;               // the nth MMC command (1-based) fails; 0: none
    int reject_errno = EIO;
    // androidboot.serialno in /proc/bootconfig, and the text of /proc/cmdline; unset: none
    std::optional<std::string> serial, cmdline;
    MmcFallback fallback = MmcFallback::none;
    // Response block of the nth command (a read): these bytes, zero-padded to 512.
    std::map<int, std::string> responses;
    std::string trace_file;  // emmc-sim: save the trace here; "-": standard error
};

// One MMC_IOC_CMD as the simulated kernel received it.
struct MmcCommand {
    uint32_t opcode = 0, arg = 0, flags = 0;
    int write_flag = 0, is_acmd = 0;
    uint32_t blksz = 0, blocks = 0;
    bool data = false;    // a data pointer was given
    std::string written;  // the block a write sent
    int result = 0;       // 0, or the errno the ioctl failed with
};

void mmc_setup(const MmcConfig& config);
int mmc_ioctl(int fd, unsigned long request, void* arg);

const std::vector<MmcCommand>& mmc_trace();
bool mmc_rejected();                                    // whether --mmc-reject failed its command
std::string mmc_trace_line(const MmcCommand& command);  // without a newline
std::string mmc_trace_text();                           // numbered, one line per command

// A plausible CID of a part by this maker: 32 lower-case hex digits and a newline.
std::string mmc_default_cid(int mid);
// The same with a random serial number of its own, mixed with `place` (a sandbox's path): what a
// new sandbox's chip gets, so that two simulated phones never share a CID, even one made again
// in the same folder.
std::string mmc_new_cid(int mid, const std::string& place);
// The maker's name, "" when there is no chip model for the id.
const char* mmc_maker_name(int mid);

// emmc-sim's options of the eMMC.
void mmc_options(CLI::App& app, MmcConfig& config);
// After the run: each --mmc-reject or --mmc-response that never took effect, as a sentence.
std::vector<std::string> mmc_unfired(const MmcConfig& config);
// Saves the trace to `trace` (opened before the run for config.trace_file; nullptr: none) and
// closes it, or prints it when the file is "-"; returns a line for the summary. A trace that
// cannot be written sets `error`.
std::string mmc_finish(const MmcConfig& config, FILE* trace, std::string& error);

}  // namespace sim
