// A 16-connection download through the engine's threaded stage against linkgauge-peer on
// loopback, beside the same 16 connections read by bare threads. The peer runs as a process of
// its own, so the CPU time of this process is the client's alone.
//
// Counters: Gbit (shown per second) over the stage's wall time, and client CPU seconds (user + system, every
// thread of this process) per GB moved. Arg 0 reads with copies, arg 1 with MSG_TRUNC (the
// download stage's default flags).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchPeer.h"
#include "config/Server.h"
#include "config/Suite.h"
#include "engine/IProgressListener.h"
#include "engine/Suite.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/net/SocketFactory.h"
#include "platform/net/TransferFlag.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/PosixSystemClock.h"
#include "stages/framework/Stage.h"
#include "stages/framework/StageFactory.h"

namespace {

constexpr int kConnections = 16;
constexpr std::uint16_t kStageSeconds = 2;
// Each connection asks for 8 MiB per DOWNLOAD request and reads at most 1 MiB per call, so one
// request takes at least eight reads.
constexpr std::int64_t kRequestBytes = 8 << 20;
constexpr std::size_t kReadBytes = 1 << 20;

// linkgauge-peer in a child process, listening on a free loopback port.
class PeerProcess {
public:
    static PeerProcess& instance()
    {
        // Allocated with new and never deleted, so the object outlives static destruction and the
        // atexit handler registered in start can still reach it.
        static PeerProcess& process = *new PeerProcess();
        return process;
    }

    // Starts the child on first use under the mutex; if no port was read, m_port stays 0, the next
    // call tries again, and callers treat 0 as failure.
    std::uint16_t port()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_port == 0) {
            start();
        }
        return m_port;
    }

private:
    void start()
    {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        m_pid = ::fork();
        // In the child, standard output becomes the pipe's write end, so the first line the peer
        // prints reaches this process; exit status 127 means execl failed.
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(LINKGAUGE_PEER_PATH, "linkgauge-peer", "--listen", "127.0.0.1:0",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        const auto colon = line.rfind(':');
        if (colon != std::string::npos) {
            m_port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
        }
        // Registered after each fork: at process exit the child gets SIGTERM and is reaped, so the
        // peer does not outlive the benchmark.
        std::atexit([] {
            if (instance().m_pid > 0) {
                ::kill(instance().m_pid, SIGTERM);
                ::waitpid(instance().m_pid, nullptr, 0);
            }
        });
    }

    std::mutex m_mutex;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

// RUSAGE_SELF sums user and system time over all threads of this process and leaves out the peer
// child, so only client work is counted.
double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Gbit is marked as a rate, so the library divides it by the run's manual iteration times;
// cpu_s/GB is CPU seconds per 1e9 bytes, e.g. 3 s over 6e9 bytes gives 0.5.
void report(benchmark::State& state, std::int64_t bytes, double cpu)
{
    state.counters["Gbit"] =
        benchmark::Counter(static_cast<double>(bytes) * 8 / 1e9, benchmark::Counter::kIsRate);
    state.counters["cpu_s/GB"] = cpu / (static_cast<double>(bytes) / 1e9);
}

// A download connection as the download stage drives one: one request ahead, fixed-size reads
// with the stage's transfer flags, every read counted through addBytes.
class DownloadConnection : public Tavro::Stage {
public:
    // Keeps a reference to the factory's shared counter, so the factory must outlive every stage
    // it creates.
    DownloadConnection(const Tavro::StageRequest& request, std::atomic<std::int64_t>& moved)
        : Stage(request.suite, request.config, request.resolver, request.calculator, nullptr,
                request.listener, request.startTime),
          m_moved(moved)
    {
    }
    // Matches the code passed to reportError when a read fails.
    int errorCode() const override { return 3; }

    // After connect and hello it queues two requests, so the peer already has the next one when
    // the current 8 MiB is drained. It then reads until the stage stops running and sends a new
    // request exactly when a request's bytes are all read.
    void run() override
    {
        if (connect().isError() || hello(std::string()).isError()) {
            return;
        }
        std::shared_ptr<Tavro::ISocket> connection = socket();
        std::vector<std::uint8_t> buffer(kReadBytes);
        const std::string request = "DOWNLOAD " + std::to_string(kRequestBytes) + "\n";
        sendCommand(request);
        sendCommand(request);
        std::int64_t left = kRequestBytes;
        while (isRunning()) {
            auto got =
                connection->read(buffer.data(), std::min<std::int64_t>(left, buffer.size()), false, true);
            // A failed read or end of stream reports error 3 and returns without finish or close.
            if (!got.ok || got.value <= 0) {
                reportError(3, "Download broke off");
                return;
            }
            // Each read is counted twice: in the shared total the benchmark reports, and through
            // the stage's own byte accounting.
            m_moved += got.value;
            addBytes(false, got.value);
            left -= got.value;
            if (left == 0) {
                left = kRequestBytes;
                sendCommand(request);
            }
        }
        addBytes(true, 0);
        finish();
        close();
    }

private:
    std::atomic<std::int64_t>& m_moved;
};

// Every stage gets the same counter, so moved ends up as the sum over all connections of one
// iteration.
class DownloadFactory : public Tavro::IStageFactory {
public:
    std::shared_ptr<Tavro::BaseStage> createStage(const Tavro::StageRequest& request) override
    {
        return std::make_shared<DownloadConnection>(request, moved);
    }
    std::atomic<std::int64_t> moved{0};
};

// wait has no time-out, so a stage that never reports completion or error blocks the benchmark.
// failed is written before end takes the lock, so a return from wait sees it.
class EndListener : public Tavro::IProgressListener {
public:
    void onProgress(std::shared_ptr<Tavro::Suite>, const Tavro::Reading&) override {}
    void onStageCompleted(std::shared_ptr<Tavro::Suite>, const Tavro::Reading&) override { end(); }
    void onError(std::shared_ptr<Tavro::Suite>, const Tavro::Error& error) override
    {
        failed = error.message;
        end();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ended; });
    }
    std::string failed;

