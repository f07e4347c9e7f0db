// The HTML page in a real browser: headless chromium renders it; the picture must show the table
// and the charts, and the page must name every phone. Without chromium the test is skipped
// (exit 77) and says why.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <map>

#include "command.h"

using namespace emmclog_test;

namespace {

std::string chromium;  // found in main()

struct Image {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

Image read_png(const std::string& path) {
    Image img;
    png_image p{};
    p.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&p, path.c_str())) return img;
    p.format = PNG_FORMAT_RGBA;
    img.rgba.resize(PNG_IMAGE_SIZE(p));
    if (!png_image_finish_read(&p, nullptr, img.rgba.data(), 0, nullptr)) return {};
    img.width = p.width;
    img.height = p.height;
    return img;
}

// Pixels within a small distance of a colour, counted over rows [y0, y1).
size_t count_colour(const Image& img, uint32_t rgb, unsigned y0, unsigned y1) {
    size_t n = 0;
    for (unsigned y = y0; y < y1 && y < img.height; ++y) {
        for (unsigned x = 0; x < img.width; ++x) {
            const uint8_t* px = &img.rgba[(size_t{y} * img.width + x) * 4];
            int dr = px[0] - int(rgb >> 16), dg = px[1] - int((rgb >> 8) & 0xff),
                db = px[2] - int(rgb & 0xff);
            n += std::abs(dr) <= 10 && std::abs(dg) <= 10 && std::abs(db) <= 10;
        }
    }
    return n;
}

class Browser : public ::testing::Test {
protected:
    TempDir dir;
    const std::vector<std::string> phones = {"SN-PASS-01", "SN-FAIL-02", "SN-KILL-03",
                                             "SN-CONS-04"};

    void make_bench() {
        const std::vector<std::vector<std::string>> args = {
            {"--emmc", "samsung"},
            {"--emmc", "hynix", "--corrupt", "0x80001#2"},
            {"--emmc", "micron", "--kill-at-call", "120"},
            {"--emmc", "ymtc", "--mounts", "unmounted"},
        };
        for (size_t i = 0; i < phones.size(); ++i) {
            std::string sandbox = dir.path + "/phones/" + phones[i];
            std::vector<std::string> argv = {EMMC_SIM_PATH,  "--sandbox", sandbox,
                                             "--no-summary", "--size",    "2M"};
            argv.insert(argv.end(), args[i].begin(), args[i].end());
            Result r = run(argv, dir.path);
            if (i == 3) {
                spit(dir.path + "/bench/" + phones[i] + ".txt", r.out);
            } else {
                spit(dir.path + "/bench/" + phones[i] + "/kest_emmctest.log",
                     slurp(sandbox + "/kestfs/kest_emmctest.log"));
            }
        }
    }

    Result browse(const std::string& what, const std::string& page) {
        return run(
            {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--user-data-dir=" + dir.path + "/profile-" + what.substr(2, 6),
             "--hide-scrollbars", "--window-size=1280,2000", what, "file://" + page},
            dir.path);
    }
};

TEST_F(Browser, PageShowsTheTableAndTheChartsAndNamesEveryPhone) {
    make_bench();
    std::string page = dir.path + "/report.html";
    Result log = run({EMMC_LOG_PATH, "--html", page, dir.path + "/bench"}, dir.path);
    ASSERT_EQ(log.status, 1) << log.err;  // a failed and an interrupted run

    Result dom = browse("--dump-dom", page);
    ASSERT_EQ(dom.status, 0) << dom.err;
    for (const std::string& phone : phones)
        EXPECT_NE(dom.out.find(phone), std::string::npos) << phone;
    EXPECT_NE(dom.out.find("<table id=\"phones\""), std::string::npos);
    size_t charts = 0;
    for (size_t at = dom.out.find("<svg class=\"chart\""); at != std::string::npos;
         at = dom.out.find("<svg class=\"chart\"", at + 1)) {
        ++charts;
    }
    EXPECT_GE(charts, 4u);  // write and read speed, and wear counters of the four makers

    std::string shot = dir.path + "/shot.png";
    Result r = browse("--screenshot=" + shot, page);
    ASSERT_EQ(r.status, 0) << r.err;
    Image img = read_png(shot);
    ASSERT_EQ(img.width, 1280u);
    ASSERT_EQ(img.height, 2000u);
    // Not blank: a blank page is all background; this one has text, lines and bars on it.
    // (white panels and the grey page are both within reach of 0xfbfcfd)
    size_t background = count_colour(img, 0xfbfcfd, 0, img.height);
    EXPECT_LT(background, size_t{img.width} * img.height * 97 / 100) << background;
    // The header band, the series colours of the speed charts, the verdict badges of the table.
    EXPECT_GT(count_colour(img, 0x0f172a, 0, 60), 20000u);
    EXPECT_GT(count_colour(img, 0x2563eb, 0, img.height), 200u);
    EXPECT_GT(count_colour(img, 0xdb2777, 0, img.height), 200u);
    EXPECT_GT(count_colour(img, 0x059669, 0, img.height), 200u);
    EXPECT_GT(count_colour(img, 0xdc2626, 0, img.height), 200u);
    EXPECT_GT(count_colour(img, 0xd97706, 0, img.height), 200u);
}

