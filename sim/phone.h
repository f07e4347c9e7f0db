// The simulated phone: a sandbox directory that holds the phone's fixed paths,
// device models behind them and faults injected into the OS seam on request.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block.h"
#include "fb.h"
#include "mmc.h"
#include "wear.h"

namespace sim {

// What a path of the phone is; decides how the seam treats calls on it.
enum class Node { any, other, proinfo, userdata, mounts, kestfs, pmic, fb, mmc, cid };
const char* node_name(Node node);
std::optional<Node> node_from_name(std::string_view name);

enum class Op {
    open,
    close,
    read,
    write,
    seek,
    fsync,
    fadvise,
    ioctl,
    mmap,
    access,
    fchmod,
    sync,
    fopen,
    fdopen,
    clock
};
const char* op_name(Op op);
std::optional<Op> op_from_name(std::string_view name);

enum class Effect { fail, short_io, corrupt };

// One injected fault. It matches a call of its op on its node; for reads and
// writes the call's byte range must cover `offset`, for a seek its target must
// equal it, for fsync the last write on that descriptor must cover it.
struct Fault {
    Op op = Op::open;
    Node node = Node::any;
    int64_t offset = -1;        // -1: any position
    unsigned long request = 0;  // ioctl request to match; 0: any
    int nth = 0;                // only the nth matching call (1-based); 0: every one
    int err = EIO;
    Effect effect = Effect::fail;
    int value = -1;   // corrupt: the byte returned instead; -1: the stored byte inverted
    int seen = 0;     // matching calls so far
    int applied = 0;  // calls it acted on (another fault may have taken a matching call)
    int ignored = 0;  // of those, calls whose result the program does not look at
    const char* ignored_what = nullptr;  // what such a call was, for the report
    std::string option;  // as given to emmc-sim, for the report of a fault that never fired

    // Whether the fault has made a call fail (or come back short or corrupted).
    bool fired() const { return applied > 0; }
};

enum class Mounts { mounted, unmounted, readonly, missing, text };

struct Config {
    std::string root;                       // sandbox directory (created if missing)
    std::optional<int> request;             // pe_flag byte; unset: keep an existing one (new: 3)
    std::optional<uint64_t> userdata_size;  // unset: keep an existing image (new: 64 MiB)
    Mounts mounts = Mounts::mounted;
    std::string mounts_text;  // for Mounts::text
    bool pmic = true;
    std::vector<Fault> faults;
    long fail_call = 0;  // make the nth seam call of the run fail with EIO; 0: none
    long kill_call = 0;  // SIGKILL the process at the nth seam call, before it runs; 0: none
    long cut_call = 0;   // a power cut there instead: the unsynced writes are lost; 0: none
    std::optional<uint64_t> cut_seed;  // keep a random part of the unsynced pages at the cut
    BlockConfig block;
    FakePart part;
    FbConfig fb;
    MmcConfig mmc;
    WearConfig wear;
};

// One seam call as the device code made it.
struct Call {
    Op op;
    Node node;
    long long arg;     // offset, request or length, by op
    long long result;  // the value returned (for mmap: 0 or -1)
};

inline constexpr uint64_t DEFAULT_USERDATA_SIZE = 64ull << 20;
inline constexpr uint64_t PROINFO_SIZE = 4ull << 20;
inline constexpr uint64_t PE_FLAG_OFFSET = 2883733;

// Builds (or reuses) the sandbox and arms the faults; resets the call record.
void setup(const Config& config);

// What a sandbox keeps of its phone from one run to the next, besides the images (the request
// byte, userdata's contents, the log): written to DIR/phone.json by keep_phone().
struct KeptPhone {
    std::optional<uint64_t> userdata_size;  // the userdata image's size, when there is one
    std::optional<int> mid;                 // the eMMC's manufacturer id
    std::optional<std::string> cid;         // the CID text given with --cid; unset: the maker's
    std::optional<bool> cid_node;
    std::optional<std::string> serial, cmdline;  // as given with --serial and --cmdline
    std::optional<Mounts> mounts;
    // The fake part, when the sandbox describes its phone (0 / len 0: a good part).
    std::optional<uint64_t> wrap_at;
    std::optional<FakePart::Alias> alias;
};
inline constexpr const char* KEPT_PHONE_FILE = "phone.json";
// Reads what the sandbox at `root` keeps (all unset for a new sandbox); throws
// std::runtime_error when the description is unreadable.
KeptPhone kept_phone(const std::string& root);
// Records the phone of the current setup in its sandbox; throws when that cannot be written.
void keep_phone();
const char* mounts_name(Mounts mounts);
const Config& config();
const std::vector<Call>& calls();

// Where a path of the phone lives in the sandbox.
std::string host_path(std::string_view phone_path);
Node classify(std::string_view phone_path);

// A number as emmc-sim takes it: decimal, or 0x hexadecimal (a leading 0 before a digit is
// refused, never octal); nothing when the text is not such a number.
std::optional<uint64_t> parse_number(const std::string& text);
// The same with an optional K, M or G suffix, for sizes.
std::optional<uint64_t> parse_size(const std::string& text);

// Inspection after a run.
int read_request();                      // pe_flag byte, -1 if unreadable
std::vector<std::string> pmic_writes();  // each write to the PMIC node, as written
std::string read_file(const std::string& host);
// "all 0xA5", or where the image first differs from its first byte.
std::string describe_userdata();
std::string summary(int request_before);

}  // namespace sim
