#include "stages/StageDownloadTCP.h"

#include <algorithm>
#include <vector>

#include "engine/IStageSuite.h"

namespace Tavro {

namespace {

// The read size grows by the factor it shrinks by.
constexpr double kReadGrowFactor = TransferStage::kShrinkFactor;

}  // namespace

std::int64_t StageDownloadTCP::requestBytesFor(const Config::Stage& config)
{
    return config.maxBytesPerConnection > 0 ? config.maxBytesPerConnection : config.packetSizeBytes;
}

void StageDownloadTCP::run()
{
    if (connect().isError() || hello(std::string()).isError()) {
        return;
    }
    const std::size_t bufferSize = bufferSizeFor(m_config.blockSize);
    if (m_config.blockSize != 0) {
        m_receiveChunk = std::min<std::uint64_t>(m_receiveChunk, bufferSize);
    }
    const std::int64_t requestBytes = requestBytesFor(m_config);
    if (requestBytes <= 0) {
        // Every block would be empty: the requests would follow one another as fast as the
        // socket takes them, with nothing to read.
        reportError(errorCode(), "Invalid download size: " + std::to_string(requestBytes));
        return;
    }
    const std::string request = "DOWNLOAD " + std::to_string(requestBytes) + "\n";

    if (m_stageSuite->isKmodPresent() && m_config.enableKmod &&
        runKmodTransfer(kmodCommand(request), static_cast<std::uint64_t>(requestBytes), bufferSize)) {
        return;
    }

    // The connection does not change during the run: taken once, it keeps a lock out of the read
    // loop. The calculator is asked whether the stage is done only when bytes are handed over; a
    // close or cancel is seen at every read.
    const std::shared_ptr<ISocket> connection = socket();
    std::vector<std::uint8_t> buffer(bufferSize);
    HandOver handOver(*this);
    bool running = isRunning();
    bool firstRequest = true;
    while (running) {
        if (!sendRequest(request)) {
            return;
        }
        if (firstRequest) {
            // One request stays ahead of the block being read, so the server never waits.
            firstRequest = false;
            continue;
        }
        std::int64_t received = 0;
        bool firstRead = true;
        while (received < requestBytes && running) {
            const std::int64_t t1 = handOver.lastMicros();
            // A read never runs into the next response: each block then starts where a response
            // (or an error reply) starts, and the request ahead stays a whole request ahead. The
            // first read of a block is a copy only so that an error reply can be seen: it takes
            // no more than one could hold.
            std::int64_t want =
                std::min<std::int64_t>(static_cast<std::int64_t>(m_receiveChunk), requestBytes - received);
            if (firstRead) {
                want = std::min<std::int64_t>(want, kErrorReplyProbeBytes);
            }
            const Outcome<std::int64_t> got =
                connection->read(buffer.data(), static_cast<std::size_t>(want), false, !firstRead);
            if (!got.ok) {
                failRead(got.error);
                return;
            }
            if (got.value == 0) {
                // The server closed the connection. What arrived counts; the connection then
                // fails and is replaced, unless the stage ended meanwhile.
                handOver.handOverFinal();
                if (!isRunning()) {
                    break;
                }
                failRead(Error(ErrorCode::ReadFailed, "Connection closed by the server"));
                return;
            }
            if (firstRead) {
                if (isErrorReply(buffer.data(), got.value, false)) {
                    reportError(errorCode(), "Protocol error");
                    return;
                }
                firstRead = false;
            }
            received += got.value;
            handOver.stamp();
            if (handOver.add(got.value, m_handEachRead)) {
                running = isRunning();
            } else {
                running = !isClosed() && !isCancelled();
            }
            if (!m_fixedChunk) {
                m_receiveChunk = adaptedChunk(m_receiveChunk, handOver.lastMicros() - t1,
                                              handOver.intervalMicros(), bufferSize, kReadGrowFactor);
            }
        }
        // Every block ends with a report.
        handOver.handOverFinal();
        running = running && isRunning();
    }
    finish();
}

bool StageDownloadTCP::sendRequest(const std::string& request)
{
    const Outcome<std::int64_t> sent = sendCommand(request);
    if (sent.ok) {
        return true;
    }
    notifyError(Error(errorCode(), "Cannot write: " + sent.error.message, sent.error));
    return false;
}

void StageDownloadTCP::failRead(const Error& cause)
{
    notifyError(Error(errorCode(), "Cannot read: " + cause.message, cause));
}

}  // namespace Tavro
