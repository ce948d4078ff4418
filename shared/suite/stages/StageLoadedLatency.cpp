/*
 * Measures latency under load beside a transfer. run() connects and greets, starts a
 * TCPLatencyReceiver on its own thread, then sends bursts of "PING <stamp>" with random pauses. It
 * stops once the stage is closed or cancelled, the calculator is done, or the receiver has ended.
 * Each PING takes the next index in m_sendTimes; the receiver splits replies into lines, and
 * recordReply pairs them with sends strictly in order, feeding m_series, whose windows reach the
 * listener through forwardWindow. publishResults runs once, from the end of run(), close() or
 * cancel(); m_lock guards the indexes, the send records and m_published.
 */
#include "stages/StageLoadedLatency.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/IProgressListener.h"
#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/log/Logger.h"
#include "platform/text/LineBuffer.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"
#include "platform/threads/StartThread.h"
#include "stages/PacedSleep.h"
#include "stats/LatencyKind.h"

namespace Tavro {

// Both references are weak: the receiver keeps neither the socket nor the stage alive, and ends as
// soon as either is gone.
StageLoadedLatency::TCPLatencyReceiver::TCPLatencyReceiver(std::weak_ptr<ISocket> socket,
                                                           std::weak_ptr<StageLoadedLatency> stage)
    : m_socket(std::move(socket)), m_stage(std::move(stage))
{
}

void StageLoadedLatency::TCPLatencyReceiver::run()
{
    std::vector<std::uint8_t> buffer(kReplyReadBytes, 0);
    LineBuffer lines('\n', kMaxReplyLineBytes);
    for (;;) {
        Outcome<std::int64_t> got = Outcome<std::int64_t>::success(0);
        {
            // The socket is held only across the read. The stage is looked up after it, so a stage
            // destroyed during a blocking read ends the loop.
            std::shared_ptr<ISocket> socket = m_socket.lock();
            if (!socket) {
                return;
            }
            got = socket->read(buffer.data(), buffer.size(), false, false);
        }
        std::shared_ptr<StageLoadedLatency> stage = m_stage.lock();
        if (!stage) {
            return;
        }
        // A read error or a closed connection ends the receiver for good. Its warning is logged
        // only when the stage is not winding down.
        if (!got.ok) {
            if (!stage->isWindingDown()) {
                got.error.logWarning("Loaded latency: cannot read response.");
            }
            return;
        }
        if (got.value == 0) {
            if (!stage->isWindingDown()) {
                TAVRO_LOG(LogLevel::Warning, "Loaded latency: Could not read bytes from result");
            }
            return;
        }

        lines.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got.value));
        if (lines.overflowed()) {
            // A line without end: the replies can no longer be matched to their PINGs.
            TAVRO_LOG(LogLevel::Warning, "Loaded latency: Protocol error when reading response.");
            return;
        }
        while (!lines.empty()) {
            // The framing's line end goes back on, so that an encrypted line decodes whole.
            std::string line = lines.popLine() + "\n";
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
            if (stage->isErrorReply(bytes, static_cast<std::int64_t>(line.size()), false)) {
                TAVRO_LOG(LogLevel::Warning, "Loaded latency: Protocol error when reading response.");
                break;  // the other lines wait for the next read
            }
            // Each complete line that is not an error reply counts as one reply, matched with the
            // oldest unanswered PING.
            stage->recordReply();
        }
    }
}

// m_createdTime pairs a suite stamp with a wall-clock stamp, later used to turn PING stamps into
// wall time; the series takes its kind from the direction.
StageLoadedLatency::StageLoadedLatency(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                                       int direction, std::shared_ptr<ConnectionResolver> resolver,
                                       std::shared_ptr<ThroughputCalculator> calculator,
                                       std::weak_ptr<IProgressListener> listener, StageStartTime startTime)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(listener),
            startTime, false),
      m_lock(m_stageSuite->createLock(LockLevel::Companion)),
      m_createdTime(nowWithWallClock()),
      m_direction(direction),
      m_series(
          m_stageSuite->threadFactory(),
          [this](int kind, const EngineStats::LoadedLatency::AggregatedMeasurement& window) {
              forwardWindow(kind, window);
          },
          latencyKindFor(direction), kWindowSpanMillis)
{
}

StageLoadedLatency::~StageLoadedLatency() = default;

int StageLoadedLatency::latencyKindFor(int direction)
{
    // Any direction other than download or upload is reported as stand-alone TCP latency.
    switch (static_cast<StageType>(direction)) {
        case StageType::Download:
            return EngineStats::TcpDownload;
        case StageType::Upload:
            return EngineStats::TcpUpload;
        default:
            return EngineStats::TcpStandalone;
    }
}

// Errors passed to notifyError are dropped, so this stage's failures only reach the log.
void StageLoadedLatency::notifyError(const Error&) {}

void StageLoadedLatency::forwardWindow(int kind,
                                       const EngineStats::LoadedLatency::AggregatedMeasurement& window)
{
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onLatencyProgress(kind, window);
    }
}

std::int32_t StageLoadedLatency::pingsSent()
{
    ScopedLock guard(m_lock);
    // Counts PINGs started, including one whose send failed, since the index is taken before
    // sending.
    return m_nextIndex;
}

