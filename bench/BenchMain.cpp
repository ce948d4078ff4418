// linkgauge_bench: one local peer for the whole run, then every registered benchmark.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "BenchPeer.h"

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::string error;
    if (!BenchPeer::start(error)) {
        std::fprintf(stderr, "cannot start the local peer: %s\n", error.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    BenchPeer::stop();
    return 0;
}
