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
    std::string phone;
};

// The phone a log belongs to: SERIAL.log is SERIAL's, SERIAL/kest_emmctest.log too.
std::string phone_of(const std::filesystem::path& file);

// Files are taken as given; directories are searched recursively for *.log and *.txt, in name
// order. Every path that cannot be read is added to `errors` as a one-line message.
std::vector<Input> collect_inputs(const std::vector<std::string>& paths,
                                  std::vector<std::string>& errors);

// Cuts a byte stream into lines for a parser, whatever the chunk boundaries.
class LineSplitter {
public:
    explicit LineSplitter(Parser& parser) : parser_(parser) {}
    void feed(std::string_view bytes);
    void finish();  // a last line without its newline is cut

    // A line longer than this is garbage: only its beginning is kept.
    static constexpr size_t max_line = 64 * 1024;

private:
    Parser& parser_;
    std::string carry_;
    bool overlong_ = false;
};

// Reads one file in fixed-size pieces; false with `error` set when it cannot be read.
bool read_log(const std::string& path, Parser& parser, std::string& error);

// The whole text through a parser (tests and the fuzz target).
void parse_text(std::string_view text, Parser& parser);

}  // namespace emmclog
