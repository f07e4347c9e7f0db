// Runs emmc-sim as a subprocess and collects what it leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef EMMC_SIM_EMULATOR
#define EMMC_SIM_EMULATOR
#endif

struct SimRun {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces this (forked) process with emmc-sim and its arguments; a cross-built emmc-sim
// runs under its emulator (e.g. qemu-aarch64).
[[noreturn]] inline void exec_sim(const std::vector<std::string>& args) {
    std::vector<std::string> words{EMMC_SIM_EMULATOR};
    words.push_back(EMMC_SIM_PATH);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// A sandbox directory shared by the runs of one test.
class SimTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/emmc-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string sandbox() const { return dir + "/phone"; }
    std::string log() const { return slurp(sandbox() + "/kestfs/kest_emmctest.log"); }

    // Runs emmc-sim with args (no --sandbox added when `own_sandbox` is false).
    SimRun sim(std::vector<std::string> args, bool own_sandbox = true) {
        if (own_sandbox) {
            args.insert(args.begin(), sandbox());
            args.insert(args.begin(), "--sandbox");
        }
        std::string out = dir + "/out", err = dir + "/err";
        pid_t pid = fork();
        if (pid == 0) {
            freopen(out.c_str(), "w", stdout);
            freopen(err.c_str(), "w", stderr);
            exec_sim(args);
        }
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        SimRun r;
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
};
