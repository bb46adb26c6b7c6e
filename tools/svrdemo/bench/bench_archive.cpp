// The archive verbs side by side with the system's gzip, on generated demos
// whose messages compress about as game messages do (to about half):
//   BM_VerifyGzip     vs BM_SystemGzipTest   (svrdemo verify vs gzip -t)
//   BM_Compress/6     vs BM_SystemGzip/6     (one file, level 6; compress
//                                             also checks its output, fsyncs
//                                             and renames)
//   BM_CompressJobs/N                        (8 files, N threads)
//   BM_Ls1000                                (svrdemo ls of 1000 plain 1 MB
//                                             demos, warm cache)
//   BM_Find10000/0..2  vs BM_CatMetadata10000 (svrdemo find over 10,000 demos
//                                             with metadata: all of them, one
//                                             player's, as JSON; vs reading
//                                             the same metadata files with
//                                             cat; warm cache)
// All times are wall-clock times.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>

#include "archive.h"
#include "bench_main.h"
#include "demo.h"
#include "demo_maker.h"
#include "meta_maker.h"

using namespace svrdemo;
using namespace demotest;

namespace {

// About `mib` MiB of demo stream: a game-state block, messages of 50 to 950
// bytes (mostly small values, one byte in four random), the end marker.
Bytes demo_stream(int mib, uint32_t seed) {
    // The generator is seeded with a fixed number, so a given `mib` and `seed` yield the same
    // stream in each run and timings stay comparable.
    std::mt19937 rng(seed);
    Bytes b;
    add_block(b, 41, pattern(9000, 1));
    const size_t total = size_t(mib) << 20;
    Bytes d;
    // The size is tested before a block is added, so the stream may pass `total` by up to one
    // message. Sequences rise by one from 100.
    for (int32_t seq = 100; b.size() < total; ++seq) {
        d.resize(50 + rng() % 900);
        // Three bytes in four take only the values 0 to 7, which deflate can code in few bits; the
        // fourth is any byte and hardly shrinks. This mix sets the compression ratio.
        for (uint8_t &c : d)
            c = rng() % 4 == 0 ? uint8_t(rng()) : uint8_t(rng() % 8);
        add_block(b, seq, d);
    }
    add_end_marker(b);
    return b;
}

const Bytes &stream32() {
    // Built on the first call and kept for the life of the process. The benchmarks call this
    // before their timed loops, so building it is not measured.
    static Bytes b = demo_stream(32, 1);
    return b;
}

std::string plain_path(const std::string &name, const Bytes &b) {
    std::string p = g_dir + "/" + name;
    // The library may call a benchmark function several times while it settles on an iteration
    // count, so a file already written is reused. The name alone decides: the same name with other
    // bytes would give back the old file.
    if (access(p.c_str(), F_OK) != 0)
        write_file(p, b);
    return p;
}

std::string gzip_path() {
    std::string p = g_dir + "/v.dm_84.gz";
    if (access(p.c_str(), F_OK) != 0)
        write_gz(p, stream32());
    return p;
}

void run(const std::string &cmd, benchmark::State &state) {
    // A non-zero status marks the benchmark as failed, so a command that did not do its work is
    // not reported as a fast one.
    if (std::system(cmd.c_str()) != 0)
        state.SkipWithError(("failed: " + cmd).c_str());
}

void BM_VerifyGzip(benchmark::State &state) {
    std::string p = gzip_path();
    for (auto _ : state)
        if (!is_ok(scan_file(p)))
            state.SkipWithError("not ok");
    // Both gzip checks count the 32 MiB that come out, not the smaller file read, so their rates
    // compare directly.
    state.SetBytesProcessed(int64_t(stream32().size()) * state.iterations());
}
BENCHMARK(BM_VerifyGzip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SystemGzipTest(benchmark::State &state) {
    std::string p = gzip_path();
    // The time includes starting a shell and gzip, which BM_VerifyGzip does not pay. gzip works in
    // a child process, so this process's CPU time would miss it; hence wall-clock time.
    for (auto _ : state)
        run("gzip -t " + p, state);
    state.SetBytesProcessed(int64_t(stream32().size()) * state.iterations());
}
BENCHMARK(BM_SystemGzipTest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Compress(benchmark::State &state) {
    // compress_file removes its input, so `src` is kept as the master and each iteration works on
    // a fresh copy, `p`.
    std::string src = plain_path("src.dm_84", stream32()), p = g_dir + "/c.dm_84";
    CompressOptions o;
    o.level = int(state.range(0));
    for (auto _ : state) {
        // Restoring the input is left out of the measured time.
        state.PauseTiming();
        // The last iteration's output has to go first: compress_file never replaces an existing
        // .gz and would leave the demo alone.
        unlink((p + ".gz").c_str());
        run("cp " + src + " " + p, state);
        state.ResumeTiming();
        CompressResult r = compress_file(p, o, nullptr);
        // LeftAlone counts as an error too, since it would time almost no work.
        if (r.outcome != CompressOutcome::Compressed)
            state.SkipWithError(r.message.c_str());
    }
    unlink((p + ".gz").c_str());
    state.SetBytesProcessed(int64_t(stream32().size()) * state.iterations());
}
BENCHMARK(BM_Compress)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SystemGzip(benchmark::State &state) {
    std::string src = plain_path("src.dm_84", stream32());
    // With -c gzip leaves `src` in place, so no copy is needed between iterations, and the
    // redirection truncates the old output.
    for (auto _ : state)
        run("gzip -" + std::to_string(state.range(0)) + " -c " + src + " > " + g_dir + "/sys.gz", state);
    state.SetBytesProcessed(int64_t(stream32().size()) * state.iterations());
}
BENCHMARK(BM_SystemGzip)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompressJobs(benchmark::State &state) {
    // One 8 MiB stream is copied under eight names, so an iteration compresses 64 MiB whatever the
    // number of threads.
    static Bytes b = demo_stream(8, 2);
    std::string src = plain_path("src8.dm_84", b);
    const int files = 8;
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i)
        paths.push_back(g_dir + "/j" + std::to_string(i) + ".dm_84");
    CompressOptions o;
    o.level = 6;
    for (auto _ : state) {
        state.PauseTiming();
        for (const std::string &p : paths) {
            unlink((p + ".gz").c_str());
            run("cp " + src + " " + p, state);
        }
        // The list is built anew once the copies are in place, still outside the measured time.
        std::vector<DemoPath> demos;
        for (const std::string &p : paths)
            demos.push_back(named_file(p));
        state.ResumeTiming();
        // The callback touches `state` without a lock; it relies on compress_files making one call
        // at a time.
        compress_files(demos, o, int(state.range(0)), nullptr, [&](size_t, const CompressResult &r) {
            if (r.outcome != CompressOutcome::Compressed)
                state.SkipWithError(r.message.c_str());
        });
    }
    for (const std::string &p : paths)
        unlink((p + ".gz").c_str());
    state.SetBytesProcessed(int64_t(b.size()) * files * state.iterations());
}
// The count is fixed at two iterations because each one copies and compresses all eight files.
BENCHMARK(BM_CompressJobs)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_Ls1000(benchmark::State &state) {
    std::string dir = g_dir + "/ls";
    // The folder's existence stands for the whole setup, so later calls skip both the writing and
    // the warming run.
    if (access(dir.c_str(), F_OK) != 0) {
        mkdir(dir.c_str(), 0755);
        Bytes one = demo_stream(1, 3);
        for (int i = 0; i < 1000; ++i)
            write_file(dir + "/m" + std::to_string(i) + ".dm_84", one);
        run(std::string(SVRDEMO_BIN) + " ls " + dir + " > /dev/null", state); // warm the cache
    }
    for (auto _ : state)
        run(std::string(SVRDEMO_BIN) + " ls " + dir + " > /dev/null", state);
    state.counters["files"] = 1000;
}
BENCHMARK(BM_Ls1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 small demos, each with its metadata (four names, two marks), in
// 100 folders.
std::string find_dir() {
    std::string dir = g_dir + "/find";
    // Both metadata benchmarks use this folder; whichever runs first builds it.
    if (access(dir.c_str(), F_OK) == 0)
        return dir;
    mkdir(dir.c_str(), 0755);
    // All demos share these bytes; only their metadata differs. The 20 blocks, 100 to 119, agree
    // with `last_sequence` and `message_blocks` below.
    Bytes demo;
    add_block(demo, 41, pattern(300, 1));
    for (int32_t seq = 100; seq < 120; ++seq)
        add_block(demo, seq, pattern(40, uint8_t(seq)));
    add_end_marker(demo);
    for (int i = 0; i < 10000; ++i) {
        std::string sub = dir + "/" + std::to_string(i % 100);
        // The first 100 values of `i` each meet a new folder, so every folder exists before a file
        // goes into it.
        if (i < 100)
            mkdir(sub.c_str(), 0755);
        MetaFields m;
        m.file = std::to_string(i) + ".dm_84";
        m.name = "^1Player" + std::to_string(i);
        m.slot = i % 64;
        // 24 letters and eight digits make 32 characters; starting at 10000000 keeps the digits at
        // eight up to 10009999.
        m.guid = std::string(24, 'A') + std::to_string(10000000 + i);
        m.map = i % 2 ? "harbor" : "depot";
        m.last_sequence = 119;
        m.message_blocks = 20;
        m.stream_bytes = demo.size();
        m.renames = {{"Alias" + std::to_string(i), 1}, {"^2Other", 2}, {"Last name", 3}};
        m.marks = {{"reported by a player", "2026-12-21T06:30:20Z"}, {"second report", "2026-12-21T06:30:40Z"}};
        write_file(sub + "/" + m.file, demo);
        std::string text = m.json();
        write_file(sub + "/" + m.file + ".json", Bytes(text.begin(), text.end()));
    }
    return dir;
}

void BM_Find10000(benchmark::State &state) {
    static const char *args[] = {"", "--name player4711 ", "--json "};
    // Each non-empty option ends in a space because the folder follows directly. The benchmark's
    // argument indexes `args`, so DenseRange must match its length.
    const std::string cmd = std::string(SVRDEMO_BIN) + " find " + args[state.range(0)] + find_dir() + " > /dev/null";
    run(cmd, state); // warm the cache
    for (auto _ : state)
        run(cmd, state);
    state.counters["files"] = 10000;
}
BENCHMARK(BM_Find10000)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatMetadata10000(benchmark::State &state) {
    // xargs splits the names over as many cat processes as the argument limit demands. The shell
    // returns the status of xargs, the last command in the pipe.
    const std::string cmd = "find " + find_dir() + " -name '*.json' -print0 | xargs -0 cat > /dev/null";
    run(cmd, state);
    for (auto _ : state)
        run(cmd, state);
    state.counters["files"] = 10000;
}
BENCHMARK(BM_CatMetadata10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    // The BENCHMARK lines only register functions before main; their bodies run after `g_dir` has
    // been set.
    return run_benchmarks_in_temp_dir(argc, argv);
}
