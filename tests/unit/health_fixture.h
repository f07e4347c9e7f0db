// A simulated phone with an eMMC, and ways to run one health procedure on it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "health.h"
#include "phone_fixture.h"

class HealthTest : public PhoneTest {
protected:
    struct Outcome {
        int result;
        std::string out;  // the log channel in console mode
    };

    // Builds the phone from cfg and runs `procedure` on it.
    Outcome call(int (*procedure)()) {
        boot();
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        int result = procedure();
        fflush(stdout);
        return {result, ::testing::internal::GetCapturedStdout()};
    }

    std::string report() {
        boot();
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        report_emmc_health();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    // Each MMC command received: "opcode arg flags w<write_flag> <blksz>x<blocks>|-".
    static std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const sim::MmcCommand& c : sim::mmc_trace()) {
            char text[80];
            char data[24] = "-";
            if (c.data || c.blksz != 0 || c.blocks != 0) {
                snprintf(data, sizeof(data), "%ux%u%s", c.blksz, c.blocks, c.data ? "" : " null");
            }
            snprintf(text, sizeof(text), "%u %08x %x w%d %s", c.opcode, c.arg, c.flags,
                     c.write_flag, data);
            out.push_back(text);
        }
        return out;
    }

    // Opens and closes of the eMMC device that succeeded.
    static std::pair<int, int> device_opens_and_closes() {
        int opens = 0, closes = 0;
        for (const sim::Call& c : sim::calls()) {
            if (c.node != sim::Node::mmc || c.result < 0) continue;
            opens += c.op == sim::Op::open;
            closes += c.op == sim::Op::close;
        }
        return {opens, closes};
    }

    // Blocks whose every field has its own value: byte i holds i (plus 0x80 in the
    // second half), or the complement of that.
    static std::string ascending() {
        std::string b(512, '\0');
        for (int i = 0; i < 512; ++i) b[i] = static_cast<char>((i & 0xFF) + (i >> 8) * 0x80);
        return b;
    }
    static std::string descending() {
        std::string b = ascending();
        for (char& c : b) c = static_cast<char>(~c);
        return b;
    }
    static std::string with(std::string block, size_t offset, const std::string& bytes) {
        block.replace(offset, bytes.size(), bytes);
        return block;
    }
};
