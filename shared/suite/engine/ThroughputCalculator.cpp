/*
 * Turns the bytes a stage's connections move, or the cumulative totals a server reports, into one
 * Reading: progress, blended speed, throughput samples and packet counts, all kept under one
 * record-level lock. Byte feeds (addBytes, setTotals) and packet feeds each end in updateLocked,
 * which advances elapsed time, derives progress from time and the byte limit, takes samples as
 * progress grows and computes the reported speed. That speed blends the whole-stage average, the
 * rate since the third sample, a trimmed mean of sample speeds and the best rate over half the
 * progress, weighted by progress. An optional StableStop sees every unfrozen speed and can mark
 * the reading complete, at which point the sample lists are copied into it. Times are
 * microseconds, and a start time of 0 means the clock has not started.
 */
#include "engine/ThroughputCalculator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"

namespace Tavro {

namespace {

// Falls back to a POSIX lock at the same Record level when there is no factory or it yields no
// lock, so m_lock is never empty.
std::shared_ptr<ILock> makeLock(const std::shared_ptr<IThreadFactory>& factory)
{
    std::shared_ptr<ILock> lock = factory ? factory->createLock(LockLevel::Record) : nullptr;
    return lock ? lock : std::make_shared<Posix::Lock>(LockLevel::Record);
}

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

// On overflow the true difference lies beyond the range on the side set by b's sign: subtracting a
// negative overflows upward and clamps to the maximum, subtracting a positive clamps to the
// minimum.
std::int64_t saturatingSub(std::int64_t a, std::int64_t b)
{
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result)) {
        return b < 0 ? kMaxInt64 : kMinInt64;
    }
    return result;
}

// Clamps like saturatingSub: a negative b can only overflow downward, a positive one upward.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) {
        return b < 0 ? kMinInt64 : kMaxInt64;
    }
    return result;
}

// Bytes per second over a span; 0 when the span is not positive (no time has passed yet, or the
// clock stepped back) or the bytes are not (a server's total went down). Saturates.
std::int64_t rate(std::int64_t bytes, std::int64_t spanMicros)
{
    if (spanMicros <= 0 || bytes <= 0) {
        return 0;
    }
    // In integers: a floating-point seconds figure would turn 1,000,000 into 999,999.
    const __int128 speed = static_cast<__int128>(bytes) * 1'000'000 / spanMicros;
    // Example: 3,000,000 bytes over 2,000,000 µs gives 1,500,000 bytes per second. The product is
    // taken in 128 bits, so only the quotient needs clamping, which happens when a large byte
    // count meets a span of a few microseconds.
    return speed > kMaxInt64 ? kMaxInt64 : static_cast<std::int64_t>(speed);
}

// A blended speed, truncated: never negative, saturating (NaN gives 0).
std::int64_t toSpeed(double speed)
{
    // The negated test sends NaN, zero and negative blends alike to 0.
    if (!(speed > 0.0)) {
        return 0;
    }
    // 2^63: the first double above every int64.
    if (speed >= 9223372036854775808.0) {
        return kMaxInt64;
    }
    // Truncates toward zero: 1,234.9 gives 1,234.
    return static_cast<std::int64_t>(speed);
}

}  // namespace

// Durations arrive in whole seconds and are kept in microseconds; a uint16 count of seconds times
// 1,000,000 stays far inside int64. The stage type and side stamped on the reading here survive
// withdrawTotals.
ThroughputCalculator::ThroughputCalculator(std::shared_ptr<IThreadFactory> threadFactory,
                                           std::shared_ptr<SuiteClock> clock,
                                           std::shared_ptr<StableStop> stableStop,
                                           std::int64_t maxBytesPerConnection,
                                           std::uint16_t testDurationSeconds,
                                           std::uint16_t minTestDurationSeconds, std::uint8_t threadCount,
                                           std::int32_t stageType, bool perThreadSamplingEnabled,
                                           std::int64_t perThreadSampleInterval, std::int32_t readingSide)
    : m_lock(makeLock(threadFactory)),
      m_clock(std::move(clock)),
      m_stableStop(std::move(stableStop)),
      m_maxBytesPerConnection(maxBytesPerConnection),
      m_durationMicros(static_cast<std::int64_t>(testDurationSeconds) * 1'000'000),
      m_minDurationMicros(static_cast<std::int64_t>(minTestDurationSeconds) * 1'000'000),
      m_connectionCount(threadCount),
      m_aggregator(perThreadSamplingEnabled, perThreadSampleInterval)
{
    m_reading.m_stageType = stageType;
    m_reading.m_side = readingSide;
}

