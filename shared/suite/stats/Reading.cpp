/*
 * Implements the derived figures of a Reading: completion, packet loss, speed in megabits, side
 * name, and start and end times. The latency constructor fills only latency fields and sets the
 * stage type to latency. markComplete freezes the current transfer figures into m_completion.
 * After that, isComplete reports true whatever the progress. setSnapshot keeps a shared, immutable
 * copy of another reading.
 */
#include "stats/Reading.h"

#include <algorithm>

#include "platform/time/TimeHelpers.h"

namespace Tavro {

Reading::Reading(int64_t latencyMicros, int64_t lastPingMicros, int64_t startMicros, int64_t startWallMicros,
                 int64_t elapsedMicros, double progress, int64_t jitterMicros, int32_t transport,
                 const Error& error)
    : m_progress(progress),
      m_latencyMicros(latencyMicros),
      m_lastPingMicros(lastPingMicros),
      m_transport(transport),
      m_error(error),
      m_startMicros(startMicros),
      m_startWallMicros(startWallMicros),
      m_elapsedMicros(elapsedMicros),
      m_stageType(static_cast<int32_t>(StageType::Latency)),
      m_jitterMicros(jitterMicros)
{
}

bool Reading::isComplete() const
{
    // This is an exact compare: progress 0.999 is not complete unless markComplete was called.
    return m_progress == 1.0 || m_completion.complete;
}

void Reading::markComplete()
{
    m_completion.complete = true;
    // These are copies, so later updates to the live fields leave the frozen values as they were.
    m_completion.elapsedMicros = m_elapsedMicros;
    m_completion.bytes = m_bytes;
    m_completion.speed = m_speed;
    m_completion.peakWindowSpeed = m_peakWindowSpeed;
    m_completion.sampleSpeed = m_sampleSpeed;
    m_completion.averageSpeed = m_averageSpeed;
}

double Reading::packetLossPercent() const
{
    // 64-bit arithmetic: the highest id of a 32-bit count plus one must not wrap.
    int64_t sent = m_packetsSent;
    const int64_t received = m_packetsReceived;
    // The -1 defaults mean "not counted", so a missing or zero count on either side yields -1.0.
    if (sent <= 0 || received <= 0) {
        return -1.0;
    }
    // While datagrams are still in flight only those up to the highest id seen count as sent.
    if (!(m_progress >= 1.0) && m_packetMaxId >= 0) {
        // Example: progress 0.5, highest id 49 and 45 received give 50 sent and a loss of 10%.
        sent = static_cast<int64_t>(m_packetMaxId) + 1;
    }
    const double loss = static_cast<double>(sent - received) * 100.0 / static_cast<double>(sent);
    // Receiving more than was sent would give a negative loss, which is clamped to 0.
    return std::clamp(loss, 0.0, 100.0);
}

double Reading::speedMegabits() const
{
    // Converts bytes per second to megabits: 1,250,000 B/s gives 10.0.
    return static_cast<double>(m_speed) * 8.0 / 1000000.0;
}

std::string Reading::sideName() const
{
    // Any value other than Client reads as "server".
    return m_side == static_cast<int32_t>(ReadingSide::Client) ? "client" : "server";
}

std::string Reading::startTimeText() const
{
    // Integer division drops the sub-second part of the microsecond time.
    return isoTimestamp(m_startWallMicros / 1000000);
}

std::string Reading::endTimeText() const
{
    return isoTimestamp((m_startWallMicros + m_elapsedMicros) / 1000000);
}

void Reading::setSnapshot(const Reading& other)
{
    // The copy also shares the other reading's own snapshot pointer.
    m_snapshot = std::make_shared<const Reading>(other);
}

}  // namespace Tavro
