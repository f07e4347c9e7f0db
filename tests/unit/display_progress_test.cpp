// The progress line on the screen: what a picture taken in the middle of a pass
// shows, and that a pass leaves the pixel memory exactly as it found it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "display_fixture.h"
#include "exercise.h"

namespace {

class ProgressScreen : public DisplayTest {
protected:
    std::vector<unsigned char> memory() const { return {fb_mem, fb_mem + finfo.smem_len}; }
};

TEST_F(ProgressScreen, PictureTakenMidPassShowsTheProgressBelowTheCycleLine) {
    // One write pass over 16 chunks, killed just before the write of chunk 6: six
    // chunks done, 37% on show.
    cfg.request = 1;
    cfg.userdata_size = 16 * 0x80000;
    ::testing::internal::CaptureStdout();
    boot();
    pe_test_main();
    ::testing::internal::GetCapturedStdout();
    close_log();
    long kill_at = 0;
    int writes = 0;
    for (size_t i = 0; i < sim::calls().size(); ++i) {
        const sim::Call& c = sim::calls()[i];
        if (c.op == sim::Op::write && c.node == sim::Node::userdata && ++writes == 7) {
            kill_at = static_cast<long>(i) + 1;
            break;
        }
    }
    ASSERT_GT(kill_at, 0);

    // The run again, killed there in a child: the pixel memory is the sandbox file the
    // child mapped shared, so the picture outlives it.
    cfg.kill_call = kill_at;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        sim::setup(cfg);
        pe_test_main();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    sim::Screen mid = sim::fb_screen();

    // The same picture drawn from its parts on a new phone.
    cfg.kill_call = 0;
    fresh_sandbox();
    open_screen();
    clear_text();
    write_assiic_test(7, banner_test);
    print_text(2, 0, 7, "eMMC Test v0.1\n");
    print_text(3, 0, 7, "P/E cycle=1/1 \n");
    print_text(PROGRESS_ROW, 0, 7, "WRITE a5 37%");
    sim::Screen expected = sim::fb_screen();
    ASSERT_EQ(mid.rgb.size(), expected.rgb.size());
    EXPECT_TRUE(mid.rgb == expected.rgb) << "the mid-pass picture differs";
}

TEST_F(ProgressScreen, PassLeavesThePixelMemoryAsItFoundIt) {
    cfg.userdata_size = 3 * 0x80000;
    open_screen();
    clear_text();
    write_assiic_test(7, banner_test);
    print_text(3, 0, 7, "P/E cycle=1/5 \n");
    const std::vector<unsigned char> before = memory();
    cur_pattern = 0xA5;
    struct Pass {
        const char* what;
        int (*run)(uint64_t);
    } passes[] = {{"write", write_pattern_part}, {"read", read_pattern_part}};
    for (const Pass& p : passes) {
        SCOPED_TRACE(p.what);
        size_t puts = sim::fb_puts().size();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(p.run(3 * 0x80000), 0);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(memory() == before);
        // 0%, 33%, 66%, 100%: one refresh each.
        EXPECT_EQ(sim::fb_puts().size(), puts + 4);
    }
    // A failed pass too, before its FAIL banner.
    ::testing::internal::CaptureStdout();
    cur_pattern = 0x0F;
    EXPECT_EQ(read_pattern_part(3 * 0x80000), -1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(memory() == before);
}

TEST_F(ProgressScreen, ShorterTextLeavesNoTraceOfALongerOne) {
    open_screen();
    clear_text();
    draw_progress("WRITE a5 100%");
    draw_progress("READ a5 0%");
    const std::vector<unsigned char> drawn = memory();
    // Blanking covers the longest text since the row was last blank.
    clear_progress();
    EXPECT_TRUE(memory() == std::vector<unsigned char>(finfo.smem_len, 0));
    print_text(PROGRESS_ROW, 0, 7, "READ a5 0%");
    EXPECT_TRUE(memory() == drawn);
}

// A redraw touches only the cells that change; whatever was drawn over the row in
// between, the picture is the one a redraw of every cell gives.
TEST_F(ProgressScreen, RedrawShowsTheWholeTextWhateverCoveredTheRowInBetween) {
    struct Case {
        const char* what;
        void (*between)();
    } cases[] = {
        {"nothing", [] {}},
        {"blank screen", [] { clear_text(); }},
        {"banner over the row", [] { write_assiic_test(2, banner_pass); }},
        {"row drawn as text", [] { print_text(PROGRESS_ROW, 0, 3, "READ 0f 99%"); }},
        {"screen opened again", [] { ASSERT_EQ(open_fb(), 0); }},
    };
    // A screen so low that the banner covers the progress row.
    cfg.fb.xres = 512;
    cfg.fb.yres = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool cheap : {true, false}) {
            fresh_sandbox();
            open_screen();
            ::testing::internal::CaptureStdout();
            auto draw = [cheap](const char* text, int longest) {
                if (cheap) return draw_progress(text);
                print_text(PROGRESS_ROW, 0, 7, text);
                for (int col = int(strlen(text)); col < longest; ++col)
                    write_assiic(PROGRESS_ROW, col, 7, ' ');
            };
            draw("WRITE a5 100%", 0);
            c.between();
            draw("WRITE a5 37%", 13);
            ::testing::internal::GetCapturedStdout();
            static std::vector<unsigned char> cheap_picture;
            if (cheap)
                cheap_picture = memory();
            else
                EXPECT_TRUE(memory() == cheap_picture);
        }
    }
}

// A redraw writes only the pixels that change, yet every byte of the pixel memory ends as a
// redraw of the whole row would leave it: at each whole percent of two passes, over bytes (the
// fourth byte of each pixel included) that drawing must keep where it does not draw.
TEST_F(ProgressScreen, EachRedrawLeavesTheBytesOfAWholeRedraw) {
    cfg.fb.xres = 512;
    cfg.fb.yres = 192;
    open_screen();
    clear_progress();  // whatever an earlier test left on the row
    for (uint32_t i = 0; i < finfo.smem_len; ++i) fb_mem[i] = static_cast<unsigned char>(i * 7);
    const std::vector<unsigned char> noise = memory();
    std::vector<std::string> texts;
    for (const char* pass : {"WRITE a5", "READ 7f"}) {
        for (int pct = 0; pct <= 100; ++pct) {
            texts.push_back(std::string(pass) + " " + std::to_string(pct) + "%");
        }
    }
    size_t longest = 0;
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::copy(noise.begin(), noise.end(), fb_mem);
        print_text(PROGRESS_ROW, 0, 7, text.c_str());
        longest = std::max(longest, text.size());
        for (size_t col = text.size(); col < longest; ++col)
            write_assiic(PROGRESS_ROW, static_cast<int>(col), 7, ' ');
        const std::vector<unsigned char> whole = memory();
        // The redraws so far, on the same bytes (put back behind the drawing's back).
        std::copy(noise.begin(), noise.end(), fb_mem);
        forget_progress_cells();
        for (const std::string& t : texts) {
            draw_progress(t.c_str());
            if (&t == &text) break;
        }
        ASSERT_TRUE(memory() == whole);
        clear_progress();
    }
}

}  // namespace
