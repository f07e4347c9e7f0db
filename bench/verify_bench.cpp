// find_mismatch on one 512 KiB chunk against the other ways to check a repeated pattern.
// Prints Google Benchmark's table, then the throughput ratios of the goals (medians).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "exercise.h"

size_t find_mismatch_portable(const unsigned char* buf, size_t n, unsigned char pattern);
#if defined(__x86_64__)
size_t find_mismatch_avx2(const unsigned char* buf, size_t n, unsigned char pattern);
#endif

namespace {

// Every benchmark checks for this byte value, and the mismatch case plants `PATTERN ^ 0x10`, a
// byte that differs from it in one bit only.
constexpr unsigned char PATTERN = 0xA5;
// CHUNK_SIZE comes from exercise.h. The ratio headings print it as N / 1024, so a 512 KiB chunk
// shows as "512".
constexpr size_t N = CHUNK_SIZE;

// Same alignment as the read pass's buffer.
alignas(4096) unsigned char chunk[N];
// This is the reference copy for the memcmp-against-a-buffer method. With it, that method reads 2N
// bytes per check, but it is credited with N like the others.
alignas(4096) unsigned char pattern_buf[N];

// `clean` makes every check scan the whole chunk. `mismatch_near_end` makes every check scan
// nearly all of it before finding the planted byte.
enum Case { clean, mismatch_near_end };

// Both buffers are refilled on each benchmark's setup, so a case never inherits the planted byte
// of the previous one. With N = 524288 the wrong byte lands at index 524188. find_mismatch and
// byte_loop should return that index there, and N on a clean chunk.
void fill(Case c) {
    memset(chunk, PATTERN, N);
    memset(pattern_buf, PATTERN, N);
    if (c == mismatch_near_end) chunk[N - 100] = PATTERN ^ 0x10;
}

// noinline keeps the plain loop compiled as its own function rather than merged into the lambda.
// It returns the first index whose byte differs, or n when all match.
__attribute__((noinline)) size_t byte_loop(const unsigned char* buf, size_t n, unsigned char p) {
    for (size_t i = 0; i < n; ++i) {
        if (buf[i] != p) return i;
    }
    return n;
}

template <class Check>
void run(benchmark::State& state, Case c, Check check) {
    fill(c);
    // Hiding the pointer from the optimiser stops it from seeing the buffer's contents as known.
    // Consuming the result and clobbering memory makes each iteration really read the chunk
    // instead of reusing an earlier answer.
    for (auto _ : state) {
        const unsigned char* buf = chunk;
        benchmark::DoNotOptimize(buf);
        auto r = check(buf);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    // This yields the bytes_per_second counter that RatioReporter picks up. Each iteration is
    // counted as N bytes, whichever method ran.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(N));
}

void BM_find_mismatch(benchmark::State& s, Case c) {
    run(s, c, [](const unsigned char* b) { return find_mismatch(b, N, PATTERN); });
}
void BM_portable(benchmark::State& s, Case c) {
    run(s, c, [](const unsigned char* b) { return find_mismatch_portable(b, N, PATTERN); });
}
void BM_byte_loop(benchmark::State& s, Case c) {
    run(s, c, [](const unsigned char* b) { return byte_loop(b, N, PATTERN); });
}
void BM_memcmp_pattern_buffer(benchmark::State& s, Case c) {
    run(s, c, [](const unsigned char* b) { return memcmp(b, pattern_buf, N) != 0; });
}
// fio's check of a repeated pattern: the first byte, then the chunk against itself shifted.
void BM_memcmp_shifted(benchmark::State& s, Case c) {
    // The shifted compare is equal only when every byte equals its neighbour, so all bytes equal
    // b[0]. The first-byte test then ties them to PATTERN. When b[0] is wrong, `||` skips the
    // memcmp.
    run(s, c,
        [](const unsigned char* b) { return b[0] != PATTERN || memcmp(b, b + 1, N - 1) != 0; });
}

// BENCHMARK_CAPTURE names each run "function/label", for example "BM_portable/clean". print_ratios
// looks runs up by exactly these names.
BENCHMARK_CAPTURE(BM_find_mismatch, clean, clean);
BENCHMARK_CAPTURE(BM_find_mismatch, mismatch_near_end, mismatch_near_end);
BENCHMARK_CAPTURE(BM_portable, clean, clean);
BENCHMARK_CAPTURE(BM_portable, mismatch_near_end, mismatch_near_end);
BENCHMARK_CAPTURE(BM_byte_loop, clean, clean);
BENCHMARK_CAPTURE(BM_byte_loop, mismatch_near_end, mismatch_near_end);
BENCHMARK_CAPTURE(BM_memcmp_pattern_buffer, clean, clean);
BENCHMARK_CAPTURE(BM_memcmp_pattern_buffer, mismatch_near_end, mismatch_near_end);
BENCHMARK_CAPTURE(BM_memcmp_shifted, clean, clean);
BENCHMARK_CAPTURE(BM_memcmp_shifted, mismatch_near_end, mismatch_near_end);

#if defined(__x86_64__)
void BM_avx2(benchmark::State& s, Case c) {
    // The AVX2 code runs only after this CPU check. SkipWithError marks the run as errored, so
    // RatioReporter drops it and its ratios are not printed.
    if (!__builtin_cpu_supports("avx2")) {
        s.SkipWithError("no AVX2 on this CPU");
        return;
    }
    run(s, c, [](const unsigned char* b) { return find_mismatch_avx2(b, N, PATTERN); });
}
BENCHMARK_CAPTURE(BM_avx2, clean, clean);
BENCHMARK_CAPTURE(BM_avx2, mismatch_near_end, mismatch_near_end);
#endif

// Keeps the median throughput of every benchmark (or its only run) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The output options are passed through unchanged, so the table looks like the plain console
    // reporter's.
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
    // Keyed by run name without any aggregate suffix, for example "BM_find_mismatch/clean".
    std::map<std::string, double> bytes_per_second;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            // This takes the median row when repetitions are on (five by default from main) and
            // the only row when run with one repetition. Mean and stddev rows are ignored.
            bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            auto it = r.counters.find("bytes_per_second");
            if ((single || median) && it != r.counters.end())
                bytes_per_second[r.run_name.str()] = it->second;
        }
    }
};

