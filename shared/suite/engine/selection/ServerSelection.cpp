/*
 * Picks the fastest reachable test servers by running a one-stage latency Suite against each
 * candidate. run chooses up to serverCount sponsored and serverCount other servers and starts them
 * in order, while CandidateSlots caps how many run at once. It then collects each in start order
 * and ranks the successes by adjusted latency. Each candidate's LatencyProgressListener records
 * its readings and takes the first of completion, error or expiry as its end. That end releases
 * the slot and wakes a waiting collect, and the ranked result goes to the suite context and the
 * selection listener.
 */
#include "engine/selection/ServerSelection.h"

#include <algorithm>
#include <utility>

#include "config/Stage.h"
#include "config/Suite.h"
#include "engine/Suite.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/log/Logger.h"
#include "platform/time/PosixSystemClock.h"
#include "platform/time/SuiteClock.h"
#include "platform/time/TimeHelpers.h"

namespace Tavro {

namespace {

// The one latency stage every candidate runs.
constexpr std::uint8_t kCandidateNetworkTimeoutSeconds = 3;
constexpr std::uint16_t kCandidateTestDurationSeconds = 15;
constexpr std::int64_t kCandidatePacketLossDelayMicros = 50000;
constexpr std::int64_t kCandidateSampleInterval = 100;

// One connection, the selection's probe count and method; what is not named keeps the stage's
// default (no byte limit, no per-connection sampling, the system's socket buffers, the default
// connection strategies).
Config::Stage candidateStage(const Config::ServerSelectionSettings& settings)
{
    Config::Stage stage;
    stage.type = StageType::Latency;
    stage.networkTimeout = kCandidateNetworkTimeoutSeconds;
    stage.testDurationSeconds = kCandidateTestDurationSeconds;
    stage.threadCount = 1;
    stage.packetLossDelayMicroseconds = kCandidatePacketLossDelayMicros;
    stage.perThreadSampleInterval = kCandidateSampleInterval;
    stage.pingCount = settings.pingCount;
    stage.method = settings.latencyMethod;
    return stage;
}

void logEngineEvent(const std::string& name)
{
    if (std::shared_ptr<ILogger> logger = globalLogger()) {
        logger->logEvent(name);
    }
}

}  // namespace

ServerSelection::CandidateSlots::CandidateSlots(int count) : m_free(count) {}

bool ServerSelection::CandidateSlots::acquireUntil(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is rechecked on every wake-up; false means the deadline passed with no slot
    // free.
    if (!m_changed.wait_until(lock, deadline, [this] { return m_free > 0; })) {
        return false;
    }
    --m_free;
    return true;
}

void ServerSelection::CandidateSlots::release()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_free;
    }
    // Waiters are woken after the mutex is released, and they recheck m_free under it.
    m_changed.notify_all();
}

ServerSelection::LatencyProgressListener::LatencyProgressListener(std::shared_ptr<CandidateSlots> slots)
    : m_slots(std::move(slots))
{
}

void ServerSelection::LatencyProgressListener::onProgress(std::shared_ptr<Suite>, const Reading& reading)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Callbacks that arrive after the end, for example from a suite that ran past its expiry,
    // leave the details as they were.
    if (!m_ended) {
        m_details.pings.push_back(static_cast<double>(reading.m_lastPingMicros) / 1000.0);
    }
}

void ServerSelection::LatencyProgressListener::onConnectionInfo(std::shared_ptr<Suite>,
                                                                const std::string& remoteIp,
                                                                const InterfaceInfo& interfaceInfo)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_ended) {
        m_details.interfaceInfo = interfaceInfo;
        m_details.remoteIp = remoteIp;
    }
}

void ServerSelection::LatencyProgressListener::onServerVersion(std::shared_ptr<Suite>, int major, int minor,
                                                               int patch, const std::string& build)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_ended) {
        m_details.major = major;
        m_details.minor = minor;
        m_details.patch = patch;
        m_details.build = build;
    }
}