ThroughputCalculator::~ThroughputCalculator() = default;

// The first call returns accepted false with unchanged bytes. Later calls add the bytes
// (saturating), update the reading, and give the aggregator the bytes, elapsed milliseconds, new
// speed and connection count. A notice comes back only when this update sees the clock step back
// for the first time.
ThroughputCalculator::AddBytesResult ThroughputCalculator::addBytes(std::int64_t bytes)
{
    AddBytesResult result;
    ScopedLock guard(m_lock);
    const std::int64_t now = m_clock->nowMicros();
    if (m_startMicros.load(std::memory_order_relaxed) == 0) {
        // The first call only starts the clock: its bytes moved before there was a start time.
        stampStart(now);
    } else {
        m_bytes = saturatingAdd(m_bytes, bytes);
        result.notice = updateLocked(now, false);
        m_aggregator.add(bytes, m_reading.m_elapsedMicros / 1000, m_reading.m_speed, m_connectionCount);
        result.accepted = true;
    }
    // A copy taken under the lock, so the caller gets one consistent reading.
    result.reading = m_reading;
    return result;
}

// Takes a cumulative server total, not a delta: m_bytes is replaced and the first-byte time is set
// so the elapsed span ends now.
void ThroughputCalculator::setTotals(std::int64_t totalBytes, std::int64_t elapsedMicros)
{
    ScopedLock guard(m_lock);
    // Both zero means the server has no figure: earlier totals are withdrawn and nothing else
    // changes.
    if (totalBytes == 0 && elapsedMicros == 0) {
        if (m_hasTotals) {
            withdrawTotals();
        }
        return;
    }
    totalBytes = std::clamp<std::int64_t>(totalBytes, 0, kMaxTransferBytes);
    elapsedMicros = std::clamp<std::int64_t>(elapsedMicros, 0, kMaxTransferMicros);
    // The per-thread figure counts bytes moved, as addBytes does: the growth above every total
    // seen before, so a total that falls and rises again is not counted twice.
    const std::int64_t growth =
        m_hasTotals ? std::max<std::int64_t>(totalBytes - m_highestTotal, 0) : totalBytes;
    // Example: totals 100, 80, then 150 give growth 100, 0 and 50, and the highest total ends at
    // 150.
    m_highestTotal = std::max(m_highestTotal, totalBytes);
    m_hasTotals = true;
    const std::int64_t now = m_clock->nowMicros();
    m_bytes = totalBytes;
    if (m_startMicros.load(std::memory_order_relaxed) == 0) {
        m_startMicros.store(now, std::memory_order_release);
    }
    m_lastMicros = now;
    // Back-dates the first byte by the server's elapsed time, saturating.
    m_firstMicros = saturatingSub(now, elapsedMicros);
    // The start moves back with it, so start stays at or before the first byte and progress covers
    // the server's whole span.
    if (m_firstMicros < m_startMicros.load(std::memory_order_relaxed)) {
        m_startMicros.store(m_firstMicros, std::memory_order_release);
    }
    updateLocked(now, false);
    m_aggregator.add(growth, m_reading.m_elapsedMicros / 1000, m_reading.m_speed, m_connectionCount);
}

double ThroughputCalculator::progress() const
{
    ScopedLock guard(m_lock);
    return m_reading.m_progress;
}

Reading ThroughputCalculator::snapshot() const
{
    ScopedLock guard(m_lock);
    return m_reading;
}

bool ThroughputCalculator::isDone() const
{
    ScopedLock guard(m_lock);
    return isDoneLocked();
}

