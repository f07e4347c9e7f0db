// The sandbox: the phone's fixed paths as files under one directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "phone.h"
#include "state.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

// Paths as the phone program names them; classify matches each one exactly, and host_path maps any
// of them to a file under the sandbox root.
constexpr const char* PROINFO = "/dev/block/by-name/proinfo";
constexpr const char* USERDATA = "/dev/block/platform/bootdevice/by-name/userdata";
constexpr const char* MOUNTS = "/proc/mounts";
constexpr const char* PMIC = "/sys/devices/platform/mt-pmic/pmic_access";
constexpr const char* FB = "/dev/graphics/fb0";
constexpr const char* MMC = "/dev/block/mmcblk0";
constexpr const char* CID = "/proc/kest_mmc_cid";

// Mount lines shared by the mounted, readonly and unmounted tables, to which setup appends the
// kestfs line or not. No device field here ends in /by-name/userdata, so userdata_busy never
// counts these lines.
constexpr const char* MOUNTS_HEAD =
    "rootfs / rootfs ro,seclabel,size=1869808k,nr_inodes=467452 0 0\n"
    "tmpfs /dev tmpfs rw,seclabel,nosuid,relatime,size=1918292k,nr_inodes=479573,mode=755 0 0\n"
    "proc /proc proc rw,relatime,gid=3009,hidepid=invisible 0 0\n"
    "sysfs /sys sysfs rw,seclabel,relatime 0 0\n"
    "/dev/block/dm-0 /system ext4 ro,seclabel,relatime 0 0\n";

// Replaces the whole file. The stream is tested after close, so a failed open, a failed write and
// a failed final flush all end in the same exception.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Makes an image of exactly `size` bytes (sparse), keeping existing contents.
void size_image(const std::string& path, uint64_t size) {
    // O_CREAT without O_TRUNC keeps what an existing image holds. ftruncate then sets the exact
    // length, either adding zero bytes that take no disk space or cutting off everything past
    // size.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("cannot size image " + path + ": " + strerror(errno));
    }
    ::close(fd);
}

}  // namespace

// One State for the whole process, built on first use; every accessor and setup below reads and
// changes this same object.
State& state() {
    static State s;
    return s;
}

const Config& config() {
    return state().cfg;
}
const std::vector<Call>& calls() {
    return state().calls;
}

// Plain concatenation: the phone path must start with '/'. setup trims the root's trailing
// slashes, so root /tmp/s with /proc/mounts gives /tmp/s/proc/mounts. Nothing is normalized.
std::string host_path(std::string_view phone_path) {
    return state().cfg.root + std::string(phone_path);
}

// Busy in two cases: the program holds userdata open with O_EXCL, or a mount line's device ends in
// /by-name/userdata, as in /dev/block/platform/bootdevice/by-name/userdata /data ext4. A missing
// /proc/mounts reads as empty text, so then only the first case can apply.
bool userdata_busy() {
    for (const auto& [fd, info] : state().fds) {
        if (info.node == Node::userdata && (info.flags & O_EXCL) != 0) return true;
    }
    // The device field of a mount line: the partition by its name, as Android mounts /data.
    std::istringstream table(read_file(host_path(MOUNTS)));
    std::string line;
    const std::string by_name = "/by-name/userdata";
    while (std::getline(table, line)) {
        // With no space on the line, find gives npos and the whole line is taken as the device.
        std::string device = line.substr(0, line.find(' '));
        if (device.size() >= by_name.size() &&
            device.compare(device.size() - by_name.size(), by_name.size(), by_name) == 0)
            return true;
    }
    return false;
}

// Exact text comparison with no normalizing, so /proc//mounts is other. The log partition matches
// itself and anything below it, and the slash test keeps /kestfsX out.
Node classify(std::string_view p) {
    if (p == PROINFO) return Node::proinfo;
    if (p == USERDATA) return Node::userdata;
    if (p == MOUNTS) return Node::mounts;
    if (p == PMIC) return Node::pmic;
    if (p == FB) return Node::fb;
    if (p == MMC) return Node::mmc;
    if (p == CID) return Node::cid;
    if (p == "/kestfs" || p.substr(0, 8) == "/kestfs/") return Node::kestfs;
    return Node::other;
}