private:
    void end()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
};

// Each iteration builds a fresh suite with this file's stage factory, times wall and CPU from
// startNextStage to the end report, and adds bytes and CPU across iterations for one report at the
// end.
void ThreadedStageDownload16(benchmark::State& state)
{
    const std::uint16_t port = PeerProcess::instance().port();
    if (port == 0) {
        state.SkipWithError("cannot start linkgauge-peer");
        return;
    }
    std::int64_t bytes = 0;
    double cpu = 0;
    for (auto _ : state) {
        Tavro::Config::Stage download;
        download.type = Tavro::StageType::Download;
        download.threadCount = kConnections;
        download.testDurationSeconds = kStageSeconds;
        download.minTestDurationSeconds = 0;
        download.transferFlags = state.range(0) != 0 ? Tavro::Config::Trunc : 0;
        Tavro::Config::Suite config;
        config.setServer(Tavro::Server(1, "", "127.0.0.1", port));
        config.setStages({download});
        config.setTestId("BENCH");
        auto suite = std::make_shared<Tavro::Suite>(
            config, std::make_shared<Tavro::SocketFactory>(),
            std::make_shared<Tavro::SuiteClock>(Tavro::SuiteClock::Monotonic,
                                                std::make_shared<Tavro::Posix::SystemClock>()),
            std::make_shared<Tavro::Posix::ThreadFactory>(), nullptr);
        suite->setCommandCipher(std::make_shared<Tavro::AESEncryptor>());
        auto factory = std::make_shared<DownloadFactory>();
        auto listener = std::make_shared<EndListener>();
        suite->setStageFactory(factory);
        suite->setProgressListener(listener);

        // CPU is sampled around the whole stage, so it includes the engine's own threads and
        // anything else this process does meanwhile.
        const double cpuBefore = cpuSeconds();
        const auto before = std::chrono::steady_clock::now();
        suite->startNextStage();
        listener->wait();
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - before;
        cpu += cpuSeconds() - cpuBefore;
        state.SetIterationTime(wall.count());
        // The counter belongs to this iteration's new factory, so it starts from 0 each time.
        bytes += factory->moved.load();
        if (!listener->failed.empty()) {
            state.SkipWithError(listener->failed.c_str());
            break;
        }
        // Let the connections close before the next stage starts.
        std::weak_ptr<Tavro::Suite> watched = suite;
        suite.reset();
        // Waits with no limit until every other owner of the suite lets go, so this iteration's
        // connections are gone before the next stage opens new ones.
        while (!watched.expired()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    report(state, bytes, cpu);
}

// The same 16 connections with no engine at all: a thread per connection reading as fast as it can.
void BareDownload16(benchmark::State& state)
{
    const std::uint16_t port = PeerProcess::instance().port();
    if (port == 0) {
        state.SkipWithError("cannot start linkgauge-peer");
        return;
    }
    const int flags = state.range(0) != 0 ? MSG_TRUNC : 0;
    std::int64_t bytes = 0;
    double cpu = 0;
    for (auto _ : state) {
        std::atomic<std::int64_t> moved{0};
        const double cpuBefore = cpuSeconds();
        const auto before = std::chrono::steady_clock::now();
        const auto until = before + std::chrono::seconds(kStageSeconds);
        std::vector<std::thread> readers;
        for (int i = 0; i < kConnections; ++i) {
            // Each thread dials its own connection; a failed connect ends only that thread, and
            // the others keep running.
            readers.emplace_back([&] {
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    ::close(fd);
                    return;
                }
                const std::string hi = "HI BENCH\n";
                const std::string request = "DOWNLOAD " + std::to_string(kRequestBytes) + "\n";
                BenchPeer::sendAll(fd, hi.data(), hi.size());
                // The greeting's reply is read and discarded; then two requests go out so one is
                // always queued at the peer, as in DownloadConnection.
                BenchPeer::readLine(fd);
                BenchPeer::sendAll(fd, request.data(), request.size());
                BenchPeer::sendAll(fd, request.data(), request.size());
                std::vector<char> buffer(kReadBytes);
                std::int64_t left = kRequestBytes;
                // The deadline is checked only between reads, so a thread may overrun by one
                // blocked recv.
                while (std::chrono::steady_clock::now() < until) {
                    const ssize_t n =
                        ::recv(fd, buffer.data(),
                               static_cast<std::size_t>(std::min<std::int64_t>(left, kReadBytes)), flags);
                    if (n <= 0) {
                        break;
                    }
                    moved += n;
                    left -= n;
                    // A new request goes out exactly when the current 8 MiB has been read, keeping
                    // one request queued ahead.
                    if (left == 0) {
                        left = kRequestBytes;
                        BenchPeer::sendAll(fd, request.data(), request.size());
                    }
                }
                ::close(fd);
            });
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - before;
        cpu += cpuSeconds() - cpuBefore;
        state.SetIterationTime(wall.count());
        bytes += moved.load();
    }
    report(state, bytes, cpu);
}

}  // namespace

// Manual time makes each of the two iterations count as its measured wall time, which the Gbit
// rate divides by.
BENCHMARK(ThreadedStageDownload16)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BareDownload16)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
