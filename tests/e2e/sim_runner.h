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

#include "../common/subprocess.h"

#ifndef EMMC_SIM_EMULATOR
#define EMMC_SIM_EMULATOR
#endif

using SimRun = subprocess::Result;
using subprocess::slurp;

// emmc-sim and its arguments as a command line; a cross-built emmc-sim runs under its emulator
// (e.g. qemu-aarch64).
inline std::vector<std::string> sim_command(const std::vector<std::string>& args) {
    std::vector<std::string> words{EMMC_SIM_EMULATOR};
    words.push_back(EMMC_SIM_PATH);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// Replaces this (forked) process with emmc-sim and its arguments.
[[noreturn]] inline void exec_sim(const std::vector<std::string>& args) {
    subprocess::exec(sim_command(args));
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
        return subprocess::run(sim_command(args), dir + "/out", dir + "/err");
    }
};
