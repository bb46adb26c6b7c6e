// The main of svrdemo's Google Benchmark programs: the benchmarks run with
// a temporary folder of their own (g_dir), removed after them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "demo_maker.h"

// The folder the benchmarks write their demos into.
inline std::string g_dir;

inline int run_benchmarks_in_temp_dir(int argc, char **argv) {
    g_dir = demotest::make_temp_dir();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + g_dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
