// A simulated phone per test, and a way to run the whole program on it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "log.h"
#include "pe_test.h"
#include "phone.h"

class PhoneTest : public ::testing::Test {
protected:
    struct Run {
        int status;
        std::string out;  // standard output
        std::string log;  // the log file, "" if absent
    };

    sim::Config cfg;

    void SetUp() override {
        char tmpl[] = "/tmp/emmc-unit.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        cfg.root = root_;
        cfg.request = 3;
        cfg.userdata_size = 2 * 0x80000 + 0x1000;  // two chunks and a short one
    }

    void TearDown() override {
        close_log();
        std::filesystem::remove_all(root_);
    }

    // Starts over with an empty sandbox (no log, no images).
    void fresh_sandbox() {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }

    // Builds the phone from cfg without running anything.
    void boot() { sim::setup(cfg); }

    // Runs the device program on the phone as it stands (boot() first if needed).
    Run run_booted() {
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        int status = pe_test_main();
        fflush(stdout);
        Run r{status, ::testing::internal::GetCapturedStdout(), ""};
        close_log();
        r.log = log_file();
        return r;
    }

    Run run() {
        boot();
        return run_booted();
    }

    std::string log_file() { return sim::read_file(sim::host_path(KESTFS_LOG_PATH)); }

    static void close_log() {
        if (log_fp != nullptr) fclose(log_fp);
        log_fp = nullptr;
        log_on = 0;
    }

    static sim::Fault fault(sim::Op op, sim::Node node, int64_t offset = -1, int nth = 0) {
        sim::Fault f;
        f.op = op;
        f.node = node;
        f.offset = offset;
        f.nth = nth;
        return f;
    }

private:
    std::string root_;
};
