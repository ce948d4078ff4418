#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "engine/InvalidTimestampNotice.h"
#include "engine/SampleAggregator.h"
#include "engine/StableStop.h"
#include "platform/threads/ILock.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/time/SuiteClock.h"
#include "stats/AggregatedMeasurement.h"
#include "stats/Reading.h"

namespace Tavro {

// The bookkeeping of one stage's transfer. Every connection of a stage adds its bytes here; the
// calculator turns bytes and suite-clock time into the stage's progress, speed figures, stable-stop
// verdict, connection-failure limit and packet-loss counts, and hands out copies of its reading.
//
// Progress: elapsed / duration; with a byte limit (connections × bytes per connection) the byte
// share may end the stage early, but never before the minimum duration.
//
// Speed: the plain average until four throughput samples exist (one per 1/n of progress, n = 20
// unless setSmoothing), then blended towards the tail speed after the start-up samples, and pulled
// towards the reference speed (sample speed, or peak-window speed with super speed) as progress
// grows. Every speed is 0 while the elapsed time is 0.
//
// Threads: connections call addBytes concurrently, the tick thread calls update and snapshot, the
// packet-loss stages call updatePacketLoss. Each operation holds the calculator's own lock for its
// whole run, so every reading handed out is consistent. The lock is innermost: the calculator
// calls nothing outside itself (its stable stop, clock and aggregator are plain objects) while
// holding it. startMicros and setStartMicros are atomic and take no lock.
//
// A suite-clock time of 0 means "not started", so the clock must read above 0.
//
// Numbers: the arithmetic saturates and every speed lies in [0, INT64_MAX] bytes per second, so a
// server's figures (setTotals) can make a speed absurd but never negative or overflowing. Server
// totals are taken within what one transfer can reach (kMaxTransferBytes, kMaxTransferMicros).
class ThroughputCalculator {
public:
    static constexpr double kDefaultAlpha = 0.05;
    static constexpr double kDefaultBeta = 0.04;
    // More than a 1 Tbit/s link moves in the longest stage a configuration can set (65,535 s), and
    // still exact in a double (progress is computed in doubles).
    static constexpr std::int64_t kMaxTransferBytes = std::int64_t{1} << 53;
    // A day: longer than the longest stage a configuration can set.
    static constexpr std::int64_t kMaxTransferMicros = 86'400LL * 1'000'000;

    struct AddBytesResult {
        bool accepted = false;                           // false for the call that only starts the clock
        std::shared_ptr<InvalidTimestampNotice> notice;  // the one backwards-clock report, else empty
        Reading reading;                                 // the reading after this call
    };

    // readingSide: 1 client, 0 server. Without a thread factory the calculator makes a POSIX lock
    // of its own: it is always shared between threads.
    ThroughputCalculator(std::shared_ptr<IThreadFactory> threadFactory, std::shared_ptr<SuiteClock> clock,
                         std::shared_ptr<StableStop> stableStop, std::int64_t maxBytesPerConnection,
                         std::uint16_t testDurationSeconds, std::uint16_t minTestDurationSeconds,
                         std::uint8_t threadCount, std::int32_t stageType, bool perThreadSamplingEnabled,
                         std::int64_t perThreadSampleInterval, std::int32_t readingSide);
    virtual ~ThroughputCalculator();

    ThroughputCalculator(const ThroughputCalculator&) = delete;
    ThroughputCalculator& operator=(const ThroughputCalculator&) = delete;