// First it drops whatever a previous setup left in the shared State: its descriptors are closed,
// and its calls and counters are emptied. Then it takes the new config and lays out the phone's
// files. The root is made absolute before anything else, because every later step goes through
// host_path. A failure throws and leaves in place the files made so far.
void setup(const Config& config) {
    State& s = state();
    for (auto& [fd, info] : s.fds) ::close(fd);
    s.fds.clear();
    s.calls.clear();
    s.ncalls = 0;
    s.numbered = Fault{};
    s.cfg = config;
    if (s.cfg.root.empty()) throw std::runtime_error("sandbox root not set");
    s.cfg.root = fs::absolute(s.cfg.root).lexically_normal().string();
    while (s.cfg.root.size() > 1 && s.cfg.root.back() == '/') s.cfg.root.pop_back();

    for (const char* dir : {"/dev/block/by-name", "/dev/block/platform/bootdevice/by-name",
                            "/dev/graphics", "/proc", "/kestfs", "/sys/devices/platform"}) {
        fs::create_directories(host_path(dir));
    }

    std::string proinfo = host_path(PROINFO);
    // A reused sandbox keeps its proinfo image and, without --request, its request byte. A new
    // image gets byte 3 unless --request gives another value; for example, --request 0 writes 0
    // into a fresh image.
    bool new_proinfo = !fs::exists(proinfo);
    if (new_proinfo) size_image(proinfo, PROINFO_SIZE);
    if (config.request || new_proinfo) {
        unsigned char byte = static_cast<unsigned char>(config.request.value_or(3));
        int fd = ::open(proinfo.c_str(), O_WRONLY);
        if (fd < 0 || ::pwrite(fd, &byte, 1, static_cast<off_t>(PE_FLAG_OFFSET)) != 1) {
            throw std::runtime_error("cannot set the request byte in " + proinfo);
        }
        ::close(fd);
    }

    // The phone's random device is the workstation's.
    std::string urandom = host_path("/dev/urandom");
    std::error_code ec;
    // The link is made only when one is not already there, so a reused sandbox keeps its link. The
    // error code lets a missing path count as not a link.
    if (!fs::is_symlink(urandom, ec)) fs::create_symlink("/dev/urandom", urandom);

    std::string userdata = host_path(USERDATA);
    // An explicit size resizes even a kept image, cutting or extending it. Without one, a kept
    // image keeps its size and a new one gets DEFAULT_USERDATA_SIZE.
    if (config.userdata_size) {
        size_image(userdata, *config.userdata_size);
    } else if (!fs::exists(userdata)) {
        size_image(userdata, DEFAULT_USERDATA_SIZE);
    }

    std::string mounts = host_path(MOUNTS);
    // The table is rewritten on every setup, so a kept sandbox takes this run's kind. mounted and
    // readonly differ only in the rw or ro of the kestfs line. missing deletes the file, which is
    // no error when it is already absent.
    switch (config.mounts) {
        case Mounts::mounted:
            write_text(mounts, std::string(MOUNTS_HEAD) +
                                   "/dev/block/by-name/kestfs /kestfs ext4 "
                                   "rw,seclabel,nosuid,nodev,relatime 0 0\n");
            break;
        case Mounts::readonly:
            write_text(mounts, std::string(MOUNTS_HEAD) +
                                   "/dev/block/by-name/kestfs /kestfs ext4 "
                                   "ro,seclabel,nosuid,nodev,relatime 0 0\n");
            break;
        case Mounts::unmounted:
            write_text(mounts, MOUNTS_HEAD);
            break;
        case Mounts::missing:
            fs::remove(mounts);
            break;
        case Mounts::text:
            write_text(mounts, config.mounts_text);
            break;
    }

    std::string pmic = host_path(PMIC);
    // The record of PMIC writes is removed on every setup, so pmic_writes and the summary show
    // only this run's writes. With --no-pmic the whole mt-pmic directory is removed as well.
    fs::remove(pmic + ".writes");
    if (config.pmic) {
        fs::create_directories(fs::path(pmic).parent_path());
        write_text(pmic, "");
    } else {
        fs::remove_all(fs::path(pmic).parent_path());
    }

    block_setup(s.cfg.block);
    fb_setup(s.cfg.fb);
    mmc_setup(s.cfg.mmc);
    wear_setup(s.cfg.wear);
}

