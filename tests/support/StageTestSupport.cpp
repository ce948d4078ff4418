#include "support/StageTestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "config/Server.h"
#include "engine/StableStop.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/PosixSystemClock.h"

namespace Tavro::Testing {

Config::Suite localSuiteConfig(std::uint16_t port, const std::vector<Config::Stage>& stages,
                               const std::string& testId)
{
    Config::Suite config;
    Server server(1, "", "127.0.0.1", port);
    config.setServer(server);
    config.setStages(stages);
    config.setTestId(testId);
    return config;
}

Config::Stage stageConfig(StageType type, std::uint8_t threadCount)
{
    Config::Stage stage;
    stage.type = type;
    stage.threadCount = threadCount;
    return stage;
}

std::shared_ptr<SuiteClock> realSuiteClock()
{
    return std::make_shared<SuiteClock>(SuiteClock::Monotonic, std::make_shared<Posix::SystemClock>());
}

std::shared_ptr<Suite> makeSuite(const Config::Suite& config, std::shared_ptr<SuiteClock> clock)
{
    // An empty clock argument is replaced by a new real monotonic clock, one per suite.
    return std::make_shared<Suite>(config, std::make_shared<SocketFactory>(),
                                   clock ? clock : realSuiteClock(), std::make_shared<Posix::ThreadFactory>(),
                                   nullptr);
}

std::shared_ptr<Suite> makeFakeClockSuite(const std::shared_ptr<FakeSystemClock>& clock)
{
    clock->setMonotonicMicros(1'000'000);
    clock->setWallClockMicros(1'700'000'000'000'000);
    return makeSuite(localSuiteConfig(9, {}), std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock));
}

std::shared_ptr<ThroughputCalculator> makeDownloadCalculator(const std::shared_ptr<Suite>& suite)
{
    return std::make_shared<ThroughputCalculator>(
        suite->threadFactory(), suite->clock(), std::make_shared<StableStop>(Config::StableStopSettings()), 0,
        15, 5, 1, static_cast<std::int32_t>(StageType::Download), false, 100, 1);
}

void RecordingListener::onProgress(std::shared_ptr<Suite>, const Reading& reading)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_progress.push_back(reading);
}

void RecordingListener::onStageCompleted(std::shared_ptr<Suite> suite, const Reading& reading)
{
    // The callback is copied under the lock and called without it. A driver that starts the next
    // stage can then be reported to again on this listener without deadlocking on the
    // non-recursive mutex.
    std::function<void(const std::shared_ptr<Suite>&)> onCompleted;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_completions.push_back(reading);
        onCompleted = m_onCompleted;
    }
    if (onCompleted) {
        onCompleted(suite);
    }
    {
        // A waiting test sees the completion once the driver's reaction to it is over.
        std::lock_guard<std::mutex> guard(m_mutex);
        // Counted only after the callback returns. During a reaction, completions() already holds
        // the reading while the settled count lags by one, for example 2 against 1.
        ++m_settledCompletions;
    }
    m_changed.notify_all();
}

void RecordingListener::onError(std::shared_ptr<Suite>, const Error& error)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Errors have no reaction, so they count toward the wait at once.
        m_errors.push_back(error);
    }
    m_changed.notify_all();
}

void RecordingListener::onInvalidTimestamp(std::shared_ptr<Suite>, const InvalidTimestampNotice& notice)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_notices.push_back(notice);
}

void RecordingListener::onServerVersion(std::shared_ptr<Suite>, int major, int minor, int patch,
                                        const std::string& build)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Formats as major.minor.patch, a space and the build: 2, 5, 0 and "b7" become "2.5.0 b7".
    m_versions.push_back(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) +
                         " " + build);
}

void RecordingListener::setOnCompleted(std::function<void(const std::shared_ptr<Suite>&)> onCompleted)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_onCompleted = std::move(onCompleted);
}

std::vector<Reading> RecordingListener::completions() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_completions;
}

std::vector<Error> RecordingListener::errors() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_errors;
}

std::vector<Reading> RecordingListener::progress() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_progress;
}

std::vector<InvalidTimestampNotice> RecordingListener::notices() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_notices;
}

std::vector<std::string> RecordingListener::serverVersions() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_versions;
}

std::size_t RecordingListener::endReports() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Counts raw completions, so it can run one ahead of what waitForEndReports counts while a
    // completion callback is running.
    return m_completions.size() + m_errors.size();
}

bool RecordingListener::waitForEndReports(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked before any wait and after every wake, so reports that arrived
    // earlier satisfy it at once; at the time-out the result is the predicate's last value.
    return m_changed.wait_for(lock, timeout, [&] { return m_settledCompletions + m_errors.size() >= n; });
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the deadline, so a zero time-out still tests it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool releaseAndWait(std::shared_ptr<Suite>& suite, std::chrono::milliseconds timeout)
{
    // The weak pointer is taken before the reset so the suite can still be watched. It expires
    // when the last engine thread holding a shared pointer lets go, and the caller's pointer is
    // left empty either way.
    std::weak_ptr<Suite> watched = suite;
    suite.reset();
    return waitUntil([&] { return watched.expired(); }, timeout);
}

void cancelAndRelease(std::shared_ptr<Suite>& suite)
{
    if (!suite) {
        return;
    }
    // Cancelled first so the stage's threads can end and drop their references before the wait; a
    // null suite returns above, so a second call does nothing.
    suite->cancelCurrentStage();
    EXPECT_TRUE(releaseAndWait(suite)) << "engine threads still hold the suite";
}

}  // namespace Tavro::Testing
