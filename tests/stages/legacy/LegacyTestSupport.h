#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/NameResolver.h"
#include "platform/net/SocketApi.h"
#include "platform/time/SystemClockBase.h"
#include "stages/legacy/LegacyHttpTask.h"
#include "stages/legacy/LegacyTestStage.h"
#include "support/HttpClientFixture.h"
#include "support/LoopbackListener.h"

namespace LegacyTest {

// A whole second, so that a stage's whole-second duration check starts at a boundary.
constexpr std::int64_t kStartMicros = 1'700'000'000'000'000;

// A time of day that moves on by `step` at every reading, on a timeline of each thread's own
// (a thread's first reading of a clock is kStartMicros): every worker of a phase sees the same
// times whatever the interleaving. The monotonic reading stands still unless a test moves it.
class SteppingClock : public Tavro::SystemClockBase {
public:
    explicit SteppingClock(std::int64_t stepMicros) : m_step(stepMicros), m_generation(nextGeneration()) {}

    std::int64_t wallClockMillis() override { return readWallClockMicros() / 1000; }
    void localTime(std::tm* out, const std::time_t seconds) override { gmtime_r(&seconds, out); }
    std::int64_t readWallClockMicros() override
    {
        thread_local std::uint64_t generation = 0;
        thread_local std::int64_t readings = 0;
        if (generation != m_generation) {
            generation = m_generation;
            readings = 0;
        }
        return kStartMicros + m_step * readings++;
    }
    std::int64_t readMonotonicMicros(std::shared_ptr<std::string> source) override
    {
        if (source) {
            *source = "stepping:monotonic";
        }
        return m_monotonic.load();
    }
    void advanceMonotonic(std::int64_t micros) { m_monotonic += micros; }

private:
    static std::uint64_t nextGeneration()
    {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }

    std::int64_t m_step;
    std::uint64_t m_generation;
    std::atomic<std::int64_t> m_monotonic{0};
};

// The system calls, with a record of which descriptors the code opened and has not closed.
class CountingSocketApi : public Tavro::Posix::SocketApi {
public:
    int socket(int domain, int type, int protocol) override
    {
        const int fd = SocketApi::socket(domain, type, protocol);
        if (fd >= 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open.insert(fd);
            ++m_opened;
        }
        return fd;
    }
    int close(int fd) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed.push_back(fd);
            m_open.erase(fd);
        }
        return SocketApi::close(fd);
    }
    std::set<int> openDescriptors() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_open;
    }
    std::vector<int> closedDescriptors() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }
    int openedCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opened;
    }

private:
    mutable std::mutex m_mutex;
    std::set<int> m_open;
    std::vector<int> m_closed;
    int m_opened = 0;
};

// A loopback HTTP server that answers every request with the same bytes, exactly as given (so a
// test can send header names in any case, or no length at all), and closes after each answer
// when asked to. One connection at a time.
class ScriptedHttpServer {
public:
    ScriptedHttpServer(std::string answer, bool closeAfterAnswer)
        : m_answer(std::move(answer)), m_closeAfterAnswer(closeAfterAnswer)
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedHttpServer()
    {
        m_stopping = true;
        m_thread.join();
    }

    std::uint16_t port() const { return m_listener.port(); }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    int connectionCount() const { return m_connections.load(); }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    void serve()
    {
        while (!m_stopping) {
            const Tavro::Testing::Fd connection = m_listener.accept(50);
            const int fd = connection.get();
            if (fd < 0) {
                continue;
            }
            ++m_connections;
            timeval timeout{0, 200'000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            std::string pending;
            while (!m_stopping) {
                const auto end = pending.find("\r\n\r\n");
                if (end == std::string::npos) {
                    char buffer[4096];
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got < 0 && errno == EAGAIN) {
                        continue;
                    }
                    if (got <= 0) {
                        break;
                    }
                    pending.append(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.push_back(pending.substr(0, end + 4));
                }
                pending.erase(0, end + 4);
                if (::send(fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL) < 0 || m_closeAfterAnswer) {
                    break;
                }
            }
        }
    }

    std::string m_answer;
    bool m_closeAfterAnswer;
    Tavro::Testing::Listener m_listener;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// Everything a stage needs: a captured log, the local HTTP server of the HTTP client tests, a
// stepping clock (100 ms a reading unless a test changes it), counted sockets and a flow state.
class LegacyStageTest : public Linkgauge::Test::HttpClientTest {
protected:
    void SetUp() override
    {
        HttpClientTest::SetUp();
        m_clock = std::make_shared<SteppingClock>(100'000);
        m_sockets = std::make_shared<CountingSocketApi>();
        m_environment = Tavro::Http::LegacyHttpEnvironment::platform();
        m_environment.clock = m_clock;
        m_environment.socketApi = m_sockets;
        m_environment.samplerPause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
        m_flow = std::make_unique<Tavro::Http::LegacyHttpFlowState>(m_environment);
    }

    void useClock(std::shared_ptr<SteppingClock> clock)
    {
        m_clock = std::move(clock);
        m_environment.clock = m_clock;
        m_flow->environment.clock = m_clock;
    }

    // A task of m_flow for the server URL, with its host resolved as the flows do.
    std::unique_ptr<Tavro::Http::LegacyHttpTask> makeTask(const std::string& url,
                                                          std::int64_t durationSeconds = 1)
    {
        auto task = std::make_unique<Tavro::Http::LegacyHttpTask>();
        task->flow = m_flow.get();
        task->url = url;
        task->baseUrl = url.substr(0, url.rfind('/') + 1);
        task->port = std::stoi(url.substr(url.rfind(':') + 1));
        task->durationSeconds = durationSeconds;
        task->requestCount = 3;
        task->downloadFile = "random4000x4000.jpg";
        Tavro::Posix::NameResolver resolver;
        task->addresses = resolver.resolve("127.0.0.1");
        m_flow->tasks[0] = task.get();
        m_flow->workerCount = 1;
        return task;
    }

    std::shared_ptr<Tavro::Http::IFactory> httpFactory() const { return factory(); }

    // The task's figures, read under the flow mutex as the sampler reads them.
    std::int64_t bytesOf(const Tavro::Http::LegacyHttpTask& task)
    {
        std::lock_guard<std::mutex> lock(m_flow->mutex);
        return task.bytes;
    }

    std::shared_ptr<SteppingClock> m_clock;
    std::shared_ptr<CountingSocketApi> m_sockets;
    Tavro::Http::LegacyHttpEnvironment m_environment;
    std::unique_ptr<Tavro::Http::LegacyHttpFlowState> m_flow;
};

// Everything written to a stdio stream, read back when the test asks.
class CapturedStream {
public:
    CapturedStream() : m_file(std::tmpfile()) {}
    ~CapturedStream() { std::fclose(m_file); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    std::FILE* file() const { return m_file; }
    std::string text() const
    {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string all;
        char buffer[256];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) {
            all.append(buffer, got);
        }
        return all;
    }

private:
    std::FILE* m_file;
};

}  // namespace LegacyTest
