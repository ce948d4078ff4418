/*
 * Slows the TCP download: reads are fixed at 500 bytes, each is handed to the count separately,
 * and each count is preceded by a 100 ms pause through a sleeper that can be replaced.
 */
#include "stages/StagePrimerTCP.h"

#include <chrono>
#include <thread>
#include <utility>

namespace Tavro {

StagePrimerTCP::StagePrimerTCP(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                               std::shared_ptr<ConnectionResolver> resolver,
                               std::shared_ptr<ThroughputCalculator> calculator,
                               std::shared_ptr<EngineStats::ThroughputStats> stats,
                               std::weak_ptr<IProgressListener> listener, StageStartTime startTime)
    : StageDownloadTCP(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(stats),
                       std::move(listener), startTime),
      m_sleeper([](std::uint32_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); })
{
    // A fixed chunk keeps reads at 500 bytes instead of adapting. Handing over each read makes
    // every read pass through addBytes, and so through the pause.
    m_receiveChunk = kReceiveChunk;
    m_fixedChunk = true;
    m_handEachRead = true;
}

StagePrimerTCP::~StagePrimerTCP() = default;

void StagePrimerTCP::addBytes(bool final, std::int64_t bytes)
{
    // The pause comes before counting, so each read reaches the count at least 100 ms after it
    // arrived.
    m_sleeper(kPauseMicros);
    StageDownloadTCP::addBytes(final, bytes);
}

}  // namespace Tavro