void print_ratios(const std::map<std::string, double>& bps) {
    // A ratio is skipped when either run is missing or the denominator is not positive. substr(3)
    // drops the "BM_" prefix, so the label reads "find_mismatch / memcmp_shifted". A value above 1
    // means the first method moved more bytes per second.
    auto ratio = [&](const std::string& a, const std::string& b, const char* c) {
        auto x = bps.find(a + "/" + c), y = bps.find(b + "/" + c);
        if (x == bps.end() || y == bps.end() || y->second <= 0) return;
        printf("  %-45s %7.2f\n", (a.substr(3) + " / " + b.substr(3)).c_str(),
               x->second / y->second);
    };
    for (const char* c : {"clean", "mismatch_near_end"}) {
        printf("\nThroughput ratios, %s chunk of %u KiB (medians):\n", c,
               static_cast<unsigned>(N / 1024));
        ratio("BM_find_mismatch", "BM_memcmp_shifted", c);
        ratio("BM_find_mismatch", "BM_memcmp_pattern_buffer", c);
        ratio("BM_find_mismatch", "BM_byte_loop", c);
        ratio("BM_portable", "BM_byte_loop", c);
        ratio("BM_portable", "BM_memcmp_shifted", c);
        ratio("BM_portable", "BM_memcmp_pattern_buffer", c);
    }
    // Bytes per second divided by 2^30 gives GiB/s. For example, 21474836480 B/s prints as 20.0.
    auto it = bps.find("BM_find_mismatch/clean");
    if (it != bps.end())
        printf("\nfind_mismatch on a clean chunk: %.1f GiB/s\n", it->second / (1 << 30));
}

}  // namespace

int main(int argc, char** argv) {
    // Medians of five by default; flags given on the command line come later and win.
    std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=5"),
                            const_cast<char*>("--benchmark_report_aggregates_only=true")};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int n = static_cast<int>(args.size());
    // Initialize removes the flags it recognises and lowers n to match. Anything left over besides
    // argv[0] is unrecognised and ends the program with status 1.
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    // Colour is used only when stdout is a terminal, so piped or redirected output has no escape
    // codes.
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // This runs after all benchmarks, so every median is already stored when the ratios are
    // printed.
    print_ratios(reporter.bytes_per_second);
    return 0;
}