// Done when failures exceed the connection count (with 4 connections, at the fifth failure), a
// stop was requested, or progress reached 1.
bool ThroughputCalculator::isDoneLocked() const
{
    return m_connectionCount < m_failedConnections || m_stopRequested || m_reading.m_progress >= 1.0;
}

void ThroughputCalculator::refresh()
{
    ScopedLock guard(m_lock);
    // A time of 0 makes updateLocked read the clock itself.
    updateLocked(0, false);
}

void ThroughputCalculator::setSuperSpeed(bool enabled)
{
    ScopedLock guard(m_lock);
    m_superSpeed = enabled;
}

void ThroughputCalculator::setSmoothing(std::uint8_t n)
{
    // 0 is ignored, keeping the previous factors.
    if (n == 0) {
        return;
    }
    ScopedLock guard(m_lock);
    // Example: n = 10 gives alpha 0.1 and beta 0.08, so the sample count stays below progress
    // divided by 0.1, no sample comes before progress 0.08, and samples lie more than 0.08 of
    // progress apart.
    m_alpha = 1.0 / n;
    m_beta = 0.8 / n;
}

std::int64_t ThroughputCalculator::byteLimit() const
{
    ScopedLock guard(m_lock);
    return byteLimitLocked();
}

std::int64_t ThroughputCalculator::durationMicros() const
{
    return m_durationMicros;
}

void ThroughputCalculator::updatePacketLoss(std::int32_t sent, std::int32_t received, std::int32_t duplicates,
                                            std::int32_t highestId)
{
    ScopedLock guard(m_lock);
    updatePacketLossLocked(sent, received, duplicates, highestId);
}

// The send callback runs under the lock and only while the stage is not done, so nothing is
// counted after the end; when done it is not called and false is returned.
bool ThroughputCalculator::countSentWhileRunning(const std::function<std::int32_t()>& send)
{
    ScopedLock guard(m_lock);
    if (isDoneLocked()) {
        return false;
    }
    // The -1s cannot lower the stored received, duplicate or highest-id figures, which only grow
    // through max; a highest id of -1 sets a floor of 0 sent.
    updatePacketLossLocked(send(), -1, -1, -1);
    return true;
}

void ThroughputCalculator::updatePacketLossLocked(std::int32_t sent, std::int32_t received,
                                                  std::int32_t duplicates, std::int32_t highestId)
{
    const std::int64_t now = m_clock->nowMicros();
    // With packet-loss timing, the first packet report starts the clock when no start and
    // first-byte time exist yet.
    if (m_packetLossTiming && !(m_startMicros.load(std::memory_order_relaxed) != 0 && m_firstMicros != 0)) {
        stampStart(now);
    }
    // Widened: a highest id of INT32_MAX from a server must not overflow.
    const std::int64_t sentSoFar =
        std::max({static_cast<std::int64_t>(highestId) + 1, static_cast<std::int64_t>(sent),
                  static_cast<std::int64_t>(m_reading.m_packetsSent)});
    // Sent only grows: the largest of highest id + 1, the reported count and the previous figure,
    // clamped to int32. Example: highest id 99 and sent 90 give 100.
    m_reading.m_packetsSent = static_cast<std::int32_t>(
        std::min<std::int64_t>(sentSoFar, std::numeric_limits<std::int32_t>::max()));
    // Raw counts keep their maxima, so a late, older report cannot lower them.
    m_rawReceived = std::max(received, m_rawReceived);
    m_rawDuplicates = std::max(duplicates, m_rawDuplicates);
    applyPacketCounts();
    m_reading.m_packetMaxId = std::max(highestId, m_reading.m_packetMaxId);
    if (m_packetLossTiming) {
        // Frozen: progress follows the clock, but elapsed time, speed and samples stay as the byte
        // feeds left them.
        updateLocked(now, true);
    }
}

// Changes the byte limit and failure threshold for every later check; the reading shows the new
// count after the next update.
void ThroughputCalculator::setConnectionCount(std::uint8_t count)
{
    ScopedLock guard(m_lock);
    m_connectionCount = count;
}

