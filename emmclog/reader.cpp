/*
 * Finds the input logs and streams each one's bytes to a parser. collect_inputs turns each
 * argument into Input records (a file as given, a folder through walk in name order) with
 * rotation, family, time and a phone key from path_key, then prefixes a key two arguments share
 * with the argument's name. read_log reads 1 MiB pieces into a LineSplitter, which rejoins lines
 * across piece boundaries for a LineSink, or straight into a CidScanner.
 */
#include "reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace emmclog {

namespace fs = std::filesystem;

std::string phone_of(const fs::path& file) {
    std::string name = file.filename().string();
    std::string plain = rotation_of(name) > 0 ? name.substr(0, name.rfind('.')) : name;
    if (plain == "kest_emmctest.log") {
        std::error_code ec;
        fs::path dir = fs::absolute(file, ec).lexically_normal().parent_path();
        if (dir.filename() == "kestfs") dir = dir.parent_path();
        if (!dir.filename().empty()) return dir.filename().string();
    }
    std::string low = plain;
    for (char& c : low) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (low.size() > 4 && (low.compare(low.size() - 4, 4, ".log") == 0 ||
                           low.compare(low.size() - 4, 4, ".txt") == 0)) {
        return plain.substr(0, plain.size() - 4);
    }
    return plain;
}

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The name without ".N" of a rotated log.
std::string unrotated(const std::string& name) {
    size_t dot = name.rfind('.');
    return rotation_of(name) > 0 ? name.substr(0, dot) : name;
}

bool wanted(const fs::path& p) {
    std::string name = lower(unrotated(p.filename().string()));
    return ends_with(name, ".log") || ends_with(name, ".txt");
}

// The key of a file by its path relative to its argument.
std::string path_key(const fs::path& rel) {
    // "AB12/kestfs/kest_emmctest.log.2" gives "AB12" and "lab/R58M.txt" gives "lab/R58M"; an empty
    // key makes collect_inputs use the argument's name.
    std::string key;
    for (const fs::path& part : rel) {
        std::string name = part.string();
        if (name.empty() || name == "." || name == "kestfs" || name == "/") continue;
        name = unrotated(name);
        if (lower(name) == "kest_emmctest.log") continue;
        if (ends_with(lower(name), ".log") || ends_with(lower(name), ".txt")) {
            name.resize(name.size() - 4);
        }
        if (name.empty()) continue;
        if (!key.empty()) key += '/';
        key += name;
    }
    return key;
}

// "logs//" gives "logs" and "/" stays "/"; "." or ".." becomes the name of the folder it resolves
// to.
std::string argument_name(const std::string& arg) {
    std::string name = arg;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name == "." || name == "..") {
        std::error_code ec;
        name = fs::absolute(name, ec).lexically_normal().filename().string();
    }
    return name;
}

// Every wanted file under `dir`; a directory that cannot be read is named and skipped, the rest
// of the tree is still searched. Links to directories are not followed (no loops).
void walk(const fs::path& dir, std::vector<std::string>& found, std::vector<std::string>& errors,
          Skipped& skipped) {
    std::error_code ec;
    // An error opening `dir` or advancing ends this loop and adds one message; entries already
    // found stay, and each subfolder recurses with its own error code, so one unreadable folder
    // does not stop its siblings.
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // is_directory follows links while is_symlink does not, so this branch takes only real
        // folders; a broken link is neither and counts as other.
        if (it->is_directory(kind) && !it->is_symlink(kind)) {
            walk(it->path(), found, errors, skipped);
        } else if (it->is_directory(kind)) {
            continue;  // a link to a folder: never followed, so never a loop
        } else if (!it->is_regular_file(kind)) {
            ++skipped.other;
            skipped.paths.push_back(it->path().string() + " (not a regular file)");
        } else if (!wanted(it->path())) {
            ++skipped.names;
            skipped.paths.push_back(it->path().string() + " (not *.log, *.log.N or *.txt)");
        } else {
            found.push_back(it->path().string());
        }
    }
    if (ec) errors.push_back(dir.string() + ": " + ec.message());
}

}  // namespace

// One to five digits after the last dot, a value above 0 and a .log name before them (any case):
// "app.log.12" gives 12, while "app.log.0", "app.txt.3" and "app.log.123456" give 0. Five digits
// keep n within int.
int rotation_of(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size() || name.size() - dot > 6) return 0;
    int n = 0;
    for (size_t i = dot + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + (name[i] - '0');
    }
    return n > 0 && ends_with(lower(name.substr(0, dot)), ".log") ? n : 0;
}

