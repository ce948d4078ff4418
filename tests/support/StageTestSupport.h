#pragma once

// Pieces shared by the tests of the suite, the threaded stage and the stage framework: a suite
// configuration aimed at a local peer, a listener that records what the engine reports, and
// waits that end a test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Stage.h"
#include "config/Suite.h"
#include "engine/IProgressListener.h"
#include "engine/InvalidTimestampNotice.h"
#include "engine/Suite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/time/SuiteClock.h"
#include "support/FakeSystemClock.h"

namespace Tavro::Testing {

// A suite configuration with one server on 127.0.0.1 and the given stages.
Config::Suite localSuiteConfig(std::uint16_t port, const std::vector<Config::Stage>& stages = {},
                               const std::string& testId = "TEST-RUN-ID");

// A stage configuration of the given type and connection count.
Config::Stage stageConfig(StageType type, std::uint8_t threadCount = 1);

// The real monotonic suite clock.
std::shared_ptr<SuiteClock> realSuiteClock();

// A suite with POSIX threads and sockets; an empty clock takes the real one.
std::shared_ptr<Suite> makeSuite(const Config::Suite& config, std::shared_ptr<SuiteClock> clock = nullptr);

// A suite with no server to reach, on a fake clock that this sets to 1 s (monotonic) and a
// wall-clock time in November 2023.
std::shared_ptr<Suite> makeFakeClockSuite(const std::shared_ptr<FakeSystemClock>& clock);

// A calculator on the suite's clock for a 15 s download with a 5 s minimum.
std::shared_ptr<ThroughputCalculator> makeDownloadCalculator(const std::shared_ptr<Suite>& suite);

// Records everything a suite reports. Thread-safe; the waits end after the time-out.
class RecordingListener : public IProgressListener {
public:
    void onProgress(std::shared_ptr<Suite> suite, const Reading& reading) override;
    void onStageCompleted(std::shared_ptr<Suite> suite, const Reading& reading) override;
    void onError(std::shared_ptr<Suite> suite, const Error& error) override;
    void onInvalidTimestamp(std::shared_ptr<Suite> suite, const InvalidTimestampNotice& notice) override;
    void onServerVersion(std::shared_ptr<Suite> suite, int major, int minor, int patch,
                         const std::string& build) override;

    // Called (outside the recorder's lock) on every completion, with the suite: a driver that
    // starts the next stage.
    void setOnCompleted(std::function<void(const std::shared_ptr<Suite>&)> onCompleted);

    std::vector<Reading> completions() const;
    std::vector<Error> errors() const;
    std::vector<Reading> progress() const;
    std::vector<InvalidTimestampNotice> notices() const;
    std::vector<std::string> serverVersions() const;
    // Completions plus errors.
    std::size_t endReports() const;
    // True once at least n end reports arrived (and the completion reactions are over).
    bool waitForEndReports(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Reading> m_completions;
    std::size_t m_settledCompletions = 0;
    std::vector<Error> m_errors;
    std::vector<Reading> m_progress;
    std::vector<InvalidTimestampNotice> m_notices;
    std::vector<std::string> m_versions;
    std::function<void(const std::shared_ptr<Suite>&)> m_onCompleted;
};

// Polls the condition every millisecond; true once it holds.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Drops the test's reference and waits until every engine thread that held the suite is gone.
bool releaseAndWait(std::shared_ptr<Suite>& suite,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The end of a test that ran a suite (nothing without one): cancels its current stage, drops the
// test's reference and expects every engine thread to let go of the suite.
void cancelAndRelease(std::shared_ptr<Suite>& suite);

}  // namespace Tavro::Testing