std::shared_ptr<InvalidTimestampNotice> ThroughputCalculator::update(std::int64_t nowMicros, bool frozen)
{
    ScopedLock guard(m_lock);
    return updateLocked(nowMicros, frozen);
}

bool ThroughputCalculator::isStarted() const
{
    ScopedLock guard(m_lock);
    return m_startMicros.load(std::memory_order_relaxed) != 0 && m_firstMicros != 0;
}

void ThroughputCalculator::addFailedConnection()
{
    ScopedLock guard(m_lock);
    // Saturates at 65535; wrapping to 0 would make an exceeded failure limit read as not exceeded.
    if (m_failedConnections < std::numeric_limits<std::uint16_t>::max()) {
        ++m_failedConnections;
    }
}

std::uint16_t ThroughputCalculator::failedConnectionCount() const
{
    ScopedLock guard(m_lock);
    return m_failedConnections;
}

void ThroughputCalculator::requestStop()
{
    ScopedLock guard(m_lock);
    m_stopRequested = true;
}

void ThroughputCalculator::setLatency(const EngineStats::LoadedLatency::AggregatedMeasurement& latency)
{
    ScopedLock guard(m_lock);
    m_reading.m_latency = latency;
}

void ThroughputCalculator::setPacketLossTiming(bool enabled)
{
    ScopedLock guard(m_lock);
    m_packetLossTiming = enabled;
}

bool ThroughputCalculator::isFailureLimitExceeded() const
{
    ScopedLock guard(m_lock);
    return m_connectionCount < m_failedConnections;
}

std::shared_ptr<InvalidTimestampNotice> ThroughputCalculator::updateLocked(std::int64_t now, bool frozen)
{
    // A time of 0 or less means now.
    if (now <= 0) {
        now = m_clock->nowMicros();
    }
    std::shared_ptr<InvalidTimestampNotice> notice;
    // Only the first backward step of the clock yields a notice; m_lastMicros follows the clock
    // either way.
    if (!m_timestampReported && now < m_lastMicros) {
        notice = std::make_shared<InvalidTimestampNotice>(InvalidTimestampNotice{
            m_lastMicros, now, static_cast<std::int32_t>(m_clock->kind()), m_clock->sourceText()});
        m_timestampReported = true;
    }
    m_lastMicros = now;

    // Before the start there is no elapsed time: a time of 0 means "not stamped yet".
    const std::int64_t start = m_startMicros.load(std::memory_order_relaxed);
    // Elapsed time counts from the first byte and does not advance while frozen or before the
    // first byte is stamped.
    if (!frozen && m_firstMicros != 0) {
        m_elapsedMicros = saturatingSub(now, m_firstMicros);
    }
    // Progress counts from the start, which may precede the first byte, and must be set before
    // speedLocked, whose estimate blends by m_reading.m_progress.
    m_reading.m_progress = progressOf(m_bytes, start != 0 ? saturatingSub(now, start) : 0);
    m_reading.m_elapsedMicros = m_elapsedMicros;
    m_reading.m_connectionCount = m_connectionCount;

    if (!frozen) {
        const std::int64_t speed = speedLocked(now);
        m_reading.m_speed = speed;
        m_reading.m_sampleSpeed = m_sampleSpeed;
        m_reading.m_bytes = m_bytes;
        m_reading.m_peakWindowSpeed = m_peakWindowSpeed;
        m_reading.m_averageSpeed = rate(m_bytes, m_elapsedMicros);
        if (m_stableStop) {
            // Once the stable-stop check reports stability, the reading is marked complete below,
            // even before progress reaches 1.
            m_stableStop->sample(speed, m_elapsedMicros);
        }
    }
    if (!m_reading.m_completion.complete && m_stableStop && m_stableStop->isStable()) {
        m_reading.markComplete();
    }
    // Until completion, readings carry only the sample count, not the sample lists.
    if (m_reading.isComplete()) {
        m_reading.m_samples = m_samples;
        m_reading.m_connectionSamples = m_aggregator.history;
    }
    m_reading.m_sampleCount = static_cast<std::int64_t>(m_samples.size());
    m_reading.m_failedConnections = m_failedConnections;
    return notice;
}

