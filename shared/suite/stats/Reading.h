#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/Server.h"
#include "config/StageType.h"
#include "platform/errors/Error.h"
#include "stats/AggregatedMeasurement.h"

namespace Tavro {

// Who measured a reading.
enum class ReadingSide : int32_t {
    Server = 0,
    Client = 1,
};

// Figures of a stage at the moment it was declared complete (kept when a stage stops early).
struct ReadingCompletion {
    bool complete = false;
    int64_t elapsedMicros = 0;
    int64_t bytes = 0;
    int64_t speed = 0;
    int64_t peakWindowSpeed = 0;
    int64_t sampleSpeed = 0;
    int64_t averageSpeed = 0;
};

// One throughput sample of the throughput calculator.
struct ThroughputSample {
    int64_t elapsedMicros = 0;  // since the stage start
    int64_t timeMicros = 0;     // suite clock
    int64_t bytes = 0;          // total so far
    int64_t speed = 0;          // bytes per second since the previous sample
};

// The latest interval sample of one connection thread.
struct ConnectionSample {
    int64_t bytes = 0;
    int64_t timeMillis = 0;  // stage-elapsed milliseconds of the last update
    int64_t threadId = 0;
    int64_t speed = 0;  // stage speed at that moment, bytes per second
    uint8_t connectionCount = 0;
};

// The one record in which the engine reports a measurement: progress while a stage runs and its
// final figures when it completes. Copied by value; not locked.
class Reading {
public:
    Reading() = default;
    // The latency stage's reading: stage type latency, every other field at its default.
    Reading(int64_t latencyMicros, int64_t lastPingMicros, int64_t startMicros, int64_t startWallMicros,
            int64_t elapsedMicros, double progress, int64_t jitterMicros, int32_t transport,
            const Error& error);
    Reading(const Reading&) = default;
    Reading(Reading&&) = default;
    Reading& operator=(const Reading&) = default;
    Reading& operator=(Reading&&) = default;
    ~Reading() = default;

    // Progress exactly 1.0, or marked complete.
    bool isComplete() const;
    void markComplete();
    // Loss in percent, clamped to [0, 100]; -1.0 when there is no figure.
    double packetLossPercent() const;
    double speedMegabits() const;
    std::string sideName() const;
    std::string startTimeText() const;
    std::string endTimeText() const;
    void setSnapshot(const Reading& other);

    int64_t m_speed = 0;
    double m_progress = 0.0;
    int64_t m_bytes = 0;
    int64_t m_latencyMicros = 0;
    int64_t m_lastPingMicros = 0;
    int32_t m_transport = 0;
    Error m_error;
    int64_t m_startMicros = 0;
    int64_t m_startWallMicros = 0;
    int64_t m_elapsedMicros = 0;
    int64_t m_sampleSpeed = 0;
    int64_t m_peakWindowSpeed = 0;
    int64_t m_averageSpeed = 0;
    std::deque<ThroughputSample> m_samples;
    int64_t m_sampleCount = 0;
    int32_t m_packetsSent = -1;
    int32_t m_packetsReceived = -1;
    int32_t m_packetsDuplicated = -1;
    int32_t m_packetMaxId = -1;
    int32_t m_stageType = static_cast<int32_t>(StageType::None);
    int64_t m_jitterMicros = 0;
    int64_t m_connectionCount = 0;
    ReadingCompletion m_completion;
    std::deque<ConnectionSample> m_connectionSamples;
    uint16_t m_failedConnections = 0;
    std::shared_ptr<const Reading> m_snapshot;
    int32_t m_side = static_cast<int32_t>(ReadingSide::Client);
    std::optional<std::vector<Server>> m_servers;
    EngineStats::LoadedLatency::AggregatedMeasurement m_latency;
};

}  // namespace Tavro