void StageLoadedLatency::run()
{
    const Error connected = connect();
    if (connected.isError()) {
        connected.logWarning("Loaded latency: TCP socket could not be initialized");
        return;
    }
    const Error greeted = hello(std::string());
    if (greeted.isError()) {
        greeted.logWarning("Loaded latency: Hello handshake failed with the server");
        m_senderDone.store(true);
        if (std::shared_ptr<ISocket> current = socket()) {
            current->close();
        }
        return;
    }

    const Config::LoadedLatencySettings& settings = m_stageSuite->config().loadedLatency();
    const auto [minDelay, maxDelay] = orderedBounds(settings.minDelayMicros, settings.maxDelayMicros);
    const auto [minBurst, maxBurst] = orderedBounds(settings.minBurstCount, settings.maxBurstCount);

    // weak_from_this is empty unless the stage is owned by a shared_ptr; the receiver would then
    // end after its first read.
    auto receiver = std::make_shared<TCPLatencyReceiver>(socket(), weak_from_this());
    m_receiver = receiver;
    // The thread keeps the receiver alive while it runs; once it has ended, m_receiver expires.
    std::shared_ptr<IThread> thread = startThread(*m_stageSuite->threadFactory(), std::move(receiver));
    if (!thread || !thread->started()) {
        TAVRO_LOG(LogLevel::Warning, "Loaded latency: cannot start the reply receiver.");
    }
    // The thread handle is neither kept nor joined: the loop follows the receiver only through
    // m_receiver.
    thread.reset();

    // Also passed to pacedSleep, so a pause ends early once any of these holds.
    const auto shouldStop = [this] {
        return isClosed() || isCancelled() || (m_calculator && m_calculator->isDone()) ||
               m_receiver.expired();
    };
    while (!shouldStop()) {
        int burst = m_stageSuite->randomInt(minBurst, maxBurst);
        // Only a close or a done calculator cuts a burst short; a cancel or an ended receiver is
        // noticed after the burst.
        while (burst > 0 && !isClosed() && !(m_calculator && m_calculator->isDone())) {
            const std::int64_t stamp = now();
            std::int32_t index = 0;
            {
                ScopedLock guard(m_lock);
                // The index and stamp are stored before the send, so a reply that arrives while
                // sendCommand is still returning finds its record.
                index = m_nextIndex++;
                m_sendTimes[index].stamp = stamp;
            }
            const Outcome<std::int64_t> sent = sendCommand("PING " + std::to_string(stamp) + "\n");
            {
                ScopedLock guard(m_lock);
                auto record = m_sendTimes.find(index);
                if (record != m_sendTimes.end()) {
                    // If the reply already came, recordReply has erased the record and this write
                    // is skipped.
                    record->second.sentAt = now();
                }
            }
            --burst;
            // A failed send ends the burst but not the loop, and its index stays taken.
            if (!sent.ok) {
                sent.error.logWarning("Loaded latency: failed to send command");
                break;
            }
        }
        pacedSleep(drawPause(*m_stageSuite, minDelay, maxDelay), shouldStop);
    }

    // A finished transfer closes or cancels its companions before it builds its final reading,
    // and that publishes: publishing here as well would race with that reading.
    if (!isClosed() && !isCancelled() && !(m_calculator && m_calculator->isDone())) {
        publishResults();
    }
    // Nothing more is read: the receiver ends quietly once the connection is shut down.
    m_senderDone.store(true);
    if (std::shared_ptr<ISocket> current = socket()) {
        current->close();
    }
}

void StageLoadedLatency::recordReply()
{
    std::optional<EngineStats::LoadedLatency::Measurement> measurement;
    {
        ScopedLock guard(m_lock);
        if (m_published) {
            // Closing published the result: a late reply must not start a second one.
            return;
        }
        const std::int64_t t = now();
        const std::int32_t index = m_replyIndex;
        auto record = m_sendTimes.find(index);
        if (record == m_sendTimes.end()) {
            // More reply lines than PINGs: this line answers nothing that was sent.
            return;
        }
        // Replies are paired by order, not by content: the n-th reply line answers the PING with
        // index n.
        const SendRecord sent = record->second;
        m_sendTimes.erase(record);
        ++m_replyIndex;
        // A reply can overtake the return of its own send on a fast link: the send ended no
        // later than now then.
        const std::int64_t sentAt = sent.sentAt != 0 ? sent.sentAt : t;
        // With m_createdTime at suite 2,000,000 µs and wall 9,000,000 µs, take a PING stamped at
        // 2,500,000, sent until 2,501,000 and answered at 2,530,000. It yields a wall time of 9500
        // ms, a 30.0 ms round trip and a 1.0 ms send time.
        measurement.emplace(index, (sent.stamp - m_createdTime.suiteMicros + m_createdTime.wallMicros) / 1000,
                            static_cast<double>(t - sent.stamp) / 1000.0,
                            static_cast<double>(sentAt - sent.stamp) / 1000.0);
    }
    // Added after the lock is released.
    m_series.add(*measurement);
}

void StageLoadedLatency::publishResults()
{
    EngineStats::LoadedLatency::AggregatedMeasurement overall;
    std::shared_ptr<IProgressListener> listener;
    {
        ScopedLock guard(m_lock);
        if (m_published) {
            return;
        }
        m_published = true;
        // All of this happens under the lock: the flush, the aggregates going to the suite's
        // statistics, and the reset. A reply arriving meanwhile waits, then sees m_published and
        // is dropped.
        m_series.flush();
        if (m_series.hasAggregates()) {
            m_stageSuite->addLatencyStats(m_series.kind(), m_series.aggregates());
        }
        listener = progressListener();
        if (listener) {
            overall = m_series.aggregateAll();
        }
        m_series.reset();
    }
    // The listener is called after the lock is released, and only with a valid overall aggregate.
    if (listener && overall.valid) {
        listener->onLatencyResult(m_series.kind(), overall);
    }
}

void StageLoadedLatency::close()
{
    // Publishing comes before the base close. The finished transfer closes its companions before
    // it builds its final reading, so the results reach the suite first.
    publishResults();
    Stage::close();
}

bool StageLoadedLatency::cancel()
{
    // Same order as close(): the results go out before the base cancel.
    publishResults();
    return Stage::cancel();
}

}  // namespace Tavro