double ThroughputCalculator::progressOf(std::int64_t bytes, std::int64_t elapsedMicros) const
{
    if (elapsedMicros == 0) {
        elapsedMicros = m_elapsedMicros;
    }
    const double elapsed = static_cast<double>(elapsedMicros);
    // A stage of no duration is over as soon as it is looked at.
    const double byTime = m_durationMicros > 0 ? elapsed / static_cast<double>(m_durationMicros) : 1.0;
    double result = byTime;
    const std::int64_t limit = byteLimitLocked();
    if (limit > 0) {
        const double cap = m_minDurationMicros > 0 ? elapsed / static_cast<double>(m_minDurationMicros) : 1.0;
        result = std::min(std::max(static_cast<double>(bytes) / static_cast<double>(limit), byTime), cap);
    }
    return std::min(1.0, result);
}

std::int64_t ThroughputCalculator::speedLocked(std::int64_t now)
{
    const double p = progressOf(m_bytes, m_elapsedMicros);
    const double lastP =
        m_samples.empty() ? 0.0 : progressOf(m_samples.back().bytes, m_samples.back().elapsedMicros);
    // A sample is taken while the count is below progress over alpha and progress has grown by
    // more than beta since the last sample.
    if (static_cast<double>(m_samples.size()) < p / m_alpha && p > m_beta && p > lastP + m_beta) {
        takeSample(now);
    }
    const std::int64_t estimate = speedEstimate();
    // Speed is only pulled up toward the reference, weighted by progress: at progress 0.5,
    // reference 100 and estimate 80 give 90. Super speed uses the best half-progress window
    // instead of the trimmed sample mean.
    const std::int64_t reference = m_superSpeed ? m_peakWindowSpeed : m_sampleSpeed;
    if (reference > estimate) {
        return toSpeed(static_cast<double>(reference) * p + static_cast<double>(estimate) * (1.0 - p));
    }
    return estimate;
}

void ThroughputCalculator::takeSample(std::int64_t now)
{
    // No new sample when elapsed time has not moved since the last one, as after frozen updates.
    if (!m_samples.empty() && m_samples.back().elapsedMicros == m_elapsedMicros) {
        return;
    }
    // Each sample's speed is the rate since the previous sample; the first is measured from zero
    // bytes and time.
    const ThroughputSample previous = m_samples.empty() ? ThroughputSample{} : m_samples.back();
    m_samples.push_back(ThroughputSample{m_elapsedMicros, now, m_bytes,
                                         rate(saturatingSub(m_bytes, previous.bytes),
                                              saturatingSub(m_elapsedMicros, previous.elapsedMicros))});
    m_sampleSpeed = computeSampleSpeed();
    m_peakWindowSpeed = computePeakWindowSpeed();
}

// With three samples or fewer, or no time past the third, the whole-stage average stands alone.
// Otherwise the rate since the third sample takes over linearly: at progress 0.25 each counts
// half, and from 0.5 on the tail alone.
std::int64_t ThroughputCalculator::speedEstimate() const
{
    const std::int64_t average = rate(m_bytes, m_elapsedMicros);
    if (m_samples.size() <= 3) {
        return average;
    }
    // The first two samples cover the connections' start-up and never enter the tail figure.
    const ThroughputSample& third = m_samples[2];
    if (m_elapsedMicros <= third.elapsedMicros) {
        return average;
    }
    const std::int64_t tail =
        rate(saturatingSub(m_bytes, third.bytes), saturatingSub(m_elapsedMicros, third.elapsedMicros));
    const double p = m_reading.m_progress;
    if (p <= 0.5) {
        return toSpeed(static_cast<double>(average) * (1.0 - 2.0 * p) + static_cast<double>(tail) * 2.0 * p);
    }
    return tail;
}