void ServerSelection::LatencyProgressListener::onStageCompleted(std::shared_ptr<Suite> suite,
                                                                const Reading& reading)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Only the first end is taken. A later completion, error or expiry returns here without
        // touching the details or releasing the slot again, so each candidate frees its slot once.
        if (!endLocked()) {
            return;
        }
        m_success.store(true);
        m_reading = reading;
        m_details.jitter = static_cast<double>(reading.m_jitterMicros) / 1000.0;
        // Example: m_latencyMicros 23,400 with adjustment 5 gives 23.4 + 5 = 28.4; a missing suite
        // counts as no adjustment.
        const std::int64_t adjustment = suite ? suite->config().server().sponsorAdjustment : 0;
        // A positive adjustment ranks the server lower, a negative one higher.
        m_details.latency =
            static_cast<double>(reading.m_latencyMicros) / 1000.0 + static_cast<double>(adjustment);
        m_details.transport = reading.m_transport;
        m_details.readingError = reading.m_error;
    }
    // Announced outside m_mutex: waitCompleted wakes and rechecks m_ended under it, and m_ended is
    // already set.
    announceEnd();
}

void ServerSelection::LatencyProgressListener::onError(std::shared_ptr<Suite>, const Error& error)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!endLocked()) {
            return;
        }
        m_details.error = error;
        // Code 2 is the HTTP fallback's own failure.
        m_details.transport = error.code == 2 ? 1 : 0;
        m_success.store(false);
    }
    announceEnd();
}

bool ServerSelection::LatencyProgressListener::expire(const Error& error)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!endLocked()) {
            return false;
        }
        m_details.error = error;
        m_details.transport = 0;
        m_success.store(false);
    }
    announceEnd();
    return true;
}

bool ServerSelection::LatencyProgressListener::endLocked()
{
    if (m_ended) {
        return false;
    }
    m_ended = true;
    return true;
}

void ServerSelection::LatencyProgressListener::announceEnd()
{
    if (m_slots) {
        m_slots->release();
    }
    m_completed.notify_all();
}

bool ServerSelection::LatencyProgressListener::waitCompleted(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // True once the end arrived before the deadline. m_ended is set under this mutex, so an end
    // announced before the wait starts is not missed.
    return m_completed.wait_until(lock, deadline, [this] { return m_ended; });
}

bool ServerSelection::LatencyProgressListener::isEnded()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_ended;
}

PingDetails ServerSelection::LatencyProgressListener::details()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_details;
}

Reading ServerSelection::LatencyProgressListener::reading()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_reading;
}

ServerSelection::ServerSelection(SuiteContext* context, std::shared_ptr<IServerSelectionListener> listener)
    : m_context(context),
      m_listener(std::move(listener)),
      m_settings(context->m_config.serverSelection()),
      // The configuration mends 0 already; a slot count of 0 would wait for ever.
      m_concurrency(std::make_shared<CandidateSlots>(std::max<int>(1, m_settings.maxConcurrency))),
      m_candidateTimeout(std::chrono::seconds(kCandidateTestDurationSeconds))
{
}

ServerSelection::~ServerSelection() = default;

void ServerSelection::run()
{
    logEngineEvent(eventName(LogEvent::ServerSelectionStart));
    SuiteClock clock(SuiteClock::Monotonic, std::make_shared<Posix::SystemClock>());
    const std::int64_t startMicros = clock.nowMicros();
    m_result.timestamp = isoTimestampNow();

    // Candidates are chosen first, so the listener learns their count before any of them starts.
    selectCandidates();
    if (m_listener) {
        m_listener->onSelectionStart(static_cast<unsigned>(m_candidates.size()));
    }
    // All candidates are started before any is collected; testServer blocks while every slot is
    // taken.
    for (const Server& candidate : m_candidates) {
        testServer(candidate);
    }
    for (Candidate& candidate : m_suites) {
        collect(candidate);
    }

    // Successes come first in ascending adjusted latency, and stable_sort keeps ties in collection
    // order. For example, successes at 28.4 and 12.0 and one failure sort as 12.0, 28.4, failure.
    std::stable_sort(m_result.pings.begin(), m_result.pings.end(),
                     [](const PingDetails& a, const PingDetails& b) {
                         if (a.success != b.success) {
                             return a.success;
                         }
                         return a.latency < b.latency;
                     });
    m_result.servers.clear();
    for (const PingDetails& details : m_result.pings) {
        // The sort puts every failure after the successes, so the first failure ends the list.
        if (!details.success) {
            break;
        }
        m_result.servers.push_back(details.server);
    }
    m_result.elapsed = (clock.nowMicros() - startMicros) / 1000;
    m_context->setServerSelectionResult(m_result);

    if (!m_listener) {
        return;
    }
    if (m_result.hasServers()) {
        m_listener->onSelectionEnd(*m_context);
        logEngineEvent(eventName(LogEvent::ServerSelectionEnd));
    } else {
        m_listener->onSelectionFailed(m_result);
        logEngineEvent(eventName(LogEvent::ServerSelectionFail));
    }
}