std::vector<Input> collect_inputs(const std::vector<std::string>& paths,
                                  std::vector<std::string>& errors, Skipped& skipped) {
    std::vector<Input> inputs;
    for (size_t a = 0; a < paths.size(); ++a) {
        const std::string& path = paths[a];
        auto add = [&](const std::string& file, const fs::path& rel) {
            Input in;
            in.path = file;
            in.argument = a;
            std::string name = fs::path(file).filename().string();
            in.rotation = rotation_of(name);
            // Only ".N" is removed, so app.log.1 and app.log share a family; a failed stat below
            // leaves mtime_ns at 0.
            in.family = in.rotation > 0 ? file.substr(0, file.rfind('.')) : file;
            in.phone = path_key(rel);
            if (in.phone.empty()) in.phone = argument_name(path);
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0) {
                in.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
            }
            inputs.push_back(std::move(in));
        };
        if (path == "-") {
            add("-", "standard-input");
            continue;
        }
        std::error_code ec;
        fs::file_status st = fs::status(path, ec);
        if (ec || !fs::exists(st)) {
            errors.push_back(path + ": " + (ec ? ec.message() : "no such file or directory"));
            continue;
        }
        if (fs::is_regular_file(st)) {
            // A directly given file is keyed through phone_of; a file found in a folder by its
            // path below that folder.
            add(path, phone_of(path));
            continue;
        }
        if (!fs::is_directory(st)) {
            // A FIFO or a device would hang the read or never end.
            errors.push_back(path + ": not a regular file or a folder");
            continue;
        }
        std::vector<std::string> found;
        walk(path, found, errors, skipped);
        std::sort(found.begin(), found.end());
        for (std::string& f : found) add(f, fs::path(f).lexically_relative(path));
    }
    // Two arguments that give one key are told apart by their names.
    std::map<std::string, std::set<size_t>> arguments_of;
    for (const Input& in : inputs) arguments_of[in.phone].insert(in.argument);
    // Keys are compared before any prefix: folders "a" and "b" both holding R58M.log give "a/R58M"
    // and "b/R58M".
    for (Input& in : inputs) {
        if (arguments_of[in.phone].size() > 1) {
            in.phone = argument_name(paths[in.argument]) + "/" + in.phone;
        }
    }
    return inputs;
}

void LineSplitter::feed(std::string_view bytes) {
    // Found once per chunk and passed only with lines handed straight from it; carried lines get
    // the parser's default.
    const bool clean = memchr(bytes.data(), '\0', bytes.size()) == nullptr &&
                       memchr(bytes.data(), '\r', bytes.size()) == nullptr;
    while (!bytes.empty()) {
        const char* nl = static_cast<const char*>(memchr(bytes.data(), '\n', bytes.size()));
        size_t len = nl != nullptr ? static_cast<size_t>(nl - bytes.data()) : bytes.size();
        std::string_view piece = bytes.substr(0, len);
        // Without a newline the tail waits in carry_, kept to max_line bytes, and overlong_
        // records lost bytes. Feeding "ab" then "c\nd\n" yields "abc" from carry_, then "d" as a
        // view.
        if (nl == nullptr) {
            size_t room = max_line - std::min(max_line, carry_.size());
            if (piece.size() > room) overlong_ = true;
            carry_.append(piece.substr(0, std::min(room, piece.size())));
            return;
        }
        // A line that starts in this chunk goes out as a view with no copy; one begun in an
        // earlier chunk is completed in carry_, cut to max_line.
        if (carry_.empty() && !overlong_) {
            parser_.line(piece, true, clean);
        } else {
            size_t room = max_line - std::min(max_line, carry_.size());
            carry_.append(piece.substr(0, std::min(room, piece.size())));
            parser_.line(carry_);
            carry_.clear();
            overlong_ = false;
        }
        bytes.remove_prefix(len + 1);
    }
}

void LineSplitter::finish() {
    // A last line with no newline is passed with false; parser_.finish runs either way.
    if (!carry_.empty()) parser_.line(carry_, false);
    carry_.clear();
    overlong_ = false;
    parser_.finish();
}

namespace {

// Sink needs feed and finish: a LineSplitter or a CidScanner.
template <typename Sink>
bool read_pieces(const std::string& path, Sink& split, std::string& error) {
    // Standard input is duplicated so the close below leaves the process's own descriptor open.
    int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t chunk = 1 << 20;
    std::unique_ptr<char[]> buf(new char[chunk]);
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), chunk);
        // A signal-interrupted read is retried; any other error still calls finish, so lines
        // already fed reach the parser before false.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": " + strerror(errno);
            ::close(fd);
            split.finish();
            return false;
        }
        if (n == 0) break;
        split.feed(std::string_view(buf.get(), static_cast<size_t>(n)));
    }
    ::close(fd);
    split.finish();
    return true;
}

}  // namespace

bool read_log(const std::string& path, LineSink& parser, std::string& error) {
    LineSplitter split(parser);
    return read_pieces(path, split, error);
}

bool read_log(const std::string& path, CidScanner& scanner, std::string& error) {
    return read_pieces(path, scanner, error);
}

void parse_text(std::string_view text, LineSink& parser) {
    LineSplitter split(parser);
    split.feed(text);
    split.finish();
}

}  // namespace emmclog
