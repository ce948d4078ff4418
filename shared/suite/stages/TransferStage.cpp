/*
 * Holds what the TCP transfer stages share: buffer sizing, the adaptive chunk size, the
 * kernel-accelerator hand-off and the finishing sequence. HandOver batches byte counts: after each
 * read or write a stage stamps the clock and adds the bytes. The bytes go to the stage's addBytes
 * only once a progress interval has passed since the last hand-over, or when forced; handOverFinal
 * flushes the rest as a final report. restartInterval moves both HandOver's interval start and the
 * stage's report clock, which lets start-up traffic go uncounted.
 */
#include "stages/TransferStage.h"

#include <algorithm>
#include <utility>

#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/time/SuiteClock.h"
#include "stats/ConnectionStats.h"
#include "stats/StageStats.h"

namespace Tavro {

TransferStage::TransferStage(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                             std::shared_ptr<ConnectionResolver> resolver,
                             std::shared_ptr<ThroughputCalculator> calculator,
                             std::shared_ptr<EngineStats::ThroughputStats> stats,
                             std::weak_ptr<IProgressListener> listener, StageStartTime startTime)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(stats),
            std::move(listener), startTime)
{
}

TransferStage::~TransferStage() = default;

std::size_t TransferStage::bufferSizeFor(std::int64_t blockSize, std::size_t unsetBytes)
{
    // Zero or negative means unset and takes the caller's default; any other value is clamped to
    // the allowed buffer range.
    if (blockSize <= 0) {
        return unsetBytes;
    }
    return static_cast<std::size_t>(std::clamp<std::int64_t>(blockSize, kMinBufferBytes, kMaxBufferBytes));
}

std::size_t TransferStage::adaptedChunk(std::size_t current, std::int64_t tookMicros,
                                        std::int64_t intervalMicros, std::size_t bufferSize,
                                        double growFactor)
{
    // A single read or write must not outlast a progress interval.
    if (tookMicros > intervalMicros) {
        // Shrinks by kShrinkFactor, but not below kMinBufferBytes, and not at all when already at
        // or below it.
        if (current > kMinBufferBytes) {
            return std::max<std::size_t>(
                kMinBufferBytes, static_cast<std::size_t>(static_cast<double>(current) / kShrinkFactor));
        }
    } else if (current < bufferSize) {
        // Grows by growFactor up to bufferSize. For example, 4096 with factor 1.1 becomes 4505,
        // since 4505.6 is truncated.
        return std::min<std::size_t>(bufferSize,
                                     static_cast<std::size_t>(static_cast<double>(current) * growFactor));
    }
    // Reached by a fast transfer already at bufferSize or a slow one already at the minimum;
    // either keeps its size.
    return current;
}

std::unique_ptr<KmodTransfer> TransferStage::makeKmodTransfer(std::vector<std::uint8_t> command,
                                                              std::uint64_t transferSize,
                                                              std::uint64_t chunkSize, int socketFd)
{
    return std::make_unique<KmodTransfer>(this, std::move(command), transferSize, chunkSize, socketFd);
}

std::vector<std::uint8_t> TransferStage::kmodCommand(const std::string& request) const
{
    return encryptor()->encode(request.data(), request.size(), true);
}

bool TransferStage::runKmodTransfer(std::vector<std::uint8_t> command, std::uint64_t transferSize,
                                    std::size_t chunkSize)
{
    const std::shared_ptr<ISocket> connection = socket();
    std::unique_ptr<KmodTransfer> transfer = makeKmodTransfer(std::move(command), transferSize, chunkSize,
                                                              connection ? connection->descriptor() : -1);
    return transfer && transfer->run();
}

void TransferStage::finish()
{
    // The accelerator finishes without a last report of its own.
    Stage::addBytes(true, 0);
    // The final zero-byte report goes in before the connection ends and before the close time is
    // stamped.
    endConnection();
    if (const std::shared_ptr<EngineStats::ConnectionStats>& stats = connectionStats()) {
        stats->setClosedAt(now());
    }
    if (m_calculator) {
        m_calculator->refresh();
    }
    Stage::finish();
}

TransferStage::HandOver::HandOver(TransferStage& stage)
    : m_stage(stage),
      m_clock(stage.stageSuite()->clock()),
      m_intervalMicros(stage.stageSuite()->config().updateIntervalMicros()),
      m_lastMicros(clockMicros()),
      m_lastHandOverMicros(m_lastMicros)
{
}

std::int64_t TransferStage::HandOver::clockMicros() const
{
    // With no clock every time reads 0, so with a positive interval add hands over only when
    // forced.
    return m_clock ? m_clock->nowMicros() : 0;
}

std::int64_t TransferStage::HandOver::stamp()
{
    m_lastMicros = clockMicros();
    return m_lastMicros;
}

bool TransferStage::HandOver::add(std::int64_t bytes, bool handNow)
{
    m_unreported += bytes;
    // The check uses the last stamp, not a fresh clock read, so callers stamp() after each
    // transfer. For example, with a 500000 µs interval and the last hand-over at 1000000, a stamp
    // at 1400000 keeps the bytes and a stamp at 1500000 hands them over.
    if (!handNow && m_lastMicros - m_lastHandOverMicros < m_intervalMicros) {
        return false;
    }
    m_stage.addBytes(false, std::exchange(m_unreported, 0));
    // The clock is read again after addBytes, which takes time of its own, and the next interval
    // counts from there.
    m_lastMicros = clockMicros();
    m_lastHandOverMicros = m_lastMicros;
    return true;
}

void TransferStage::HandOver::restartInterval()
{
    // Pending bytes stay pending; only the interval's start moves, for HandOver and the stage's
    // report clock alike.
    m_lastHandOverMicros = m_lastMicros;
    m_stage.restartReportClock(m_lastMicros);
}

void TransferStage::HandOver::handOverFinal()
{
    // Flushes what is left, even zero bytes, as the final report.
    m_stage.addBytes(true, std::exchange(m_unreported, 0));
}

}  // namespace Tavro
