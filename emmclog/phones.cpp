/*
 * Turns read log files into phones: group_files keys each file, orders each phone's files oldest
 * first and drops any file whose bytes another read file of that phone begins with, then tally
 * folds the kept files into the phone's counts and latest values. The latest values come from the
 * last kept file that has one.
 */
#include "phones.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace emmclog {

// Standard input cannot be opened twice, so "-" never matches. Both files are compared in 64 KiB
// pieces at the same offsets; a failed open or a short read of either, as when `b` is shorter than
// `a_size`, gives false, while an `a_size` of 0 gives true once both open.
bool begins(const std::string& a, uint64_t a_size, const std::string& b) {
    if (a == "-" || b == "-") return false;
    int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    constexpr size_t chunk = 1 << 16;
    std::unique_ptr<char[]> ba(new char[chunk]), bb(new char[chunk]);
    uint64_t left = a_size;
    while (same && left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk));
        ssize_t na = ::pread(fa, ba.get(), want, static_cast<off_t>(a_size - left));
        ssize_t nb = ::pread(fb, bb.get(), want, static_cast<off_t>(a_size - left));
        same =
            na == static_cast<ssize_t>(want) && nb == na && memcmp(ba.get(), bb.get(), want) == 0;
        left -= want;
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

namespace {

// Older first: a rotated file before the current one of its name (higher N older), else by
// file time, then by path.
void order_files(std::vector<size_t>& ids, const std::vector<LogFile>& files) {
    // Within one family the current file (rotation 0) sorts last and a higher N first, so
    // app.log.2, app.log.1, app.log; other pairs go by file time, then path.
    std::sort(ids.begin(), ids.end(), [&](size_t x, size_t y) {
        const Input& a = files[x].in;
        const Input& b = files[y].in;
        if (a.family == b.family && a.rotation != b.rotation) {
            return a.rotation == 0 ? false : b.rotation == 0 || a.rotation > b.rotation;
        }
        if (a.mtime_ns != b.mtime_ns) return a.mtime_ns < b.mtime_ns;
        return a.path < b.path;
    });
    // File times can disagree with the rotation: the family's slots keep its own order.
    std::map<std::string, std::vector<size_t>> slots;
    // Each family's members are re-sorted by rotation alone and written back into the positions
    // the family took, so families stay interleaved by time while a rotated file with a newer time
    // still precedes the current one.
    for (size_t i = 0; i < ids.size(); ++i) slots[files[ids[i]].in.family].push_back(i);
    for (auto& [family, at] : slots) {
        std::vector<size_t> members;
        for (size_t i : at) members.push_back(ids[i]);
        std::sort(members.begin(), members.end(), [&](size_t x, size_t y) {
            int rx = files[x].in.rotation, ry = files[y].in.rotation;
            if (rx == ry) return files[x].in.path < files[y].in.path;
            return rx == 0 ? false : ry == 0 || rx > ry;
        });
        for (size_t k = 0; k < at.size(); ++k) ids[at[k]] = members[k];
    }
}

}  // namespace

std::vector<Phone> group_files(std::vector<LogFile>& files) {
    // A file that names no chip (idle boots only, logs older than the CID line) belongs to the
    // chip the other files of its path name, when they name one.
    std::map<std::string, std::set<std::string>> cids_of_path;
    for (const LogFile& f : files) {
        if (!f.cid.empty()) cids_of_path[f.in.phone].insert(f.cid);
    }
    std::map<std::string, Phone> phones;
    for (size_t i = 0; i < files.size(); ++i) {
        const LogFile& f = files[i];
        auto named = cids_of_path.find(f.in.phone);
        // Example: under path key "R58M", one file naming CID c1 and one naming none both go to
        // c1; if the path's files name two CIDs, the file naming none stays under "R58M". by_cid
        // is set again for each file, so the last one decides it.
        std::string key = !f.cid.empty() ? f.cid
                          : named != cids_of_path.end() && named->second.size() == 1
                              ? *named->second.begin()
                              : f.in.phone;
        Phone& p = phones[key];
        p.key = key;
        p.by_cid = key != f.in.phone;
        p.files.push_back(i);
    }
    std::vector<Phone> out;
    out.reserve(phones.size());
    for (auto& [key, p] : phones) {
        order_files(p.files, files);
        // An earlier pull of the same log adds nothing; of two equal files the later one counts.
        for (size_t x : p.files) {
            // x is dropped when a read y at least as large begins with its bytes; of two equal
            // sizes only the lower index can be dropped, and dropped files are skipped as y, so of
            // two identical files exactly one stays.
            for (size_t y : p.files) {
                if (x == y || files[y].dropped || !files[x].read || !files[y].read) continue;
                if (files[x].size > files[y].size) continue;
                if (files[x].size == files[y].size && x > y) continue;
                if (begins(files[x].in.path, files[x].size, files[y].in.path)) {
                    files[x].dropped = true;
                    break;
                }
            }
        }
        std::vector<size_t> kept;
        for (size_t i : p.files) {
            if (!files[i].dropped) kept.push_back(i);
        }
        p.files = std::move(kept);
        out.push_back(std::move(p));
    }
    return out;
}

void tally(Phone& p, const std::vector<LogFile>& files) {
    for (size_t i : p.files) {
        const LogFile& f = files[i];
        p.runs += f.runs;
        p.idle += f.idle;
        if (!f.serial.empty()) p.serial = f.serial;
        p.latest_log = f.in.path;
        // These point into the LogFile's optional, so `files` must not be resized or destroyed
        // while the phone is used.
        if (f.deciding) p.deciding = &*f.deciding;
        p.checks += f.checks;
        if (f.check) p.check = &*f.check;
        if (f.vendor_id) p.vendor_id = f.vendor_id;
    }
    p.verdict = p.deciding ? p.deciding->verdict : Verdict::no_run;
}

std::vector<Phone> group_phones(std::vector<LogFile>& files) {
    std::vector<Phone> phones = group_files(files);
    for (Phone& p : phones) tally(p, files);
    return phones;
}

}  // namespace emmclog
