// The engine's download and upload against the local peer on loopback, 1 and 8 connections, each
// beside a bare client that drives the same peer with the same requests and no engine at all.
// Every case runs for seconds() of wall time; the figure is payload bytes per second (bytes × 8
// over the elapsed time, in Gbit/s). The engine's figure is its own reading: the bytes it counted
// over the time it counted them. bench/transfer-vs-bare prints the engine/bare ratios.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchPeer.h"
#include "config/Server.h"
#include "config/Stage.h"
#include "config/Suite.h"
#include "engine/IProgressListener.h"
#include "engine/Suite.h"
#include "platform/net/SocketFactory.h"
#include "platform/net/TransferFlag.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/PosixSystemClock.h"
#include "platform/time/SuiteClock.h"

namespace {

// BENCH_SECONDS overrides it (the configuration's default stage lasts 15 s).
int seconds()
{
    static const int value = [] {
        const char* text = std::getenv("BENCH_SECONDS");
        const int parsed = text ? std::atoi(text) : 0;
        return parsed > 0 ? parsed : 4;
    }();
    return value;
}
// The engine's default transfer size per request (the configuration's "packetSizeBytes").
constexpr std::int64_t kTransferBytes = 32000000;
constexpr std::size_t kBareBuffer = 1 << 20;

using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, std::int64_t bytes, double seconds)
{
    state.SetIterationTime(seconds);
    state.counters["Gbit/s"] = static_cast<double>(bytes) * 8 / seconds / 1e9;
    state.counters["bytes"] = static_cast<double>(bytes);
}

// ---- the bare client: one thread per connection, the same protocol, nothing else ----

int greet()
{
    int fd = BenchPeer::connectControl();
    const std::string hi = "HI bench-bare\n";
    if (fd < 0 || !BenchPeer::sendAll(fd, hi.data(), hi.size()) || BenchPeer::readLine(fd).empty()) {
        return -1;
    }
    return fd;
}

std::int64_t bareDownload(Clock::time_point until)
{
    int fd = greet();
    if (fd < 0) {
        return 0;
    }
    std::vector<char> buffer(kBareBuffer);
    const std::string request = "DOWNLOAD " + std::to_string(kTransferBytes) + "\n";
    BenchPeer::sendAll(fd, request.data(), request.size());  // one request ahead
    std::int64_t moved = 0;
    while (Clock::now() < until && BenchPeer::sendAll(fd, request.data(), request.size())) {
        std::int64_t left = kTransferBytes;
        while (left > 0 && Clock::now() < until) {
            // MSG_TRUNC as the engine's default download reads: the kernel drops the payload
            // instead of copying it out.
            const ssize_t got =
                ::recv(fd, buffer.data(), std::min<std::int64_t>(left, kBareBuffer), MSG_TRUNC);
            if (got <= 0) {
                ::close(fd);
                return moved;
            }
            left -= got;
            moved += got;
        }
    }
    ::close(fd);
    return moved;
}

std::int64_t bareUpload(Clock::time_point until)
{
    int fd = greet();
    if (fd < 0) {
        return 0;
    }
    std::vector<char> payload(kBareBuffer);
    std::mt19937 engine(1);
    for (char& c : payload) {
        c = static_cast<char>(1 + engine() % 255);
    }
    const std::string request = "UPLOAD " + std::to_string(kTransferBytes) + " 15000 16\n";
    std::int64_t moved = 0;
    while (Clock::now() < until) {
        bool ok = BenchPeer::sendAll(fd, request.data(), request.size());
        moved += static_cast<std::int64_t>(request.size());
        std::int64_t remaining = kTransferBytes - static_cast<std::int64_t>(request.size());
        while (ok && remaining > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, payload.size()));
            ok = BenchPeer::sendAll(fd, payload.data(), n);
            remaining -= static_cast<std::int64_t>(n);
            moved += static_cast<std::int64_t>(n);
        }
        if (!ok || BenchPeer::readLine(fd).rfind("OK", 0) != 0) {
            break;
        }
    }
    ::close(fd);
    return moved;
}

