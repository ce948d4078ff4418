/*
 * Runs the polling half of the stand-alone packet-loss stage. initPacketLoss connects, greets and
 * announces on the caller's thread. run then loops on its own thread: it queries the server's
 * counts, writes them into the shared calculator, caches a Reading under m_readingMutex and
 * reports it as progress. The loop stops when progress reaches 1, the stage closes or is
 * cancelled, or the calculator is done. Every exit from run posts m_doneSemaphore, which waitDone
 * blocks on; markDone posts it for a receiver that never ran.
 */
#include "stages/StagePacketLossReceive.h"

#include <utility>

#include "engine/IProgressListener.h"
#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/log/Logger.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/threads/PosixSemaphore.h"
#include "stages/PacedSleep.h"
#include "stages/PacketLossGetReportStage.h"
#include "stages/PacketLossSendStage.h"

namespace Tavro {

StagePacketLossReceive::StagePacketLossReceive(std::shared_ptr<IStageSuite> suite,
                                               const Config::Stage& config,
                                               std::shared_ptr<ConnectionResolver> resolver,
                                               std::shared_ptr<ThroughputCalculator> calculator,
                                               std::weak_ptr<IProgressListener> listener,
                                               StageStartTime startTime)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(listener),
            startTime, false)
{
    std::shared_ptr<IThreadFactory> factory = m_stageSuite->threadFactory();
    // The semaphore starts at zero, so waitDone blocks until the first post. Without a thread
    // factory a POSIX semaphore is used.
    m_doneSemaphore = factory ? factory->createSemaphore(0) : std::make_shared<Posix::Semaphore>(0);
}

StagePacketLossReceive::~StagePacketLossReceive() = default;

bool StagePacketLossReceive::initPacketLoss(int clientId, const std::string& token)
{
    // hello runs only after a successful connect, and the announcement only after both.
    if (connect().isError() || hello(token).isError()) {
        return false;
    }
    return PacketLossSendStage::announce(*this, clientId);
}

void StagePacketLossReceive::waitDone()
{
    m_doneSemaphore->wait();
}

void StagePacketLossReceive::markDone()
{
    m_doneSemaphore->post();
}

Reading StagePacketLossReceive::reading()
{
    std::lock_guard<std::mutex> guard(m_readingMutex);
    return m_reading;
}

void StagePacketLossReceive::updateReading()
{
    Reading current = m_calculator ? m_calculator->snapshot() : Reading();
    const std::int64_t sentCount = m_sentCount.load();
    // Progress is forced to 1 only once the sender has published a count and both sent and
    // received equal it. For example, a count of 500 with 500 sent and 500 received completes; 499
    // received does not. While the count is kUnlimited the calculator's progress stands.
    if (sentCount != kUnlimited && current.m_packetsSent == sentCount &&
        current.m_packetsReceived == sentCount) {
        current.m_progress = 1.0;
    }
    // The lock covers only the copy; the snapshot is taken outside it.
    std::lock_guard<std::mutex> guard(m_readingMutex);
    m_reading = current;
}

void StagePacketLossReceive::run()
{
    for (;;) {
        const PacketLossCounts counts = PacketLossGetReportStage::queryPacketLoss(*this, socket(), false);
        if (m_calculator) {
            // The sent count is always passed as -1. A query that yields fewer than one received
            // packet puts -1 in every field.
            if (counts.received < 1) {
                m_calculator->updatePacketLoss(-1, -1, -1, -1);
            } else {
                TAVRO_LOG(LogLevel::Info, "Packet loss sent=%i, received=%i, dupes=%i, maxId=%i",
                          m_calculator->snapshot().m_packetsSent, counts.received, counts.duplicates,
                          counts.highestId);
                m_calculator->updatePacketLoss(-1, counts.received, counts.duplicates, counts.highestId);
            }
        }
        updateReading();
        const Reading current = reading();
        // Once closed, progress is no longer reported, but completion is still checked.
        if (!isClosed()) {
            if (std::shared_ptr<IProgressListener> listener = progressListener()) {
                listener->onProgress(m_suite, current);
            }
        }
        if (current.m_progress >= 1.0) {
            break;
        }
        const auto over = [this] {
            return isClosed() || isCancelled() || (m_calculator && m_calculator->isDone());
        };
        // pacedSleep waits up to kPollMicros (200 ms) while watching `over`. The loop ends when
        // the sleep returns false or the condition holds on waking.
        if (!pacedSleep(kPollMicros, over) || over()) {
            break;
        }
    }
    // Reached on every way out of the loop, so the sender's waitDone returns once run has ended.
    m_doneSemaphore->post();
}

}  // namespace Tavro
