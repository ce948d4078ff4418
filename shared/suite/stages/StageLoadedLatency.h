#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/threads/ILock.h"
#include "platform/threads/Runnable.h"
#include "stages/framework/Stage.h"
#include "stats/MeasurementSeries.h"

namespace Tavro {

// Latency over TCP while a download or upload runs: a control connection of its own carries
// bursts of "PING <µs>" with random pauses between them, and a receiver thread matches each reply
// line to the PINGs in the order they were sent. The measurements form a series of 500 ms
// windows; each closed window goes to the listener as latency progress, and at the end the
// windows go into the suite statistics and the whole series to the listener as a latency result.
//
// Failures are only logged as warnings: the transfer this stage accompanies goes on without it.
//
// Publishing: close() and cancel() publish what was measured, and the threaded stage always
// closes or cancels its companions before it builds its final reading. The sender publishes on
// its own only when it stopped for another reason than the transfer's end (its receiver ended).
//
// Threads. run() is the sender. The receiver holds the socket and the stage weakly, so a stage
// that is released ends it; the sender watches the receiver's runnable (which its thread keeps
// alive exactly while it runs) and stops when the receiver has ended. When the sender stops it
// shuts the connection down, which ends the receiver. close() and cancel() may come from any
// thread. m_lock orders the send records, the reply index and the publishing; the series locks
// itself.
class StageLoadedLatency : public Stage, public std::enable_shared_from_this<StageLoadedLatency> {
public:
    static constexpr std::size_t kReplyReadBytes = 4096;
    // A PING reply is a few dozen bytes; a longer line is a protocol error.
    static constexpr std::size_t kMaxReplyLineBytes = 4096;
    static constexpr std::int64_t kWindowSpanMillis = 500;

    class TCPLatencyReceiver : public Runnable {
    public:
        TCPLatencyReceiver(std::weak_ptr<ISocket> socket, std::weak_ptr<StageLoadedLatency> stage);
        void run() override;

    private:
        std::weak_ptr<ISocket> m_socket;
        std::weak_ptr<StageLoadedLatency> m_stage;
    };

    // direction: the type of the transfer accompanied (3 download, 4 upload).
    StageLoadedLatency(std::shared_ptr<IStageSuite> suite, const Config::Stage& config, int direction,
                       std::shared_ptr<ConnectionResolver> resolver,
                       std::shared_ptr<ThroughputCalculator> calculator,
                       std::weak_ptr<IProgressListener> listener, StageStartTime startTime);
    ~StageLoadedLatency() override;

    // 2 for a download, 3 for an upload, 4 (stand-alone) otherwise.
    static int latencyKindFor(int direction);

    void run() override;
    void close() override;
    bool cancel() override;
    int errorCode() const override { return 0; }
    // Nothing is reported: every failure of this stage is a warning in the log.
    void notifyError(const Error& error) override;

    // One reply line: it answers the oldest PING that has no reply yet.
    void recordReply();
    // The windows into the suite statistics and the overall aggregate to the listener, once: a
    // second call does nothing, and replies that arrive later are not counted.
    void publishResults();

    int direction() const { return m_direction; }
    int latencyKind() const { return m_series.kind(); }
    // PINGs sent (or attempted) so far.
    std::int32_t pingsSent();
    // Whether the sender or the threaded stage has finished with the connection: the receiver
    // then ends without a warning.
    bool isWindingDown() const { return m_senderDone.load() || isClosed(); }

private:
    struct SendRecord {
        std::int64_t stamp = 0;
        std::int64_t sentAt = 0;
    };

    void forwardWindow(int kind, const EngineStats::LoadedLatency::AggregatedMeasurement& window);

    std::shared_ptr<ILock> m_lock;
    std::int32_t m_replyIndex = 0;
    std::int32_t m_nextIndex = 0;
    // Set under m_lock by the first publishResults.
    bool m_published = false;
    std::map<std::int32_t, SendRecord> m_sendTimes;
    StageStartTime m_createdTime;
    std::weak_ptr<TCPLatencyReceiver> m_receiver;
    std::atomic<bool> m_senderDone{false};
    int m_direction;
    EngineStats::LoadedLatency::MeasurementSeries m_series;
};

}  // namespace Tavro
