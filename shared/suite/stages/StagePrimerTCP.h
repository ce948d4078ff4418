#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "stages/StageDownloadTCP.h"

namespace Tavro {

// The download, slowed down: reads of 500 bytes that never adapt, each counted only after a
// pause of 100 ms. Built for stage type 1; no configuration of this program asks for it.
class StagePrimerTCP : public StageDownloadTCP {
public:
    static constexpr std::uint64_t kReceiveChunk = 500;
    static constexpr std::uint32_t kPauseMicros = 100000;

    // Receives the pause in microseconds.
    using Sleeper = std::function<void(std::uint32_t micros)>;

    StagePrimerTCP(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                   std::shared_ptr<ConnectionResolver> resolver,
                   std::shared_ptr<ThroughputCalculator> calculator,
                   std::shared_ptr<EngineStats::ThroughputStats> stats,
                   std::weak_ptr<IProgressListener> listener, StageStartTime startTime);
    ~StagePrimerTCP() override;

    // Pauses, then counts.
    void addBytes(bool final, std::int64_t bytes) override;

    // Before run(): where the pauses go (a real sleep by default).
    void setSleeper(Sleeper sleeper) { m_sleeper = std::move(sleeper); }

private:
    Sleeper m_sleeper;
};

}  // namespace Tavro
