// Throughput and memory of scan and repair over large generated demos.
//
// The files are written in pieces, so their size does not show in this
// process's memory. Each benchmark reports max_rss_kb, the peak resident set
// of the process so far; benchmarks run from the smallest file to the
// largest, so an unchanged max_rss_kb across sizes shows that reading does
// not grow with the file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "bench_main.h"
#include "demo.h"
#include "demo_maker.h"

using namespace svrdemo;
using namespace demotest;

namespace {

// A demo of about `mib` MiB of 1400-byte messages, plain or gzip, missing its
// end marker when `cut` (so repair has work to do).
std::string demo_path(int mib, bool gz, bool cut) {
    std::string p = g_dir + "/d" + std::to_string(mib) + (gz ? ".gz" : "") + (cut ? ".cut" : "");
    if (access(p.c_str(), F_OK) == 0)
        return p;
    FILE *f = gz ? nullptr : std::fopen(p.c_str(), "wb");
    gzFile g = gz ? gzopen(p.c_str(), "wb") : nullptr;
    auto put = [&](const Bytes &b) {
        if (g)
            gzwrite(g, b.data(), unsigned(b.size()));
        else
            std::fwrite(b.data(), 1, b.size(), f);
    };
    Bytes b;
    add_block(b, 99, pattern(9000, 1));
    put(b);
    Bytes data = pattern(1400, 3);
    uint64_t total = uint64_t(mib) << 20;
    for (int32_t seq = 100; uint64_t(seq - 100) * 1408 < total; ++seq) {
        b.clear();
        data[seq % 1400] ^= uint8_t(seq);
        add_block(b, seq, data);
        put(b);
    }
    b.clear();
    if (cut)
        b.assign(5, 0);
    else
        add_end_marker(b);
    put(b);
    if (g)
        gzclose(g);
    else
        std::fclose(f);
    return p;
}

void report(benchmark::State &state, uint64_t bytes) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    state.counters["max_rss_kb"] = double(ru.ru_maxrss);
    state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}

void BM_Scan(benchmark::State &state) {
    std::string p = demo_path(int(state.range(0)), state.range(1) != 0, false);
    uint64_t bytes = 0;
    for (auto _ : state) {
        ScanResult r = scan_file(p);
        if (!is_ok(r))
            state.SkipWithError(problem(r).c_str());
        bytes = r.stream_bytes;
    }
    report(state, bytes);
}
BENCHMARK(BM_Scan)->ArgsProduct({{16, 256}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_Repair(benchmark::State &state) {
    std::string p = demo_path(int(state.range(0)), state.range(1) != 0, true);
    std::string out = p + ".fixed";
    uint64_t bytes = 0;
    for (auto _ : state) {
        unlink(out.c_str());
        OpResult res = repair_file(p, out);
        if (res.exit_code != kExitOk)
            state.SkipWithError(res.message.c_str());
        bytes = scan_file(p).stream_bytes;
    }
    unlink(out.c_str());
    report(state, bytes);
}
BENCHMARK(BM_Repair)->ArgsProduct({{16, 256}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char **argv) {
    return run_benchmarks_in_temp_dir(argc, argv);
}
