#include "stages/StageUploadTCP.h"

#include <algorithm>
#include <utility>

#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/time/SuiteClock.h"
#include "stats/ConnectionStats.h"
#include "stats/StageStats.h"

namespace Tavro {

namespace {

constexpr double kShrinkFactor = 1.2;
constexpr double kGrowFactor = 1.1;

}  // namespace

StageUploadTCP::StageUploadTCP(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                               std::shared_ptr<ConnectionResolver> resolver,
                               std::shared_ptr<ThroughputCalculator> calculator,
                               std::shared_ptr<EngineStats::ThroughputStats> stats,
                               std::weak_ptr<IProgressListener> listener, StageStartTime startTime)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(stats),
            std::move(listener), startTime)
{
}

StageUploadTCP::~StageUploadTCP() = default;

std::size_t StageUploadTCP::bufferSizeFor(std::int64_t blockSize)
{
    if (blockSize <= 0) {
        return kDefaultBufferBytes;
    }
    return static_cast<std::size_t>(std::clamp<std::int64_t>(blockSize, kMinBufferBytes, kMaxBufferBytes));
}

std::string StageUploadTCP::requestLine(const Config::Stage& config, std::int64_t progressIntervalMicros)
{
    return "UPLOAD " + std::to_string(config.packetSizeBytes) + " " +
           std::to_string(static_cast<std::int64_t>(config.testDurationSeconds) * 1000) + " " +
           std::to_string(progressIntervalMicros / 1000) + "\n";
}

std::unique_ptr<KmodTransfer> StageUploadTCP::makeKmodTransfer(std::vector<std::uint8_t> command,
                                                               std::uint64_t transferSize,
                                                               std::uint64_t chunkSize, int socketFd)
{
    return std::make_unique<KmodTransfer>(this, std::move(command), transferSize, chunkSize, socketFd);
}

bool StageUploadTCP::calculatorDone() const
{
    return m_calculator && m_calculator->isDone();
}

void StageUploadTCP::addPendingBytes(std::uint64_t count)
{
    Stage::addPendingBytes(count + std::exchange(m_kmodCommandBytes, 0));
}

