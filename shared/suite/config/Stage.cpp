/*
 * Builds the per-stage settings of a test run from the configuration. Stage::readTransfer fills a
 * download or upload stage key by key, using EngineSettings values as fallbacks and the stage's
 * own block path for the MendedBlock. Latency and PacketLoss start from fixed constructor
 * arguments and then read their own blocks. Traceroute only stores a host and a config text.
 * Transfer flags start from a per-type default and readTransferFlags then overrides them bit by
 * bit.
 */
#include "config/Stage.h"

#include "config/ValueMending.h"
#include "platform/net/TransferFlag.h"

namespace Tavro::Config {

namespace {

// Download stages start with the Trunc and SchedRt bits and every other type with none;
// readTransferFlags can add or clear any of them.
constexpr uint8_t kDownloadTransferFlags = TransferFlag::Trunc | TransferFlag::SchedRt;

// Where the stage's block sits in the configuration document.
std::string stagePath(StageType type)
{
    switch (type) {
        case StageType::Latency:
            return "suite.testStage.latency";
        case StageType::PacketLoss:
            return "suite.testStage.packetLoss";
        case StageType::Download:
            return "suite.testStage.download";
        case StageType::Upload:
            return "suite.testStage.upload";
        default:
            // Any other type, Traceroute among them, gets an empty path.
            return "";
    }
}

// A byte count read as unsigned 64 bits that must also fit the stage's signed field.
int64_t readByteCount(const MendedBlock& block, const std::string& key, uint64_t defaultValue)
{
    return static_cast<int64_t>(block.fitsSigned64(key, defaultValue));
}

}  // namespace

// A zero packet size falls back to maxBytesPerConnection, a zero thread count to 1 and a zero
// timeout to 3. packetSizeBytes uses the maxBytesPerConnection parameter, not the member, so
// member declaration order does not affect it.
Stage::Stage(StageType type, uint8_t networkTimeout, uint16_t testDurationSeconds,
             int64_t maxBytesPerConnection, int64_t packetSizeBytes, uint8_t threadCount, int64_t pingCount,
             int64_t packetLossDelayMicroseconds, bool isPerThreadSamplingEnabled,
             int64_t perThreadSampleInterval, int32_t sendBufferSizeBytes, int32_t recvBufferSizeBytes,
             const ConnectionStrategies& connectionStrategies)
    : type(type),
      testDurationSeconds(testDurationSeconds),
      maxBytesPerConnection(maxBytesPerConnection),
      packetSizeBytes(packetSizeBytes == 0 ? maxBytesPerConnection : packetSizeBytes),
      threadCount(threadCount == 0 ? 1 : threadCount),
      networkTimeout(networkTimeout == 0 ? 3 : networkTimeout),
      pingCount(pingCount),
      packetLossDelayMicroseconds(packetLossDelayMicroseconds),
      isPerThreadSamplingEnabled(isPerThreadSamplingEnabled),
      perThreadSampleInterval(perThreadSampleInterval),
      sendBufferSizeBytes(sendBufferSizeBytes),
      recvBufferSizeBytes(recvBufferSizeBytes),
      transferFlags(type == StageType::Download ? kDownloadTransferFlags : 0),
      isServerUploadEnabled(type == StageType::Upload),
      connectionStrategies(connectionStrategies)
{
}

Stage Stage::readTransfer(const OptionalNode& node, StageType type, const EngineSettings& engine)
{
    const MendedBlock block(node, stagePath(type));
    // Starts from a default-built Stage, so any field not set below keeps Stage's default member
    // value.
    Stage stage;
    stage.type = type;
    stage.isSuperSpeedEnabled = engine.isSuperSpeedEnabled;
    // Set here because this path skips the constructor that derives the flags and server-upload
    // switch from the type.
    stage.transferFlags = type == StageType::Download ? kDownloadTransferFlags : 0;
    stage.isServerUploadEnabled = type == StageType::Upload;

    // A stage without a connection would neither finish nor fail.
    stage.threadCount = block.atLeastOne("threadCount", engine.threadCount);
    stage.testDurationSeconds = readOptional("testDurationSeconds", node, engine.testDurationSeconds);
    stage.minTestDurationSeconds =
        readOptional("minTestDurationSeconds", node, engine.minTestDurationSeconds);
    // blockSize has no engine-level fallback; when absent it is 0.
    stage.blockSize = block.notNegative("blockSize", int64_t{0});
    stage.packetSizeBytes = readByteCount(block, "packetSizeBytes", engine.packetSizeBytes);
    // The send buffer falls back to the engine's upload buffer and the receive buffer to its
    // download buffer.
    stage.sendBufferSizeBytes = block.bufferSize("sendBufferSizeBytes", engine.tcpUploadBufferBytes);
    stage.recvBufferSizeBytes = block.bufferSize("recvBufferSizeBytes", engine.tcpDownloadBufferBytes);
    stage.enableKmod = readOptional("enableKmod", node, true);

    if (type == StageType::Download) {
        stage.maxBytesPerConnection =
            readByteCount(block, "maxBytesPerConnection", engine.downloadMaxBytesPerConnection);
        // Only download stages read "connectionStrategies"; the stage's own list is passed in to
        // be filled.
        readConnectionStrategies(childNode(node, "connectionStrategies"), stage.connectionStrategies);
    } else if (type == StageType::Upload) {
        stage.maxBytesPerConnection =
            readByteCount(block, "maxBytesPerConnection", engine.uploadMaxBytesPerConnection);
        // The default true matches the value set above, so in practice this key can only turn
        // server upload off.
        stage.isServerUploadEnabled = readOptional("isServerUploadEnabled", node, true);
        // Stored as 1 or 0 rather than as a bool.
        stage.isClientPrimaryMeasureMethod =
            readOptional("isClientPrimaryMeasureMethod", node, false) ? 1 : 0;
    }
    // Applied last, so explicit flag keys override the type default for both directions.
    stage.transferFlags = readTransferFlags(childNode(node, "transferFlags"), stage.transferFlags);
    return stage;
}

// The fixed arguments give a 3-second timeout, 15 seconds, one thread, a 50000 µs delay and
// buffers of -1. The block then overrides the ping count, duration, timeout, method and flags.
Latency::Latency(const OptionalNode& node)
    : Stage(StageType::Latency, 3, 15, 0, 0, 1, 0, 50000, false, 100, -1, -1, defaultConnectionStrategies())
{
    const MendedBlock block(node, stagePath(StageType::Latency));
    // A negative count would ping for ever.
    pingCount = block.notNegative("pingCount", int64_t{5});
    testDurationSeconds = readOptional<uint16_t>("testDurationSeconds", node, 15);
    networkTimeout = readOptional<uint8_t>("networkTimeout", node, 3);
    // Defaults to "Min"; an unknown text becomes Mean through parseLatencyMethod.
    std::string methodText = readOptional<std::string>("method", node, "Min");
    method = parseLatencyMethod(methodText);
    // A Latency stage starts with no flag bits, so only keys set to true turn bits on.
    transferFlags = readTransferFlags(childNode(node, "transferFlags"), transferFlags);
}

PacketLoss::PacketLoss(int64_t pingCount, int64_t packetLossDelayMicroseconds, uint16_t testDurationSeconds,
                       double packetLossSendCutoffPercentage)
    : Stage(StageType::PacketLoss, 3, testDurationSeconds, 0, 0, 1, pingCount, packetLossDelayMicroseconds,
            false, 100, -1, -1, defaultConnectionStrategies())
{
    // The cutoff is the only value that is not a Stage constructor argument, so it is set in the
    // body.
    this->packetLossSendCutoffPercentage = packetLossSendCutoffPercentage;
}

// The duration of 0 in the base call is replaced below by the key, whose default is 15.
PacketLoss::PacketLoss(const OptionalNode& node)
    : Stage(StageType::PacketLoss, 3, 0, 0, 0, 1, 0, 50000, false, 100, -1, -1, defaultConnectionStrategies())
{
    const MendedBlock block(node, stagePath(StageType::PacketLoss));
    pingCount = block.notNegative("pingCount", int64_t{500});
    // Both counts go through notNegative; the cutoff and timeout use plain readOptional.
    packetLossDelayMicroseconds = block.notNegative("packetLossDelayMicroseconds", int64_t{50000});
    testDurationSeconds = readOptional<uint16_t>("testDurationSeconds", node, 15);
    packetLossSendCutoffPercentage = readOptional<double>("packetLossSendCutoffPercentage", node, 0.5);
    networkTimeout = readOptional<uint8_t>("networkTimeout", node, 3);
}

Traceroute::Traceroute(const std::string& host, const std::string& config)
    : Stage(StageType::Traceroute, 3, 15, 0, 0, 1, 0, 50000, false, 100, -1, -1,
            defaultConnectionStrategies())
{
    // this-> separates the members from the parameters of the same name.
    this->host = host;
    this->config = config;
}

// With an absent node every readOptional returns its fallback, so the flags come back unchanged.
uint8_t readTransferFlags(const OptionalNode& node, uint8_t flags)
{
    const std::pair<const char*, uint8_t> keys[] = {
        {"nodelay", TransferFlag::NoDelay}, {"msgmore", TransferFlag::MsgMore},
        {"trunc", TransferFlag::Trunc},     {"waitall", TransferFlag::WaitAll},
        {"schedrt", TransferFlag::SchedRt},
    };
    for (const auto& [key, bit] : keys) {
        // The current bit is the fallback, so a missing, null or non-boolean key leaves that bit
        // alone; true sets it and false clears it. For example, Trunc|SchedRt with "trunc": false
        // leaves only SchedRt.
        if (readOptional<bool>(key, node, (flags & bit) != 0)) {
            flags = static_cast<uint8_t>(flags | bit);
        } else {
            flags = static_cast<uint8_t>(flags & ~bit);
        }
    }
    return flags;
}

}  // namespace Tavro::Config