std::int64_t ThroughputCalculator::computeSampleSpeed() const
{
    if (m_samples.size() <= 3) {
        return 0;
    }
    std::vector<ThroughputSample> sorted(m_samples.begin(), m_samples.end());
    // Ties in speed put the later sample first.
    std::sort(sorted.begin(), sorted.end(), [](const ThroughputSample& a, const ThroughputSample& b) {
        if (a.speed != b.speed) {
            return a.speed > b.speed;
        }
        return a.elapsedMicros > b.elapsedMicros;
    });
    // Drop the two fastest (bursts), then average the upper two thirds of the rest.
    const std::size_t remaining = sorted.size() - 2;
    // Example: 7 samples leave 5 after the two fastest, and count is 4, so sorted[2] to sorted[5]
    // are averaged and the slowest is left out. From 4 samples on, count is at least 2, so the
    // division is never by 0.
    const std::size_t count = (2 * remaining + 2) / 3;
    // Wide: the speeds may each be as high as the type goes. Their mean is not above the highest.
    __int128 sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += sorted[2 + i].speed;
    }
    return static_cast<std::int64_t>(sum / static_cast<__int128>(count));
}

// The best rate between any two samples at least 0.5 of progress apart, or 0 when no pair is.
// Every pair is checked, and each sample's progress is recomputed with the current byte limit and
// durations.
std::int64_t ThroughputCalculator::computePeakWindowSpeed() const
{
    if (m_samples.size() <= 3) {
        return 0;
    }
    std::vector<double> progressAt;
    progressAt.reserve(m_samples.size());
    for (const ThroughputSample& sample : m_samples) {
        progressAt.push_back(progressOf(sample.bytes, sample.elapsedMicros));
    }
    std::int64_t best = 0;
    for (std::size_t i = 0; i < m_samples.size(); ++i) {
        for (std::size_t j = i + 1; j < m_samples.size(); ++j) {
            if (std::fabs(progressAt[j] - progressAt[i]) < 0.5) {
                continue;
            }
            best =
                std::max(best, rate(saturatingSub(m_samples[j].bytes, m_samples[i].bytes),
                                    saturatingSub(m_samples[j].elapsedMicros, m_samples[i].elapsedMicros)));
        }
    }
    return best;
}

std::int64_t ThroughputCalculator::byteLimitLocked() const
{
    // Saturates: a huge configured limit must not overflow.
    std::int64_t limit = 0;
    // A limit of 0, from either factor being 0, leaves progress to time alone.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(m_connectionCount), m_maxBytesPerConnection,
                               &limit)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return limit;
}

// Sets start, first-byte and last-seen times together, so isStarted becomes true and this time
// cannot trigger a timestamp notice.
void ThroughputCalculator::stampStart(std::int64_t now)
{
    m_startMicros.store(now, std::memory_order_release);
    m_firstMicros = now;
    m_lastMicros = now;
}

void ThroughputCalculator::withdrawTotals()
{
    // A stale or zero figure would be preferred over the client's: the reading says "none" until
    // new totals arrive.
    m_samples.clear();
    m_startMicros.store(0, std::memory_order_release);
    m_firstMicros = 0;
    m_bytes = 0;
    m_elapsedMicros = 0;
    m_sampleSpeed = 0;
    m_peakWindowSpeed = 0;
    // The fresh reading keeps only stage type, side, connection count and failures.
    Reading none;
    none.m_stageType = m_reading.m_stageType;
    none.m_side = m_reading.m_side;
    none.m_connectionCount = m_connectionCount;
    none.m_failedConnections = m_failedConnections;
    m_reading = std::move(none);
    m_hasTotals = false;
    // Cleared so the next totals count in full as growth.
    m_highestTotal = 0;
}

// Example: raw received 105, duplicates 10 and sent 100 give 95; 120, 5 and 100 give 100. Unless
// both raw counts are positive, received is used as it stands.
void ThroughputCalculator::applyPacketCounts()
{
    // Computed from the raw counts on every call, so the duplicates are subtracted exactly once.
    std::int32_t received = m_rawReceived;
    if (m_rawReceived > 0 && m_rawDuplicates > 0) {
        received = std::min(m_rawReceived - m_rawDuplicates, m_reading.m_packetsSent);
    }
    m_reading.m_packetsReceived = received;
    m_reading.m_packetsDuplicated = m_rawDuplicates;
}

}  // namespace Tavro