// These names are what keep_phone writes and what kept_phone accepts for the mount table. '?' is
// reached only by a value outside the enum.
const char* mounts_name(Mounts mounts) {
    switch (mounts) {
        case Mounts::mounted:
            return "mounted";
        case Mounts::unmounted:
            return "unmounted";
        case Mounts::readonly:
            return "readonly";
        case Mounts::missing:
            return "missing";
        case Mounts::text:
            return "text";
    }
    return "?";
}

// The userdata size comes from the image itself, so it is read even when there is no description
// file; in that case it is all that is returned. Every key of the description is checked, and an
// unknown key or a wrong value throws with the file's path in the message.
KeptPhone kept_phone(const std::string& root) {
    KeptPhone kept;
    std::error_code ec;
    auto size = fs::file_size(fs::path(root + USERDATA), ec);
    if (!ec) kept.userdata_size = size;
    std::string path = root + "/" + KEPT_PHONE_FILE;
    if (!fs::exists(path)) return kept;
    try {
        // Checked whole: a description that is not this program's is refused, never half-taken
        // (a kept Micron phone must not turn into a new Samsung one).
        auto j = nlohmann::json::parse(read_file(path));
        if (!j.is_object()) throw std::runtime_error("the top level is not an object");
        auto wrong = [](const std::string& key, const char* expected) {
            throw std::runtime_error("'" + key + "' is not " + expected);
        };
        for (const auto& [key, value] : j.items()) {
            // Accepts integers from 0 to 255: 21 is taken, while 256, -1 and 21.5 are refused.
            if (key == "emmc_mid") {
                if (!value.is_number_integer() || value.get<int64_t>() < 0 ||
                    value.get<int64_t>() > 0xFF) {
                    wrong(key, "a maker id (an integer 0-255)");
                }
                kept.mid = value.get<int>();
            } else if (key == "cid") {
                if (!value.is_null() && !value.is_string()) wrong(key, "a text or null");
                if (value.is_string()) kept.cid = value.get<std::string>();
            } else if (key == "cid_node") {
                if (!value.is_boolean()) wrong(key, "true or false");
                kept.cid_node = value.get<bool>();
            } else if (key == "mounts") {
                // A value that is not text becomes an empty name, which matches no kind and is
                // refused like an unknown name.
                std::string name = value.is_string() ? value.get<std::string>() : "";
                for (Mounts m : {Mounts::mounted, Mounts::unmounted, Mounts::readonly,
                                 Mounts::missing, Mounts::text}) {
                    if (name == mounts_name(m)) kept.mounts = m;
                }
                if (!kept.mounts)
                    wrong(key, "a mount table (mounted, unmounted, readonly, missing or text)");
            } else if (key == "serial" || key == "cmdline") {
                if (!value.is_null() && !value.is_string()) wrong(key, "a text or null");
                if (value.is_string())
                    (key == "serial" ? kept.serial : kept.cmdline) = value.get<std::string>();
            } else if (key == "wrap_at") {
                // is_number_unsigned holds only for non-negative integers. Example: 4096 is kept,
                // while 1000 (not a multiple of 512) and 0 are refused. null is stored as 0, the
                // form keep_phone writes when there is no wrap.
                if (!value.is_null() &&
                    (!value.is_number_unsigned() || value.get<uint64_t>() == 0 ||
                     value.get<uint64_t>() % 512 != 0 || value.get<uint64_t>() > INT64_MAX)) {
                    wrong(key, "null or a capacity in bytes (a non-zero multiple of 512)");
                }
                kept.wrap_at = value.is_null() ? 0 : value.get<uint64_t>();
            } else if (key == "alias") {
                const char* expected =
                    "null or {\"from\", \"to\", \"len\"} (bytes, multiples of 512, len not 0)";
                FakePart::Alias a;
                if (!value.is_null()) {
                    // The object needs exactly three members, and each of from, to and len must be
                    // present, so no extra key fits. Example: {"from": 0, "to": 1048576, "len":
                    // 4096} is taken, while len 0, or from equal to to, is refused.
                    if (!value.is_object() || value.size() != 3) wrong(key, expected);
                    uint64_t* fields[] = {&a.from, &a.to, &a.len};
                    const char* names[] = {"from", "to", "len"};
                    for (int i = 0; i < 3; ++i) {
                        auto it = value.find(names[i]);
                        if (it == value.end() || !it->is_number_unsigned() ||
                            it->get<uint64_t>() % 512 != 0 || it->get<uint64_t>() > INT64_MAX)
                            wrong(key, expected);
                        *fields[i] = it->get<uint64_t>();
                    }
                    if (a.len == 0 || a.from == a.to) wrong(key, expected);
                }
                kept.alias = a;
            } else if (key == "kept_in_images") {
                // Only the type is checked; this text is written by keep_phone for a reader and
                // sets nothing.
                if (!value.is_string()) wrong(key, "a text");
            } else {
                throw std::runtime_error("unknown key '" + key + "'");
            }
        }
        // A described phone without them has a good part.
        if (!kept.wrap_at) kept.wrap_at = 0;
        if (!kept.alias) kept.alias = FakePart::Alias{};
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot read " + path + ": " + e.what());
    }
    return kept;
}