    // The first call only stamps the start (its bytes are not counted, accepted false); later calls
    // count the bytes and make a full update.
    virtual AddBytesResult addBytes(std::int64_t bytes);
    // The server's view of an upload: its total bytes after elapsed µs of its own. Both 0 withdraw
    // the server's figure: the calculator is back to not started and its reading to no figure
    // (progress, bytes and speeds 0), so the stage reports the client's own measurement. Both 0
    // before any totals change nothing: a server that never sent a sample has no figure. Figures
    // outside [0, kMaxTransferBytes] and [0, kMaxTransferMicros] are taken at the nearer end.
    virtual void setTotals(std::int64_t totalBytes, std::int64_t elapsedMicros);
    virtual double progress() const;
    virtual Reading snapshot() const;
    // Failure limit exceeded, stop requested, or progress reached 1.0.
    virtual bool isDone() const;
    // A full update at the current time without new bytes.
    virtual void refresh();
    virtual void setSuperSpeed(bool enabled);
    // One sample per 1/n of progress at most, and a minimum progress step of 0.8/n; 0 is ignored.
    virtual void setSmoothing(std::uint8_t n);
    // Connections × bytes per connection; 0 = no limit.
    virtual std::int64_t byteLimit() const;
    virtual std::int64_t durationMicros() const;
    // Counts that only grow; -1 = unknown. The raw received and duplicate counts are kept; the
    // reading's received figure is received − duplicates (capped at sent) whenever both are
    // positive, so repeating a call never subtracts the duplicates twice.
    virtual void updatePacketLoss(std::int32_t sent, std::int32_t received, std::int32_t duplicates,
                                  std::int32_t highestId);
    // One datagram of a packet-loss sender: runs `send`, which writes it and returns the count
    // sent so far, and takes that count as updatePacketLoss does, both under the calculator's
    // lock and only while the calculator is not done (false, without `send`, once it is). A
    // stage's final reading is taken once its calculator is done, so no datagram goes out after
    // it that it does not count. `send` must not call back into the calculator.
    bool countSentWhileRunning(const std::function<std::int32_t()>& send);
    virtual void setConnectionCount(std::uint8_t count);

    // now <= 0 reads the suite clock. frozen advances progress only (elapsed time, byte figures,
    // speeds and stable stop stay). Returns the backwards-clock notice, once per lifetime.
    std::shared_ptr<InvalidTimestampNotice> update(std::int64_t nowMicros, bool frozen);
    bool isStarted() const;
    std::int64_t startMicros() const { return m_startMicros.load(std::memory_order_acquire); }
    void setStartMicros(std::int64_t micros) { m_startMicros.store(micros, std::memory_order_release); }
    void addFailedConnection();
    std::uint16_t failedConnectionCount() const;
    void requestStop();
    void setLatency(const EngineStats::LoadedLatency::AggregatedMeasurement& latency);
    void setPacketLossTiming(bool enabled);
    // More connections failed than the stage has.
    bool isFailureLimitExceeded() const;

private:
    // Every helper below runs with m_lock held.
    std::shared_ptr<InvalidTimestampNotice> updateLocked(std::int64_t now, bool frozen);
    void updatePacketLossLocked(std::int32_t sent, std::int32_t received, std::int32_t duplicates,
                                std::int32_t highestId);
    bool isDoneLocked() const;
    double progressOf(std::int64_t bytes, std::int64_t elapsedMicros) const;
    std::int64_t byteLimitLocked() const;
    std::int64_t speedLocked(std::int64_t now);
    void takeSample(std::int64_t now);
    std::int64_t speedEstimate() const;
    std::int64_t computeSampleSpeed() const;
    std::int64_t computePeakWindowSpeed() const;
    void stampStart(std::int64_t now);
    void withdrawTotals();
    void applyPacketCounts();

    std::shared_ptr<ILock> m_lock;
    std::shared_ptr<SuiteClock> m_clock;
    std::shared_ptr<StableStop> m_stableStop;
    std::deque<ThroughputSample> m_samples;
    std::int64_t m_maxBytesPerConnection;
    std::int64_t m_durationMicros;
    std::int64_t m_minDurationMicros;
    std::int64_t m_elapsedMicros = 0;
    std::atomic<std::int64_t> m_startMicros{0};
    std::int64_t m_firstMicros = 0;
    std::int64_t m_lastMicros = 0;
    std::int64_t m_bytes = 0;
    std::uint8_t m_connectionCount;
    Reading m_reading;
    std::int64_t m_sampleSpeed = 0;
    std::int64_t m_peakWindowSpeed = 0;
    bool m_superSpeed = false;
    double m_alpha = kDefaultAlpha;
    double m_beta = kDefaultBeta;
    SampleAggregator m_aggregator;
    bool m_timestampReported = false;
    std::uint16_t m_failedConnections = 0;
    bool m_stopRequested = false;
    bool m_packetLossTiming = false;
    // setTotals has been given the server's figures since the start or the last withdrawal, and
    // the highest total among them (bytes above it are the ones newly counted).
    bool m_hasTotals = false;
    std::int64_t m_highestTotal = 0;
    // Raw server counts; the reading holds the net received figure.
    std::int32_t m_rawReceived = -1;
    std::int32_t m_rawDuplicates = -1;
};

}  // namespace Tavro
