#pragma once

#include "config/ConnectionStrategy.h"
#include "config/EngineSettings.h"
#include "config/LatencyMethod.h"
#include "config/ReadOptional.h"
#include "config/StageType.h"

#include <cstdint>
#include <string>

namespace Tavro::Config {

// The configuration of one measurement stage. Every stage object, companion and connection
// resolver keeps its own copy; copies share the strategy objects.
class Stage {
public:
    Stage() = default;
    // Normalises three values: a network time-out of 0 becomes 3, a packet size of 0 becomes the
    // byte limit, a thread count of 0 becomes 1.
    Stage(StageType type, uint8_t networkTimeout, uint16_t testDurationSeconds, int64_t maxBytesPerConnection,
          int64_t packetSizeBytes, uint8_t threadCount, int64_t pingCount,
          int64_t packetLossDelayMicroseconds, bool isPerThreadSamplingEnabled,
          int64_t perThreadSampleInterval, int32_t sendBufferSizeBytes, int32_t recvBufferSizeBytes,
          const ConnectionStrategies& connectionStrategies);
    Stage(const Stage&) = default;
    Stage(Stage&&) = default;
    Stage& operator=(const Stage&) = default;
    Stage& operator=(Stage&&) = default;
    virtual ~Stage() = default;

    // Reads "suite.testStage.download" (type Download) or "suite.testStage.upload" (type Upload);
    // the engine settings give the defaults. Throws std::logic_error for an invalid
    // "connectionStrategies" block of a download.
    static Stage readTransfer(const OptionalNode& node, StageType type, const EngineSettings& engine);

    StageType type = StageType::None;
    uint16_t testDurationSeconds = 15;
    uint16_t minTestDurationSeconds = 5;
    int64_t maxBytesPerConnection = 0;
    int64_t packetSizeBytes = 0;
    uint8_t threadCount = 1;
    uint8_t networkTimeout = 3;
    int64_t pingCount = 0;
    LatencyMethod method = LatencyMethod::Mean;
    bool isSuperSpeedEnabled = true;
    uint8_t progressSmoothing = 20;
    int64_t packetLossDelayMicroseconds = 50000;
    bool isPerThreadSamplingEnabled = false;
    int64_t perThreadSampleInterval = 100;
    int32_t sendBufferSizeBytes = -1;
    int32_t recvBufferSizeBytes = -1;
    std::string host;
    std::string config;
    int64_t blockSize = 0;
    uint8_t transferFlags = 0;
    bool isServerUploadEnabled = false;
    int32_t isClientPrimaryMeasureMethod = 1;
    bool enableKmod = true;
    ConnectionStrategies connectionStrategies = defaultConnectionStrategies();
    double packetLossSendCutoffPercentage = 0.5;
    bool isCpuMetricsEnabled = false;
};

// The idle-latency stage.
class Latency : public Stage {
public:
    // Reads "suite.testStage.latency".
    explicit Latency(const OptionalNode& node);
    using Stage::Stage;
};

// The packet-loss stage (the suite-wide measurement that spans the transfers).
class PacketLoss : public Stage {
public:
    PacketLoss(int64_t pingCount, int64_t packetLossDelayMicroseconds, uint16_t testDurationSeconds,
               double packetLossSendCutoffPercentage);
    // Reads "suite.testStage.packetLoss".
    explicit PacketLoss(const OptionalNode& node);
};

class Traceroute : public Stage {
public:
    Traceroute(const std::string& host, const std::string& config);
};

// Sets or clears each transfer-flag bit from the "transferFlags" block; a missing key, or a
// missing block, keeps the bit.
uint8_t readTransferFlags(const OptionalNode& node, uint8_t flags);

}  // namespace Tavro::Config