void runBare(benchmark::State& state, std::int64_t (*connection)(Clock::time_point))
{
    const auto connections = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto until = start + std::chrono::seconds(seconds());
        std::atomic<std::int64_t> moved{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < connections; ++i) {
            threads.emplace_back([&] { moved += connection(until); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        report(state, moved.load(), std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BareDownload(benchmark::State& state)
{
    runBare(state, bareDownload);
}

void BareUpload(benchmark::State& state)
{
    runBare(state, bareUpload);
}

// ---- the engine: one suite with one transfer stage ----

class EndListener : public Tavro::IProgressListener {
public:
    void onProgress(std::shared_ptr<Tavro::Suite>, const Tavro::Reading&) override {}
    void onStageCompleted(std::shared_ptr<Tavro::Suite>, const Tavro::Reading& reading) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_reading = reading;
        m_ended = true;
        m_changed.notify_all();
    }
    void onError(std::shared_ptr<Tavro::Suite>, const Tavro::Error& error) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_error = error.message;
        m_ended = true;
        m_changed.notify_all();
    }

    // The completion, or nothing after an error or a time-out.
    std::optional<Tavro::Reading> wait(std::string& error)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(seconds() * 4), [&] { return m_ended; })) {
            error = "no end report";
            return std::nullopt;
        }
        error = m_error;
        return m_reading;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    std::optional<Tavro::Reading> m_reading;
    std::string m_error;
};

void runEngine(benchmark::State& state, Tavro::StageType type)
{
    Tavro::Config::Stage stage;
    stage.type = type;
    stage.threadCount = static_cast<std::uint8_t>(state.range(0));
    stage.testDurationSeconds = seconds();
    stage.minTestDurationSeconds = seconds();
    stage.packetSizeBytes = kTransferBytes;
    if (const char* block = std::getenv("BENCH_BLOCK")) {
        stage.blockSize = std::atoll(block);
    }
    if (type == Tavro::StageType::Download) {
        stage.transferFlags = Tavro::Config::TransferFlag::Trunc | Tavro::Config::TransferFlag::SchedRt;
    }
    Tavro::Config::Suite config;
    config.setServer(Tavro::Server(1, "", "127.0.0.1", BenchPeer::port()));
    config.setStages({stage});
    config.setTestId("bench-engine");

    for (auto _ : state) {
        auto clock = std::make_shared<Tavro::SuiteClock>(Tavro::SuiteClock::Monotonic,
                                                         std::make_shared<Tavro::Posix::SystemClock>());
        auto suite = std::make_shared<Tavro::Suite>(config, std::make_shared<Tavro::SocketFactory>(), clock,
                                                    std::make_shared<Tavro::Posix::ThreadFactory>(), nullptr);
        auto listener = std::make_shared<EndListener>();
        suite->setProgressListener(listener);
        suite->startNextStage();
        std::string error;
        const std::optional<Tavro::Reading> reading = listener->wait(error);
        if (!reading) {
            state.SkipWithError(error.c_str());
            break;
        }
        const double seconds = static_cast<double>(reading->m_elapsedMicros) / 1e6;
        report(state, reading->m_bytes, seconds);
        state.counters["reported Gbit/s"] = static_cast<double>(reading->m_speed) * 8 / 1e9;
        // Let the stage's threads go before the next case starts.
        std::weak_ptr<Tavro::Suite> watched = suite;
        suite.reset();
        for (int i = 0; i < 2000 && !watched.expired(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void EngineDownload(benchmark::State& state)
{
    runEngine(state, Tavro::StageType::Download);
}

void EngineUpload(benchmark::State& state)
{
    runEngine(state, Tavro::StageType::Upload);
}

}  // namespace

// Wall time of the transfer is what counts; one run of seconds() each.
BENCHMARK(BareDownload)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(EngineDownload)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BareUpload)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(EngineUpload)
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