// Writes the description that kept_phone reads back, using the same keys. An unset CID, serial or
// command line, a zero wrap_at and an alias of length 0 are each written as null, so reading the
// file back gives the same phone. Any earlier description is overwritten.
void keep_phone() {
    const Config& c = state().cfg;
    nlohmann::json j;
    j["emmc_mid"] = c.mmc.mid;
    j["cid"] = c.mmc.cid ? nlohmann::json(*c.mmc.cid) : nlohmann::json(nullptr);
    j["cid_node"] = c.mmc.cid_node;
    j["serial"] = c.mmc.serial ? nlohmann::json(*c.mmc.serial) : nlohmann::json(nullptr);
    j["cmdline"] = c.mmc.cmdline ? nlohmann::json(*c.mmc.cmdline) : nlohmann::json(nullptr);
    j["mounts"] = mounts_name(c.mounts);
    j["wrap_at"] = c.part.wrap_at != 0 ? nlohmann::json(c.part.wrap_at) : nlohmann::json(nullptr);
    j["alias"] = c.part.alias.len != 0 ? nlohmann::json{{"from", c.part.alias.from},
                                                        {"to", c.part.alias.to},
                                                        {"len", c.part.alias.len}}
                                       : nlohmann::json(nullptr);
    // Where the rest of the phone is kept, for a reader of this file.
    j["kept_in_images"] = "userdata size and contents, request byte (proinfo), log (kestfs)";
    write_text(c.root + "/" + KEPT_PHONE_FILE, j.dump(2) + "\n");
}

// Examples: 42 gives 42, 0x1F and 0X1f give 31, and 0 gives 0. 042 (leading zero), 0x (no digits),
// +5 and 5x are refused. The digits are checked before strtoull runs, so a set errno means only
// overflow, and a value past 2^64-1 is refused rather than clamped.
std::optional<uint64_t> parse_number(const std::string& text) {
    // Decimal or 0x hexadecimal, digits only: no sign, no blank, no octal.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || (!hex && digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    for (char c : digits) {
        if (!(hex ? isxdigit(static_cast<unsigned char>(c))
                  : isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    }
    errno = 0;
    unsigned long long v = strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0) return std::nullopt;
    return static_cast<uint64_t>(v);
}

// A suffix multiplies by 2^10, 2^20 or 2^30: 64M gives 67108864, 0x10K gives 16384, and K alone is
// refused. The value is compared with UINT64_MAX shifted down before the shift, so an overflowing
// product is refused rather than wrapped.
std::optional<uint64_t> parse_size(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char last = text.back();
    int shift = last == 'K' || last == 'k'   ? 10
                : last == 'M' || last == 'm' ? 20
                : last == 'G' || last == 'g' ? 30
                                             : 0;
    auto v = parse_number(shift == 0 ? text : text.substr(0, text.size() - 1));
    if (!v || (shift > 0 && *v > (UINT64_MAX >> shift))) return std::nullopt;
    return *v << shift;
}

