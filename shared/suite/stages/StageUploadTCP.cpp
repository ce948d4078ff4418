#include "stages/StageUploadTCP.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"

namespace Tavro {

namespace {

constexpr double kWriteGrowFactor = 1.1;

}  // namespace

std::string StageUploadTCP::requestLine(const Config::Stage& config, std::int64_t progressIntervalMicros)
{
    return "UPLOAD " + std::to_string(config.packetSizeBytes) + " " +
           std::to_string(static_cast<std::int64_t>(config.testDurationSeconds) * 1000) + " " +
           std::to_string(progressIntervalMicros / 1000) + "\n";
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
    HandOver handOver(*this);
    const std::int64_t transferStart = handOver.lastMicros();

    if (m_stageSuite->isKmodPresent() && m_config.enableKmod && runAccelerated(request, bufferSize)) {
        return;
    }

    // The connection does not change during the run: taken once, it keeps a lock out of the write
    // loop. The calculator is asked whether the stage is done only when bytes are handed over; a
    // close or cancel is seen at every write.
    const std::shared_ptr<ISocket> connection = socket();
    std::vector<std::uint8_t> reply(bufferSize - 1);
    // The request line counts once, at its length, with the first report; the progress interval
    // starts now.
    Stage::addPendingBytes(request.size());
    handOver.restartInterval();
    bool firstTransfer = true;
    bool counting = false;
    bool going = !isStopped() && !calculatorDone();
    while (going) {
        const std::int64_t commandStart = handOver.clockMicros();
        const Outcome<std::int64_t> sent = sendCommand(request);
        if (!sent.ok) {
            fail("Cannot write: ", sent.error);
            return;
        }
        // The line is part of the announced bytes: the payload makes up the rest.
        std::int64_t remaining = m_config.packetSizeBytes - sent.value;

        while (going && remaining > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(remaining, m_writeSize));
            const std::int64_t t1 = handOver.lastMicros();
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
            const std::int64_t writtenAt = handOver.stamp();
            if (firstTransfer && !counting) {
                // The connection's start-up is not part of the measurement: the first counted
                // report comes one progress interval after its last write.
                if (writtenAt - commandStart < kWarmUpMicros) {
                    handOver.restartInterval();
                    going = !isStopped();
                    continue;
                }
                counting = true;
            }
            if (handOver.add(written.value)) {
                going = !isStopped() && !calculatorDone();
            } else {
                going = !isStopped();
            }
            // Past the start-up the socket buffer is full, so a write takes as long as the link
            // needs to drain it: the write size follows the link from here on.
            if (handOver.lastMicros() - transferStart > kAdaptAfterMicros) {
                m_writeSize = adaptedChunk(m_writeSize, handOver.lastMicros() - t1, handOver.intervalMicros(),
                                           bufferSize, kWriteGrowFactor);
            }
        }
        handOver.handOverFinal();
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
    std::vector<std::uint8_t> command = kmodCommand(request);
    m_kmodCommandBytes = command.size();
    if (runKmodTransfer(std::move(command),
                        static_cast<std::uint64_t>(std::max<std::int64_t>(0, m_config.packetSizeBytes)),
                        bufferSize)) {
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

void StageUploadTCP::endConnection()
{
    if (const std::shared_ptr<ISocket> connection = socket()) {
        connection->close();
    }
}

}  // namespace Tavro
