// Runs a program as a subprocess for the tests: its standard output and error go to files, so
// that nothing can block, and come back as text with its exit status.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace subprocess {

struct Result {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int exit_status(int wstatus) {
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Replaces this (forked) process with words[0], given all of `words` as its arguments.
[[noreturn]] inline void exec(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Runs argv (argv[0]: the program's path) with standard input from /dev/null and standard output
// and error into the files `out` and `err`.
inline Result run(const std::vector<std::string>& argv, const std::string& out,
                  const std::string& err) {
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || null < 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        dup2(null, 0);
        exec(argv);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    Result r;
    r.status = exit_status(wstatus);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

}  // namespace subprocess