void ServerSelection::selectCandidates()
{
    m_candidates.clear();
    m_candidates.reserve(static_cast<std::size_t>(m_settings.serverCount) + 2);
    // Sponsored and other servers each have their own budget of serverCount, taken in the
    // context's order. For example, with serverCount 3 and S1 O1 S2 S3 S4 O2, S4 is skipped and
    // the candidates are S1 O1 S2 S3 O2.
    int sponsoredBudget = m_settings.serverCount;
    int otherBudget = m_settings.serverCount;
    for (const Server& server : m_context->servers()) {
        if (sponsoredBudget == 0 && otherBudget == 0) {
            break;
        }
        int& budget = server.isSponsored ? sponsoredBudget : otherBudget;
        if (budget > 0) {
            m_candidates.push_back(server);
            --budget;
        }
    }
}

void ServerSelection::testServer(const Server& candidate)
{
    // A candidate that overstays its time gives its slot up here, so the next one can start.
    while (!m_concurrency->acquireUntil(nextDeadline())) {
        expireOverdue();
    }
    if (m_listener) {
        m_listener->onHostStart(candidate);
    }

    Config::Suite config(candidate);
    config.addStage(candidateStage(m_settings));
    config.setBindSpec(m_context->m_config.bindSpec());

    std::shared_ptr<Suite> suite = Suite::create(*m_context, config);
    auto listener = std::make_shared<LatencyProgressListener>(m_concurrency);
    // The listener shares m_concurrency, so its end returns this candidate's slot; it is attached
    // before the stage starts.
    suite->setProgressListener(listener);
    suite->setCommandCipher(std::make_shared<AESEncryptor>());
    // Registered before starting, so nextDeadline and expireOverdue already see it; its deadline
    // counts from now.
    m_suites.push_back(Candidate{candidate, suite, listener, Clock::now() + m_candidateTimeout});
    suite->startNextStage();
}

ServerSelection::Clock::time_point ServerSelection::nextDeadline()
{
    // With none running a slot is about to be given back (an end being announced): wait for it.
    Clock::time_point earliest = Clock::now() + m_candidateTimeout;
    for (Candidate& candidate : m_suites) {
        // Ended candidates no longer hold a slot, so their deadlines are ignored.
        if (!candidate.listener->isEnded()) {
            earliest = std::min(earliest, candidate.deadline);
        }
    }
    return earliest;
}

void ServerSelection::expireOverdue()
{
    const Clock::time_point now = Clock::now();
    for (Candidate& candidate : m_suites) {
        if (candidate.deadline <= now) {
            expire(candidate);
        }
    }
}

void ServerSelection::expire(Candidate& candidate)
{
    // The suite is cancelled only when this expiry was the candidate's end, not after it had
    // completed or failed.
    if (candidate.listener->expire(Error(0, "Latency test timed out"))) {
        // Its socket is shut down: a read blocked on it ends now, and it reports nothing more.
        candidate.suite->cancelCurrentStage();
    }
}

void ServerSelection::collect(Candidate& candidate)
{
    // Collection runs in start order, so a later candidate's deadline may already be past and the
    // wait returns at once.
    if (!candidate.listener->waitCompleted(candidate.deadline)) {
        expire(candidate);
    }
    const bool success = candidate.listener->succeeded();
    PingDetails details = candidate.listener->details();
    if (m_listener) {
        if (success) {
            m_listener->onHostEnd(candidate.server, candidate.listener->reading().m_latencyMicros);
        } else {
            m_listener->onHostFail(candidate.server, details.error);
        }
    }
    // Server and success are set from the selection's own records, over whatever the listener
    // held.
    details.server = candidate.server;
    details.success = success;
    m_result.pings.push_back(std::move(details));
}

}  // namespace Tavro
