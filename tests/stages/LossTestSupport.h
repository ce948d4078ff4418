#pragma once

// Pieces of the loaded-latency and packet-loss tests: the local peer, a listener that also keeps
// latency events, and a stage factory whose transfers move no bytes over the network (they count
// time-paced bytes until their calculator is done) while every other stage is the engine's own.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/Suite.h"
#include "engine/ThreadedStage.h"
#include "peer/Peer.h"
#include "platform/text/JsonHelpers.h"
#include "stages/framework/Stage.h"
#include "stages/framework/StageFactory.h"
#include "stats/AggregatedMeasurement.h"
#include "stats/SuiteStats.h"
#include "support/LocalPeer.h"
#include "support/StageTestSupport.h"

namespace Tavro::Testing {

struct LatencyEvent {
    int kind = -1;
    EngineStats::LoadedLatency::AggregatedMeasurement aggregate;
};

class LatencyRecorder : public RecordingListener {
public:
    void onLatencyProgress(int kind, const EngineStats::LoadedLatency::AggregatedMeasurement& window) override
    {
        std::lock_guard<std::mutex> guard(m_latencyMutex);
        m_windows.push_back({kind, window});
    }
    void onLatencyResult(int kind, const EngineStats::LoadedLatency::AggregatedMeasurement& series) override
    {
        std::lock_guard<std::mutex> guard(m_latencyMutex);
        m_results.push_back({kind, series});
    }
    std::vector<LatencyEvent> windows() const
    {
        std::lock_guard<std::mutex> guard(m_latencyMutex);
        return m_windows;
    }
    std::vector<LatencyEvent> results() const
    {
        std::lock_guard<std::mutex> guard(m_latencyMutex);
        return m_results;
    }

private:
    mutable std::mutex m_latencyMutex;
    std::vector<LatencyEvent> m_windows;
    std::vector<LatencyEvent> m_results;
};

inline std::vector<LatencyEvent> ofKind(const std::vector<LatencyEvent>& events, int kind)
{
    std::vector<LatencyEvent> matching;
    for (const LatencyEvent& event : events) {
        if (event.kind == kind) {
            matching.push_back(event);
        }
    }
    return matching;
}

// A transfer connection without network: counts bytes at a steady pace until its calculator is
// done, then finishes.
class PacedTransfer : public Stage {
public:
    explicit PacedTransfer(const StageRequest& request)
        : Stage(request.suite, request.config, request.resolver, request.calculator, nullptr,
                request.listener, request.startTime)
    {
    }
    int errorCode() const override { return 3; }
    void run() override
    {
        while (isRunning()) {
            addBytes(false, 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        finish();
    }
};

// Transfers are PacedTransfer; everything else (the companions under test) the engine's own.
class PacedTransferFactory : public IStageFactory {
public:
    std::shared_ptr<BaseStage> createStage(const StageRequest& request) override
    {
        if (request.config.type == StageType::Download || request.config.type == StageType::Upload) {
            return std::make_shared<PacedTransfer>(request);
        }
        return m_engine.createStage(request);
    }

private:
    StageFactory m_engine;
};

// The suite statistics as written, read back by a strict parser (throws when not JSON).
inline nlohmann::json suiteStatsJson(Suite& suite)
{
    return nlohmann::json::parse(writeJsonText(suite.suiteStats()->toJson(), false));
}

// A transfer stage of the given length (whole seconds, never 0).
inline Config::Stage timedTransferStage(StageType type, std::uint16_t seconds)
{
    Config::Stage stage = stageConfig(type);
    stage.testDurationSeconds = seconds;
    stage.minTestDurationSeconds = 0;
    stage.networkTimeout = 1;
    return stage;
}

}  // namespace Tavro::Testing
