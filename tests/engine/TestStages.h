#pragma once

// Small stage objects for the tests of the threaded stage and the suite. A connection stage
// connects to the peer, greets it, then does what its script says: fails on cue, blocks in a
// read, downloads a number of bytes, or adds bytes without the network until its calculator is
// done; then it finishes. Companions fail at once or finish when the stage ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/Suite.h"
#include "engine/ThreadedStage.h"
#include "stages/framework/Stage.h"
#include "stages/framework/StageFactory.h"
#include "stats/StageStats.h"

namespace Tavro::Testing {

struct StageScript {
    bool connect = true;    // connect and greet first
    std::set<int> failing;  // connections (1-based, in creation order) that fail after the greeting
    bool failEveryConnection = false;
    bool blockInRead = false;        // wait for bytes the peer never sends
    std::int64_t downloadBytes = 0;  // "DOWNLOAD n" and count what comes
    bool spinUntilDone = false;      // add bytes until the calculator is done
    bool idle = false;               // wait, without the network, until the stage ends
    int finishJitterMicros = 0;      // a random pause (0..this) before finishing
    std::int64_t latencyMicros = 0;  // a latency stage completes with this latency
    bool companionsFail = false;     // companions fail at once instead of waiting for the stage's end
    // Connections start their work once this many companions have failed.
    int companionFailuresAwaited = 0;

    std::atomic<int> companionFailures{0};  // companion failures reported so far
    std::mutex companionMutex;
    std::condition_variable companionFailed;  // notified at each companion failure
    std::atomic<int> running{0};              // stage objects inside run()
};

class TestStage : public Stage {
public:
    TestStage(const StageRequest& request, std::shared_ptr<StageScript> script, int number)
        : Stage(request.suite, request.config, request.resolver, request.calculator,
                std::dynamic_pointer_cast<EngineStats::ThroughputStats>(request.stageStats), request.listener,
                request.startTime),
          m_script(std::move(script)),
          m_number(number)
    {
    }

    int errorCode() const override { return m_config.type == StageType::Latency ? 0 : 3; }

    void run() override
    {
        ++m_script->running;
        body();
        --m_script->running;
    }

private:
    void body()
    {
        if (m_script->connect && (connect().isError() || hello(std::string()).isError())) {
            return;
        }
        if (m_script->failEveryConnection || m_script->failing.count(m_number) > 0) {
            reportError(errorCode(), "Connection " + std::to_string(m_number) + " failed on cue");
            close();
            return;
        }
        if (m_script->blockInRead) {
            Outcome<std::vector<std::uint8_t>> got = receive(4096);
            if (!got.ok || got.value.empty()) {
                reportError(errorCode(), "Connection lost");  // silent once the stage closed us
            }
            return;
        }
        if (m_script->latencyMicros > 0 && m_config.type == StageType::Latency) {
            if (std::shared_ptr<IProgressListener> listener = progressListener()) {
                listener->onStageCompleted(m_suite, Reading(m_script->latencyMicros, m_script->latencyMicros,
                                                            0, 0, 1000, 1.0, 0, 0, Error()));
            }
            close();
            return;
        }
        if (m_script->downloadBytes > 0 && !download()) {
            return;
        }
        // A companion's thread may start after the connections are done; a test that needs its
        // failure to reach a running stage holds the connections until it has.
        if (m_script->companionFailuresAwaited > 0) {
            std::unique_lock<std::mutex> lock(m_script->companionMutex);
            m_script->companionFailed.wait_for(lock, std::chrono::seconds(30), [this] {
                return m_script->companionFailures.load() >= m_script->companionFailuresAwaited;
            });
        }
        while (m_script->idle && isRunning()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (m_script->spinUntilDone) {
            while (isRunning()) {
                addBytes(true, 1000);
                std::this_thread::yield();
            }
        }
        if (m_script->finishJitterMicros > 0) {
            std::mt19937 random(static_cast<std::uint32_t>(m_number) * 7919u +
                                static_cast<std::uint32_t>(now()));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % m_script->finishJitterMicros));
        }
        finish();
        close();
    }

    bool download()
    {
        if (!sendCommand("DOWNLOAD " + std::to_string(m_script->downloadBytes) + "\n").ok) {
            reportError(errorCode(), "Cannot send DOWNLOAD");
            return false;
        }
        std::int64_t remaining = m_script->downloadBytes;
        while (remaining > 0 && isRunning()) {
            Outcome<std::vector<std::uint8_t>> got = receive(65536);
            if (!got.ok || got.value.empty()) {
                reportError(errorCode(), "Download broke off");
                return false;
            }
            remaining -= static_cast<std::int64_t>(got.value.size());
            addBytes(false, static_cast<std::int64_t>(got.value.size()));
        }
        addBytes(true, 0);
        return true;
    }

    std::shared_ptr<StageScript> m_script;
    int m_number;
};

class TestCompanion : public Stage {
public:
    TestCompanion(const StageRequest& request, std::shared_ptr<StageScript> script)
        : Stage(request.suite, request.config, request.resolver, request.calculator, request.listener,
                request.startTime, false),
          m_script(std::move(script))
    {
    }

    int errorCode() const override { return 9; }

    void run() override
    {
        if (m_script->companionsFail) {
            reportError(errorCode(), "Companion failed on cue");
            {
                std::lock_guard<std::mutex> lock(m_script->companionMutex);
                ++m_script->companionFailures;
            }
            m_script->companionFailed.notify_all();
            return;
        }
        while (isRunning()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        finish();
    }

private:
    std::shared_ptr<StageScript> m_script;
};

// Makes TestStage connections and TestCompanion companions, and records what it made.
class TestStageFactory : public IStageFactory {
public:
    explicit TestStageFactory(std::shared_ptr<StageScript> script) : m_script(std::move(script)) {}

    std::shared_ptr<BaseStage> createStage(const StageRequest& request) override
    {
        if (request.config.type == StageType::None) {
            return nullptr;
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_requests.push_back(request.config);
        if (auto threaded = std::dynamic_pointer_cast<ThreadedStage>(request.listener)) {
            m_threadedStages.push_back(threaded);
        }
        if (request.config.type != request.parentType) {
            return std::make_shared<TestCompanion>(request, m_script);
        }
        return std::make_shared<TestStage>(request, m_script, ++m_connections[request.config.type]);
    }

    // Connections made for stages of the type, replacements and scaling included.
    int connections(StageType type) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto found = m_connections.find(type);
        return found == m_connections.end() ? 0 : found->second;
    }

    std::vector<Config::Stage> requests() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_requests;
    }

    // The threaded stage that asked last for a connection.
    std::shared_ptr<ThreadedStage> lastThreadedStage() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_threadedStages.empty() ? nullptr : m_threadedStages.back().lock();
    }

private:
    std::shared_ptr<StageScript> m_script;
    mutable std::mutex m_mutex;
    std::map<StageType, int> m_connections;
    std::vector<Config::Stage> m_requests;
    std::vector<std::weak_ptr<ThreadedStage>> m_threadedStages;
};

}  // namespace Tavro::Testing
