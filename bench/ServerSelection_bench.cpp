// Peak memory of a server selection: every candidate gets a one-stage latency suite that the
// selection keeps until it ends, so what one suite holds is paid once per candidate.
//
// Each selection runs in a child process of its own against the in-process peer (all candidates
// are that peer, under different ids), with at most 8 candidates measured at a time. Counters:
// the child's peak resident set (VmHWM) in MB, and how much of it the selection added to what the
// child held when it started (both in MB); the second is the one to compare between the counts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchPeer.h"
#include "config/Server.h"
#include "config/SuiteContext.h"
#include "engine/selection/ServerSelection.h"

namespace {

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when it cannot be read.
long statusKilobytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

// Lets the peak start again from what is resident now (Linux 4.0 and later).
void resetPeak()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, "5", 1);
        ::close(fd);
    }
}

struct Figures {
    long peakKb = -1;
    long startKb = -1;
    int selected = 0;
};

Figures selectAmong(int candidates)
{
    Figures figures;
    resetPeak();
    figures.startKb = statusKilobytes("VmRSS");
    {
        Tavro::SuiteContext context(nullptr, "");
        context.config().serverSelection().serverCount = static_cast<std::uint8_t>(candidates);
        context.config().serverSelection().maxConcurrency = 8;
        std::vector<Tavro::Server> servers;
        for (int id = 1; id <= candidates; ++id) {
            servers.emplace_back(id, "", "127.0.0.1", BenchPeer::port());
        }
        context.setServers(servers);
        Tavro::ServerSelection selection(&context, nullptr);
        selection.run();
        figures.selected = static_cast<int>(selection.result().servers.size());
        figures.peakKb = statusKilobytes("VmHWM");
    }
    return figures;
}

// Runs the selection in a child and reads its figures back through a pipe.
bool selectInChild(int candidates, Figures& figures)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return false;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        const Figures measured = selectAmong(candidates);
        const bool sent =
            ::write(pipeFds[1], &measured, sizeof measured) == static_cast<ssize_t>(sizeof measured);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeFds[1]);
    bool ok =
        child > 0 && ::read(pipeFds[0], &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    ::close(pipeFds[0]);
    int status = 0;
    if (child > 0) {
        ::waitpid(child, &status, 0);
    }
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ServerSelectionPeakMemory(benchmark::State& state)
{
    const int candidates = static_cast<int>(state.range(0));
    Figures figures;
    for (auto _ : state) {
        if (!selectInChild(candidates, figures)) {
            state.SkipWithError("the selection's child process failed");
            return;
        }
    }
    state.counters["candidates"] = candidates;
    state.counters["answered"] = figures.selected;
    state.counters["peak_rss_MB"] = static_cast<double>(figures.peakKb) / 1024.0;
    state.counters["added_MB"] = static_cast<double>(figures.peakKb - figures.startKb) / 1024.0;
}

BENCHMARK(BM_ServerSelectionPeakMemory)
    ->Arg(10)
    ->Arg(255)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
