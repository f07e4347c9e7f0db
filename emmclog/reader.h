// Finds the logs under the paths given and streams each one through a parser.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "parser.h"

namespace emmclog {

struct Input {
    std::string path;
    std::string phone;     // the phone's key by its path (see collect_inputs)
    std::string family;    // the path without a rotation's ".N"
    int rotation = 0;      // N of a rotated "*.log.N"; 0 for the current file
    int64_t mtime_ns = 0;  // the file's time
    size_t argument = 0;   // the index of the path it was found under
};

// Files a folder search passed over, by reason.
struct Skipped {
    uint64_t names = 0;  // not *.log, *.log.N or *.txt
    uint64_t other = 0;  // not a regular file (a device, a FIFO, a socket, a broken link)
    std::vector<std::string> paths;
};

// The phone a log belongs to: SERIAL.log is SERIAL's, SERIAL/kest_emmctest.log too.
std::string phone_of(const std::filesystem::path& file);

// Files are taken as given ("-" is standard input); directories are searched recursively for
// *.log, *.log.N and *.txt (any case), in name order. A phone's key by its path is the path
// relative to the argument without the conventional names (kestfs, kest_emmctest.log, the
// extension, ".N"), prefixed with the argument where two arguments give the same key. Every path
// that cannot be read, or is neither a regular file nor a folder, is added to `errors` as a
// one-line message.
std::vector<Input> collect_inputs(const std::vector<std::string>& paths,
                                  std::vector<std::string>& errors, Skipped& skipped);
// A file's rotation number: N for "*.log.N", else 0.
int rotation_of(const std::string& name);

// Cuts a byte stream into lines for a parser, whatever the chunk boundaries.
class LineSplitter {
public:
    explicit LineSplitter(LineSink& parser) : parser_(parser) {}
    void feed(std::string_view bytes);
    void finish();  // a last line without its newline is cut

    // A line longer than this is garbage: only its beginning is kept.
    static constexpr size_t max_line = 64 * 1024;

private:
    LineSink& parser_;
    std::string carry_;
    bool overlong_ = false;
};

// Reads one file in fixed-size pieces; false with `error` set when it cannot be read.
bool read_log(const std::string& path, LineSink& parser, std::string& error);
bool read_log(const std::string& path, CidScanner& scanner, std::string& error);

// The whole text through a parser (tests and the fuzz target).
void parse_text(std::string_view text, LineSink& parser);

}  // namespace emmclog