// Names a log can carry into the page: a tag that would end the script and run code, a quote
// and a line separator that would end a script's string. Neither may break out or run, and the
// filter must still find them.
TEST_F(Browser, FilterFindsPhonesAndNothingFromALogRuns) {
    const std::string evil = "</script><img src=x onerror=document.title='ran'>";
    const std::string quote = "q\"\xE2\x80\xA8x";
    const std::string fail_run =
        "\n--- open kest_emmc_test_log file ok! ---\n\n value of proinfo pe_flag : 1\n"
        "\n[PE_TEST]: before current times 1, total times 1\nwrite_pattern_part !!!\n"
        "Trying WRITE a5 to partition(size: 100000)...\n write buffer size: 80000 Failed\n";
    const std::string check_fail =
        "\n--- open kest_emmc_test_log file ok! ---\n\n"
        "Address check: userdata 4194304 bytes, nonce 9f3c0a1b2c3d4e5f\n"
        "Address check: writing every sector\n  Done\n"
        "----- Timestamp: 0s.812ms ,Speed: 4.92MB/s-----\n"
        "Address check: reading every sector\n  Done\n"
        "----- Timestamp: 0s.211ms ,Speed: 18.95MB/s-----\n"
        "Address check: 4096 bad sectors of 8192\n"
        "Address check: the part keeps 2097152 bytes and wraps beyond them\n"
        "Address check: FAIL\n";
    spit(dir.path + "/bench/" + evil + "/kest_emmctest.log", fail_run);
    spit(dir.path + "/bench/" + quote + ".log", check_fail);
    spit(dir.path + "/bench/SN-OK.log",
         "\n--- open kest_emmc_test_log file ok! ---\n\n value of proinfo pe_flag : 1\n"
         "\n[PE_TEST]: before current times 1, total times 1\nwrite_pattern_part !!!\n"
         "Trying WRITE a5 to partition(size: 100000)...\n  Done\n"
         "----- Timestamp: 1s.5ms ,Speed: 12.50MB/s-----\n"
         "\n[PE_TEST]: after current times 1, total times 1\n"
         "[PE_TEST]: END of All Test, and Format Partition.\n");
    std::string page = dir.path + "/report.html";
    Result log = run({EMMC_LOG_PATH, "--html", page, dir.path + "/bench"}, dir.path);
    ASSERT_EQ(log.status, 1) << log.err;

    // The rows the page shows after its script ran: verdict, alert, hidden.
    struct Row {
        std::string verdict;
        bool alert, hidden;
    };
    auto rows = [&](const std::string& fragment, std::string* dom = nullptr) {
        Result r = browse("--dump-dom", page + fragment);
        EXPECT_EQ(r.status, 0) << r.err;
        if (dom) *dom = r.out;
        std::vector<Row> out;
        const std::string open = "<tr data-verdict=\"";
        for (size_t at = r.out.find(open); at != std::string::npos; at = r.out.find(open, at + 1)) {
            size_t end = r.out.find('>', at);
            std::string tag = r.out.substr(at, end - at);
            size_t v = open.size();
            out.push_back({tag.substr(v, tag.find('"', v) - v),
                           tag.find("data-alert=\"1\"") != std::string::npos,
                           tag.find(" hidden") != std::string::npos});
        }
        return out;
    };

    std::string dom;
    std::vector<Row> all = rows("", &dom);
    ASSERT_EQ(all.size(), 3u) << dom;
    for (const Row& r : all) EXPECT_FALSE(r.hidden);
    // Nothing broke out: no element the page does not write, no handler ran, the text is there.
    EXPECT_EQ(dom.find("<img"), std::string::npos);
    EXPECT_NE(dom.find("<title>eMMC endurance bench</title>"), std::string::npos);
    EXPECT_NE(dom.find("&lt;/script&gt;&lt;img src=x onerror=document.title='ran'&gt;"),
              std::string::npos);
    EXPECT_NE(dom.find("3 of 3 phones shown"), std::string::npos);
    // The address check stands beside its phone's verdict (no run) and raises its alert.
    EXPECT_NE(dom.find("no run in its logs; address check FAIL: 4096 bad sectors of 8192; the part "
                       "keeps 2097152 bytes and wraps beyond them"),
              std::string::npos);
    EXPECT_NE(dom.find("address check alerts"), std::string::npos);

    for (const auto& [only, want] : std::vector<std::pair<std::string, std::string>>{
             {"fail", "fail"}, {"pass", "pass"}, {"no%20run", "no run"}}) {
        SCOPED_TRACE(only);
        for (const Row& r : rows("#only=" + only)) EXPECT_EQ(r.hidden, r.verdict != want);
    }
    for (const Row& r : rows("#only=alert")) EXPECT_EQ(r.hidden, !r.alert);
    // A search for each name finds its phone alone.
    for (const std::string& q :
         {std::string("%3C%2Fscript%3E%3Cimg"), std::string("q%22%E2%80%A8x")}) {
        SCOPED_TRACE(q);
        std::vector<Row> found = rows("#q=" + q);
        size_t shown = 0;
        for (const Row& r : found) shown += !r.hidden;
        EXPECT_EQ(shown, 1u);
    }
}

std::string find_chromium() {
    if (const char* env = getenv("CHROMIUM")) return env;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        for (const char* name : {"chromium", "chromium-browser"}) {
            std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    chromium = find_chromium();
    if (chromium.empty()) {
        printf(
            "SKIPPED: chromium is not installed (tools/install-deps.sh installs it); "
            "the HTML page was not checked in a browser\n");
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