void StageUploadTCP::run()
{
    if (connect().isError() || hello(std::string()).isError()) {
        return;
    }
    const std::size_t bufferSize = bufferSizeFor(m_config.blockSize);
    if (m_config.blockSize != 0 && bufferSize < m_writeSize) {
        m_writeSize = bufferSize;
    }
    const std::string request = requestLine(m_config, m_stageSuite->config().updateIntervalMicros());
    const std::int64_t transferStart = now();
    std::int64_t lastAddMicros = transferStart;

    if (m_stageSuite->isKmodPresent() && m_config.enableKmod && runAccelerated(request, bufferSize)) {
        return;
    }

    // The connection and the clock do not change during the run: taken once, they keep locks
    // and shared counters out of the write loop. So does the calculator: the bytes are handed on
    // once per progress interval (more often would not report sooner), and only then is the
    // calculator asked whether the stage is done; a close or cancel is seen at every write.
    const std::shared_ptr<ISocket> connection = socket();
    const std::shared_ptr<SuiteClock> clock = m_stageSuite->clock();
    const auto clockMicros = [&clock] { return clock ? clock->nowMicros() : 0; };
    const std::int64_t interval = m_stageSuite->config().updateIntervalMicros();
    std::vector<std::uint8_t> reply(bufferSize - 1);
    std::int64_t lastHandOverMicros = lastAddMicros;
    std::int64_t unreported = 0;
    bool firstTransfer = true;
    bool counting = false;
    bool going = !isStopped() && !calculatorDone();
    while (going) {
        const std::int64_t commandStart = clockMicros();
        const Outcome<std::int64_t> sent = sendCommand(request);
        if (!sent.ok) {
            fail("Cannot write: ", sent.error);
            return;
        }
        // The line is part of the announced bytes: it counts, and the payload makes up the rest.
        Stage::addPendingBytes(static_cast<std::uint64_t>(sent.value));
        std::int64_t remaining = m_config.packetSizeBytes - sent.value;

        while (going && remaining > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, m_writeSize));
            const std::int64_t t1 = lastAddMicros;
            const std::uint8_t* payload = m_stageSuite->takeRandomBytes(bufferSize);
            if (payload == nullptr) {
                reportError(kExchangeErrorCode, "Failed to get random data.");
                return;
            }
            const bool more = remaining > static_cast<std::int64_t>(n);
            const Outcome<std::int64_t> written = connection->write(payload, n, false, more);
            if (!written.ok) {
                fail("Cannot write: ", written.error);
                return;
            }
            remaining -= written.value;
            lastAddMicros = clockMicros();
            if (firstTransfer && !counting) {
                // The connection's start-up is not part of the measurement.
                if (lastAddMicros - commandStart < kWarmUpMicros) {
                    going = !isStopped();
                    continue;
                }
                counting = true;
            }
            unreported += written.value;
            if (lastAddMicros - lastHandOverMicros >= interval) {
                addBytes(false, std::exchange(unreported, 0));
                lastAddMicros = clockMicros();
                lastHandOverMicros = lastAddMicros;
                going = !isStopped() && !calculatorDone();
            } else {
                going = !isStopped();
            }
            // Past the start-up the socket buffer is full, so a write takes as long as the link
            // needs to drain it: the write size follows the link from here on.
            if (lastAddMicros - transferStart > kAdaptAfterMicros) {
                adaptWriteSize(lastAddMicros - t1, interval, bufferSize);
            }
        }
        addBytes(true, std::exchange(unreported, 0));
        firstTransfer = false;

        // A transfer cut short by the end of the stage gets no reply: the server still waits for
        // the rest of its payload.
        going = !isStopped() && !calculatorDone();
        if (!going) {
            break;
        }
        const Outcome<std::int64_t> got = connection->read(reply.data(), reply.size(), false, false);
        if (!got.ok) {
            fail("Cannot read: ", got.error);
            return;
        }
        if (got.value == 0) {
            fail("Cannot read: ", Error(ErrorCode::ReadFailed, "Connection closed by the server"));
            return;
        }
        if (isErrorReply(reply.data(), got.value, false)) {
            reportError(kExchangeErrorCode, "Protocol error");
            return;
        }
    }
    finish();
}

bool StageUploadTCP::runAccelerated(const std::string& request, std::size_t bufferSize)
{
    const std::shared_ptr<ISocket> connection = socket();
    std::vector<std::uint8_t> command = encryptor()->encode(request.data(), request.size(), true);
    m_kmodCommandBytes = command.size();
    std::unique_ptr<KmodTransfer> transfer = makeKmodTransfer(
        std::move(command), static_cast<std::uint64_t>(std::max<std::int64_t>(0, m_config.packetSizeBytes)),
        bufferSize, connection ? connection->descriptor() : -1);
    if (transfer && transfer->run()) {
        return true;
    }
    // Refused: the module sent nothing, so its line does not count.
    m_kmodCommandBytes = 0;
    return false;
}

void StageUploadTCP::fail(const std::string& what, const Error& cause)
{
    notifyError(Error(kExchangeErrorCode, what + cause.message, cause));
}

void StageUploadTCP::adaptWriteSize(std::int64_t writeMicros, std::int64_t intervalMicros,
                                    std::size_t bufferSize)
{
    if (writeMicros > intervalMicros) {
        if (m_writeSize > kMinBufferBytes) {
            m_writeSize = std::max<std::size_t>(
                kMinBufferBytes, static_cast<std::size_t>(static_cast<double>(m_writeSize) / kShrinkFactor));
        }
    } else if (m_writeSize < bufferSize) {
        m_writeSize = std::min<std::size_t>(
            bufferSize, static_cast<std::size_t>(static_cast<double>(m_writeSize) * kGrowFactor));
    }
}

void StageUploadTCP::finish()
{
    // The accelerator finishes without a last report of its own.
    Stage::addBytes(true, 0);
    if (const std::shared_ptr<ISocket> connection = socket()) {
        connection->close();
    }
    if (const std::shared_ptr<EngineStats::ConnectionStats>& stats = connectionStats()) {
        stats->setClosedAt(now());
    }
    if (m_calculator) {
        m_calculator->refresh();
    }
    Stage::finish();
}

}  // namespace Tavro
