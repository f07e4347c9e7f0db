// Runs a program as a subprocess for the tests, and a throwaway directory to run it in.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/common/subprocess.h"

namespace emmclog_test {

using Result = subprocess::Result;
using subprocess::slurp;

inline void spit(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// argv[0] is the program's path; output goes through files so that nothing can block.
inline Result run(std::vector<std::string> argv, const std::string& scratch) {
    return subprocess::run(argv, scratch + "/.stdout", scratch + "/.stderr");
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/emmc-log-test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace emmclog_test
