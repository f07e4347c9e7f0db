#include "reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace emmclog {

namespace fs = std::filesystem;

std::string phone_of(const fs::path& file) {
    if (file.filename() == "kest_emmctest.log") {
        fs::path dir = file.parent_path();
        if (dir.empty() || dir.filename().empty() || dir.filename() == "." ||
            dir.filename() == "..") {
            std::error_code ec;
            dir = fs::absolute(file, ec).lexically_normal().parent_path();
        }
        if (!dir.filename().empty()) return dir.filename().string();
    }
    if (file.extension() == ".log" || file.extension() == ".txt") return file.stem().string();
    return file.filename().string();
}

namespace {

bool wanted(const fs::path& p) {
    return p.extension() == ".log" || p.extension() == ".txt";
}

// Every wanted file under `dir`; a directory that cannot be read is named and skipped, the rest
// of the tree is still searched. Links to directories are not followed (no loops).
void walk(const fs::path& dir, std::vector<std::string>& found, std::vector<std::string>& errors) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind) && !it->is_symlink(kind)) {
            walk(it->path(), found, errors);
        } else if (it->is_regular_file(kind) && wanted(it->path())) {
            found.push_back(it->path().string());
        }
    }
    if (ec) errors.push_back(dir.string() + ": " + ec.message());
}

}  // namespace

std::vector<Input> collect_inputs(const std::vector<std::string>& paths,
                                  std::vector<std::string>& errors) {
    std::vector<Input> inputs;
    for (const std::string& path : paths) {
        std::error_code ec;
        fs::file_status st = fs::status(path, ec);
        if (ec || !fs::exists(st)) {
            errors.push_back(path + ": " + (ec ? ec.message() : "no such file or directory"));
            continue;
        }
        if (!fs::is_directory(st)) {
            inputs.push_back({path, phone_of(path)});
            continue;
        }
        std::vector<std::string> found;
        walk(path, found, errors);
        std::sort(found.begin(), found.end());
        for (std::string& f : found) inputs.push_back({f, phone_of(f)});
    }
    return inputs;
}

void LineSplitter::feed(std::string_view bytes) {
    const bool clean = memchr(bytes.data(), '\0', bytes.size()) == nullptr &&
                       memchr(bytes.data(), '\r', bytes.size()) == nullptr;
    while (!bytes.empty()) {
        const char* nl = static_cast<const char*>(memchr(bytes.data(), '\n', bytes.size()));
        size_t len = nl != nullptr ? static_cast<size_t>(nl - bytes.data()) : bytes.size();
        std::string_view piece = bytes.substr(0, len);
        if (nl == nullptr) {
            size_t room = max_line - std::min(max_line, carry_.size());
            if (piece.size() > room) overlong_ = true;
            carry_.append(piece.substr(0, std::min(room, piece.size())));
            return;
        }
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
    if (!carry_.empty()) parser_.line(carry_, false);
    carry_.clear();
    overlong_ = false;
    parser_.finish();
}

bool read_log(const std::string& path, Parser& parser, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t chunk = 1 << 20;
    std::unique_ptr<char[]> buf(new char[chunk]);
    LineSplitter split(parser);
    for (;;) {
        ssize_t n = ::read(fd, buf.get(), chunk);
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

void parse_text(std::string_view text, Parser& parser) {
    LineSplitter split(parser);
    split.feed(text);
    split.finish();
}

}  // namespace emmclog
