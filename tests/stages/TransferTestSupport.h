#pragma once

// Pieces of the transfer-stage tests: the in-process peer, short stage configurations, a suite
// run to its end report, and a calculator that keeps every byte count it is handed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/Stage.h"
#include "config/Suite.h"
#include "engine/StableStop.h"
#include "engine/Suite.h"
#include "engine/ThroughputCalculator.h"
#include "peer/Peer.h"
#include "platform/crypto/AESEncryptor.h"
#include "support/LocalPeer.h"
#include "support/StageTestSupport.h"

namespace Tavro::Testing {

// A short transfer: `seconds` long (at least 1 s of it), 4 MB per request or transfer. The
// network time-out is the default 3 s: a peer under a sanitizer may take a second to send its
// first bytes. Tests of silence set their own.
inline Config::Stage transferStage(StageType type, std::uint8_t threads = 1, std::uint16_t seconds = 1)
{
    Config::Stage stage = stageConfig(type, threads);
    stage.testDurationSeconds = seconds;
    stage.minTestDurationSeconds = 1;
    stage.networkTimeout = 3;
    stage.packetSizeBytes = 4 << 20;
    return stage;
}

// A suite whose listener starts each next stage; encrypted when asked; on the real clock unless
// given another.
struct SuiteRun {
    std::shared_ptr<Suite> suite;
    std::shared_ptr<RecordingListener> listener;

    // True once the stage count's end reports, or an error, arrived.
    bool waitForEnd(std::size_t stages)
    {
        return waitUntil([&] { return listener->endReports() >= stages || !listener->errors().empty(); },
                         std::chrono::seconds(30));
    }
};

inline SuiteRun startSuite(const Config::Suite& config, bool encrypted,
                           std::shared_ptr<RecordingListener> listener = nullptr,
                           std::shared_ptr<SuiteClock> clock = nullptr)
{
    SuiteRun run{makeSuite(config, std::move(clock)),
                 listener ? listener : std::make_shared<RecordingListener>()};
    if (encrypted) {
        run.suite->setCommandCipher(std::make_shared<AESEncryptor>());
    }
    run.suite->setProgressListener(run.listener);
    run.listener->setOnCompleted([](const std::shared_ptr<Suite>& suite) { suite->startNextStage(); });
    run.suite->startNextStage();
    return run;
}

// Keeps every count the stage hands over, the first (which only starts the clock) included.
class RecordingCalculator : public ThroughputCalculator {
public:
    RecordingCalculator(const std::shared_ptr<Suite>& suite, std::uint16_t seconds, StageType type)
        : ThroughputCalculator(suite->threadFactory(), suite->clock(),
                               std::make_shared<StableStop>(Config::StableStopSettings()), 0, seconds, 1, 1,
                               static_cast<std::int32_t>(type), false, 100, 1)
    {
    }

    AddBytesResult addBytes(std::int64_t bytes) override
    {
        m_handed.fetch_add(bytes);
        m_calls.fetch_add(1);
        return ThroughputCalculator::addBytes(bytes);
    }

    std::int64_t handed() const { return m_handed.load(); }
    std::int64_t calls() const { return m_calls.load(); }

private:
    std::atomic<std::int64_t> m_handed{0};
    std::atomic<std::int64_t> m_calls{0};
};

}  // namespace Tavro::Testing
