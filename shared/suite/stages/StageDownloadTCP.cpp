#include "stages/StageDownloadTCP.h"

#include <algorithm>
#include <utility>

#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/time/SuiteClock.h"
#include "stats/ConnectionStats.h"
#include "stats/StageStats.h"

namespace Tavro {

namespace {

constexpr double kChunkFactor = 1.2;

}  // namespace

StageDownloadTCP::StageDownloadTCP(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                                   std::shared_ptr<ConnectionResolver> resolver,
                                   std::shared_ptr<ThroughputCalculator> calculator,
                                   std::shared_ptr<EngineStats::ThroughputStats> stats,
                                   std::weak_ptr<IProgressListener> listener, StageStartTime startTime)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(stats),
            std::move(listener), startTime)
{
}

StageDownloadTCP::~StageDownloadTCP() = default;

std::size_t StageDownloadTCP::bufferSizeFor(std::int64_t blockSize)
{
    if (blockSize <= 0) {
        return kDefaultBufferBytes;
    }
    return static_cast<std::size_t>(std::clamp<std::int64_t>(blockSize, kMinBufferBytes, kMaxBufferBytes));
}

std::int64_t StageDownloadTCP::requestBytesFor(const Config::Stage& config)
{
    return config.maxBytesPerConnection > 0 ? config.maxBytesPerConnection : config.packetSizeBytes;
}

std::unique_ptr<KmodTransfer> StageDownloadTCP::makeKmodTransfer(std::vector<std::uint8_t> command,
                                                                 std::uint64_t transferSize,
                                                                 std::uint64_t chunkSize, int socketFd)
{
    return std::make_unique<KmodTransfer>(this, std::move(command), transferSize, chunkSize, socketFd);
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
        runAccelerated(request, requestBytes, bufferSize)) {
        return;
    }

    // The connection and the clock do not change during the run: taken once, they keep locks
    // and shared counters out of the read loop. So does the calculator: the bytes are handed on
    // once per progress interval (more often would not report sooner), and only then is the
    // calculator asked whether the stage is done; a close or cancel is seen at every read.
    const std::shared_ptr<ISocket> connection = socket();
    const std::shared_ptr<SuiteClock> clock = m_stageSuite->clock();
    const std::int64_t interval = m_stageSuite->config().updateIntervalMicros();
    std::vector<std::uint8_t> buffer(bufferSize);
    const auto clockMicros = [&clock] { return clock ? clock->nowMicros() : 0; };
    std::int64_t lastAddMicros = clockMicros();
    std::int64_t lastHandOverMicros = lastAddMicros;
    std::int64_t unreported = 0;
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
            const std::int64_t t1 = lastAddMicros;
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
                addBytes(true, std::exchange(unreported, 0));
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
            unreported += got.value;
            lastAddMicros = clockMicros();
            if (m_handEachRead || lastAddMicros - lastHandOverMicros >= interval) {
                addBytes(false, std::exchange(unreported, 0));
                lastAddMicros = clockMicros();
                lastHandOverMicros = lastAddMicros;
                running = isRunning();
            } else {
                running = !isClosed() && !isCancelled();
            }
            if (!m_fixedChunk) {
                adaptReceiveChunk(lastAddMicros - t1, interval, bufferSize);
            }
        }
        // Every block ends with a report.
        addBytes(true, std::exchange(unreported, 0));
        running = running && isRunning();
    }
    finish();
}

bool StageDownloadTCP::runAccelerated(const std::string& request, std::int64_t requestBytes,
                                      std::size_t bufferSize)
{
    const std::shared_ptr<ISocket> connection = socket();
    std::vector<std::uint8_t> command = encryptor()->encode(request.data(), request.size(), true);
    std::unique_ptr<KmodTransfer> transfer =
        makeKmodTransfer(std::move(command), static_cast<std::uint64_t>(requestBytes), bufferSize,
                         connection ? connection->descriptor() : -1);
    return transfer && transfer->run();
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

void StageDownloadTCP::adaptReceiveChunk(std::int64_t readMicros, std::int64_t intervalMicros,
                                         std::size_t bufferSize)
{
    // A single read must not outlast a progress interval.
    if (readMicros > intervalMicros) {
        if (m_receiveChunk > kMinBufferBytes) {
            m_receiveChunk = std::max<std::uint64_t>(
                kMinBufferBytes,
                static_cast<std::uint64_t>(static_cast<double>(m_receiveChunk) / kChunkFactor));
        }
    } else if (m_receiveChunk < bufferSize) {
        m_receiveChunk = std::min<std::uint64_t>(
            bufferSize, static_cast<std::uint64_t>(static_cast<double>(m_receiveChunk) * kChunkFactor));
    }
}

void StageDownloadTCP::finish()
{
    // The accelerator finishes without a last report of its own.
    Stage::addBytes(true, 0);
    if (const std::shared_ptr<EngineStats::ConnectionStats>& stats = connectionStats()) {
        stats->setClosedAt(now());
    }
    if (m_calculator) {
        m_calculator->refresh();
    }
    Stage::finish();
}

}  // namespace Tavro