// Gives the byte at PE_FLAG_OFFSET as 0-255, or -1 when proinfo cannot be opened or is too short
// to hold it.
int read_request() {
    int fd = ::open(host_path(PROINFO).c_str(), O_RDONLY);
    if (fd < 0) return -1;
    unsigned char byte = 0;
    ssize_t n = ::pread(fd, &byte, 1, static_cast<off_t>(PE_FLAG_OFFSET));
    ::close(fd);
    return n == 1 ? byte : -1;
}

// A file that cannot be opened reads as empty text with no error, which is what callers get for
// absent files.
std::string read_file(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The length is copied in the host's byte order. Example on a little-endian host: 03 00 00 00 'a'
// 'b' 'c' gives one write, abc. A record cut short yields the bytes that are present, and fewer
// than four leftover bytes are ignored.
std::vector<std::string> pmic_writes() {
    // One record per write: 4-byte length, then the bytes exactly as written.
    std::string raw = read_file(host_path(PMIC) + ".writes");
    std::vector<std::string> writes;
    size_t pos = 0;
    while (pos + 4 <= raw.size()) {
        uint32_t len;
        memcpy(&len, raw.data() + pos, 4);
        pos += 4;
        writes.push_back(raw.substr(pos, len));
        pos += len;
    }
    return writes;
}

std::string describe_userdata() {
    std::string path = host_path(USERDATA);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "missing";
    static unsigned char buf[1 << 20];
    uint64_t offset = 0;
    int first = -1;
    char text[96];
    struct stat st {};
    uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    for (;;) {
        // What the program reads there: on a fake part, the cells behind each address.
        ssize_t n = 0;
        // Each pass covers at most 1 MiB. userdata_cells calls back once per cell range, and each
        // read lands after the previous one in buf. A short or failed read sets n to -1 and skips
        // the rest. A pass that gathers nothing ends the scan, as at the end of the image.
        uint64_t want = std::min<uint64_t>(sizeof(buf), size - offset);
        userdata_cells(offset, want, [&](uint64_t cell, uint64_t len) {
            if (n < 0) return;
            ssize_t r = ::pread(fd, buf + n, len, static_cast<off_t>(cell));
            n = r == static_cast<ssize_t>(len) ? n + r : -1;
        });
        if (n <= 0) break;
        // The partition's first byte is the reference for every later byte. Example: zeros except
        // 0xAB at 0x200 gives "0x00 up to offset 0x200, which holds 0xAB".
        if (first < 0) first = buf[0];
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != first) {
                snprintf(text, sizeof(text), "0x%02X up to offset 0x%llx, which holds 0x%02X",
                         first, static_cast<unsigned long long>(offset + i), buf[i]);
                ::close(fd);
                return text;
            }
        }
        offset += static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (first < 0) return "empty";
    snprintf(text, sizeof(text), "all 0x%02X", first);
    return text;
}

// The label follows the byte after the run. 1 to 3 means still pending; 0 after a byte that was
// not 0 (or was unreadable) means cleared; anything else means no request. Examples: 3 -> 0 is
// cleared, 0 -> 0 is no request, and 3 -> 2 is still pending.
std::string summary(int request_before) {
    std::ostringstream out;
    auto byte = [](int b) { return b < 0 ? std::string("unreadable") : std::to_string(b); };
    int after = read_request();
    out << "Phone after the run: request byte " << byte(request_before) << " -> " << byte(after)
        << (after >= 1 && after <= 3            ? " (still pending)"
            : after == 0 && request_before != 0 ? " (cleared)"
                                                : " (no request)")
        << "; userdata ";
    struct stat st;
    if (::stat(host_path(USERDATA).c_str(), &st) == 0) {
        out << "(" << st.st_size << " bytes) ";
    }
    out << describe_userdata() << "; log ";
    std::string log = host_path("/kestfs/kest_emmctest.log");
    if (fs::exists(log)) {
        out << "at " << log;
    } else {
        out << "file absent (messages went to standard output)";
    }
    auto writes = pmic_writes();
    out << "; PMIC writes:";
    if (writes.empty()) out << " none";
    // Each write is printed between quotes exactly as stored, with no escaping.
    for (const auto& w : writes) out << " \"" << w << "\"";
    out << ".";
    return out.str();
}

}  // namespace sim
