// The volatile cache: the sandbox files hold what the page cache holds; what the medium holds
// is kept beside them (a copy of the log file as last synced, the old contents of the
// partitions' unsynced pages), and a power cut puts it back.
#include "cache.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>

#include "state.h"

namespace sim {

namespace {

constexpr uint64_t PAGE = 4096;

struct Tracked {
    bool partition = false;
    // The log file: its contents on the medium.
    std::string durable;
    // A partition: the medium's contents of each unsynced page, by page number.
    std::map<uint64_t, std::string> before;
};

struct Cache {
    std::map<std::string, Tracked> files;  // by host path
    std::map<int, std::string> fds;        // open descriptors of tracked files
};

Cache& cache() {
    static Cache c;
    return c;
}

bool armed() {
    return state().cfg.cut_call != 0;
}

std::string read_all(const std::string& path) {
    std::string data;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return data;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return data;
}

Tracked* tracked(int fd) {
    auto it = cache().fds.find(fd);
    if (it == cache().fds.end()) return nullptr;
    auto f = cache().files.find(it->second);
    return f == cache().files.end() ? nullptr : &f->second;
}

const std::string* path_of(int fd) {
    auto it = cache().fds.find(fd);
    return it == cache().fds.end() ? nullptr : &it->second;
}

void sync_file(const std::string& path, Tracked& t) {
    if (t.partition) {
        t.before.clear();
    } else {
        t.durable = read_all(path);
    }
}

// The partition's pages go back to the medium's contents unless the coin keeps them.
template <typename Coin>
void cut_partition(const std::string& path, Tracked& t, Coin&& keep) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    for (auto& [page, old] : t.before) {
        if (keep() || fd < 0) continue;
        ssize_t n = ::pwrite(fd, old.data(), old.size(), static_cast<off_t>(page * PAGE));
        (void)n;
    }
    if (fd >= 0) ::close(fd);
    t.before.clear();
}

// The log file: pages that differ from the medium's copy are kept or lost one by one; the file
// reaches past the medium's end only through kept pages that follow on from it.
template <typename Coin>
void cut_file(const std::string& path, Tracked& t, Coin&& keep) {
    const std::string now = read_all(path);
    std::string out = t.durable;
    size_t end = std::max(now.size(), t.durable.size());
    for (size_t lo = 0; lo < end; lo += PAGE) {
        size_t now_hi = std::min(lo + PAGE, now.size());
        size_t old_hi = std::min(lo + PAGE, t.durable.size());
        std::string_view a = lo < now.size() ? std::string_view(now).substr(lo, now_hi - lo) : "";
        std::string_view b =
            lo < t.durable.size() ? std::string_view(t.durable).substr(lo, old_hi - lo) : "";
        if (a == b) continue;
        if (!keep()) continue;
        if (lo > out.size()) break;  // a lost page before it: no hole of zeroes
        if (out.size() < now_hi) out.resize(now_hi);
        out.replace(lo, a.size(), a);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = ::write(fd, out.data(), out.size());
    (void)n;
    ::close(fd);
    t.durable = out;
}

}  // namespace

void cache_reset() {
    cache().files.clear();
    cache().fds.clear();
}

void cache_opened(int fd, Node node, const std::string& host_path, int flags) {
    if (!armed()) return;
    cache().fds.erase(fd);
    bool partition = node == Node::proinfo || node == Node::userdata;
    if (!partition && (node != Node::kestfs || (flags & O_DIRECTORY) != 0)) return;
    cache().fds[fd] = host_path;
    auto [it, added] = cache().files.try_emplace(host_path);
    if (!added) return;
    it->second.partition = partition;
    if (!partition) it->second.durable = read_all(host_path);
}

void cache_before_write(int fd, int64_t pos, size_t count) {
    Tracked* t = tracked(fd);
    if (t == nullptr || !t->partition || pos < 0 || count == 0) return;
    const std::string& path = *path_of(fd);
    int rfd = -1;
    uint64_t first = static_cast<uint64_t>(pos) / PAGE;
    uint64_t last = (static_cast<uint64_t>(pos) + count - 1) / PAGE;
    for (uint64_t page = first; page <= last; ++page) {
        if (t->before.count(page) != 0) continue;
        if (rfd < 0) rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd < 0) return;
        std::string old(PAGE, '\0');
        ssize_t n = ::pread(rfd, old.data(), PAGE, static_cast<off_t>(page * PAGE));
        if (n <= 0) break;  // past the end: the write is refused there
        old.resize(static_cast<size_t>(n));
        t->before.emplace(page, std::move(old));
    }
    if (rfd >= 0) ::close(rfd);
}

void cache_ioctl(int fd, unsigned long request, const void* arg) {
    Tracked* t = tracked(fd);
    if (t == nullptr || !t->partition) return;
    if (request != BLKDISCARD && request != BLKSECDISCARD && request != BLKZEROOUT) return;
    const auto* range = static_cast<const uint64_t*>(arg);
    uint64_t start = range[0], length = range[1];
    // Pages wholly inside the range are the erase's now; a page it only partly covers keeps its
    // old contents outside the range.
    auto it = t->before.lower_bound((start + PAGE - 1) / PAGE);
    while (it != t->before.end() && (it->first + 1) * PAGE <= start + length) {
        it = t->before.erase(it);
    }
}

void cache_synced(int fd) {
    Tracked* t = tracked(fd);
    if (t != nullptr) sync_file(*path_of(fd), *t);
}

void cache_synced_all() {
    for (auto& [path, t] : cache().files) sync_file(path, t);
}

void cache_cut(std::optional<uint64_t> seed) {
    std::mt19937_64 rng(seed.value_or(0));
    auto keep = [&rng, &seed] { return seed.has_value() && (rng() & 1) != 0; };
    for (auto& [path, t] : cache().files) {
        if (t.partition) {
            cut_partition(path, t, keep);
        } else {
            cut_file(path, t, keep);
        }
    }
}

}  // namespace sim
