/*
 * Keeps what end-of-run outputters need. Server selection stores the server, the ISP and the ping
 * details; progress readings refresh the last server list; stage completion stores each stage's
 * final reading and clears that list. Each of these takes the console lock, which is shared with
 * the CLI logger when one exists, so subclasses that write under the same lock see state that is
 * not being changed mid-record.
 */
#include "cli/output/PersistingOutputter.h"

#include <utility>

#include "cli/output/CLILogger.h"
#include "config/StageType.h"
#include "platform/log/LogFormat.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"
#include "platform/time/PosixSystemClock.h"

namespace Tavro::Linkgauge {

PersistingOutputter::PersistingOutputter(const Options* options)
    : BaseEventListener(options), m_clock(std::make_shared<Posix::SystemClock>())
{
    // Sharing the logger's lock serialises log lines and result records on one lock; without a
    // logger, a private console-level lock still guards the kept state.
    if (auto logger = CLI::cliLogger()) {
        m_consoleLock = logger->lock();
    } else {
        m_consoleLock = std::make_shared<Posix::Lock>(LockLevel::Console);
    }
}

PersistingOutputter::~PersistingOutputter() = default;

void PersistingOutputter::setClock(std::shared_ptr<ISystemClock> clock)
{
    ScopedLock guard(m_consoleLock);
    m_clock = std::move(clock);
}

void PersistingOutputter::onProgress(const Reading& reading)
{
    ScopedLock guard(m_consoleLock);
    if (reading.m_servers) {
        m_lastServers = reading.m_servers;
    }
}

void PersistingOutputter::onStageCompleted(const Reading& reading)
{
    ScopedLock guard(m_consoleLock);
    // Cleared first, so a later stage whose readings carry no list falls back to an empty list
    // rather than the previous stage's servers.
    m_lastServers.reset();
    switch (static_cast<StageType>(reading.m_stageType)) {
        case StageType::Latency:
            m_latencyReading = reading;
            break;
        case StageType::Download:
            m_downloadReading = reading;
            break;
        case StageType::Upload:
            m_uploadReading = reading;
            break;
        // Other stage types store nothing, but the server list has still been cleared above.
        default:
            break;
    }
}

void PersistingOutputter::onServerSelected(const Server& server, const PingDetails* pingDetails,
                                           const std::string& ispName)
{
    ScopedLock guard(m_consoleLock);
    m_server = server;
    m_isp = ispName;
    // A null pingDetails leaves the previously kept details as they were.
    if (pingDetails != nullptr) {
        m_pingDetails = *pingDetails;
    }
}

std::string PersistingOutputter::serverDisplayName()
{
    return formatText("%s - %s", m_server.sponsor.c_str(), m_server.name.c_str());
}

std::vector<Server> PersistingOutputter::serversFor(const Reading& reading) const
{
    if (reading.m_servers) {
        return *reading.m_servers;
    }
    // An unset list yields an empty vector.
    return m_lastServers.value_or(std::vector<Server>());
}

}  // namespace Tavro::Linkgauge
