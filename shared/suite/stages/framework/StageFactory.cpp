/*
 * Builds the stage object for one StageRequest by switching on the configured stage type and
 * passing each constructor only the request fields that stage takes. Statistics records are
 * narrowed with dynamic_pointer_cast, so a record of another kind reaches the stage as an empty
 * pointer rather than a wrong type. Two companion types reuse stage classes through constructors
 * that also take the parent transfer's type.
 */
#include "stages/framework/StageFactory.h"

#include "engine/Suite.h"  // the factory hands the whole suite on, narrowed to IStageSuite
#include "stages/StageCpuMetrics.h"
#include "stages/StageDownloadTCP.h"
#include "stages/StageLatency.h"
#include "stages/StageLoadedLatency.h"
#include "stages/StageMetadata.h"
#include "stages/StagePacketLoss.h"
#include "stages/StagePrimerTCP.h"
#include "stages/StageTraceroute.h"
#include "stages/StageUploadTCP.h"
#include "stats/StageStats.h"

namespace Tavro {

namespace {

// Narrows the request's statistics to throughput statistics; the result is empty when the record
// is missing or is of another kind.
std::shared_ptr<EngineStats::ThroughputStats> throughputStats(const StageRequest& request)
{
    return std::dynamic_pointer_cast<EngineStats::ThroughputStats>(request.stageStats);
}

}  // namespace

IStageFactory::~IStageFactory() = default;

// The result is empty for StageType::None and for any type value that no case matches.
std::shared_ptr<BaseStage> StageFactory::createStage(const StageRequest& request)
{
    // One case per stage type, each making its stage from the request.
    switch (request.config.type) {
        // The latency stage takes its statistics narrowed to LatencyStats, empty when the record
        // is another kind.
        case StageType::Latency:
            return std::make_shared<StageLatency>(
                request.suite, request.config,
                std::dynamic_pointer_cast<EngineStats::LatencyStats>(request.stageStats), request.resolver,
                request.calculator, request.listener, request.startTime);
        // The primer is given a default StageStartTime instead of the request's start stamp.
        case StageType::Primer:
            return std::make_shared<StagePrimerTCP>(request.suite, request.config, request.resolver,
                                                    request.calculator, throughputStats(request),
                                                    request.listener, StageStartTime());
        case StageType::Download:
            return std::make_shared<StageDownloadTCP>(request.suite, request.config, request.resolver,
                                                      request.calculator, throughputStats(request),
                                                      request.listener, request.startTime);
        case StageType::Upload:
            return std::make_shared<StageUploadTCP>(request.suite, request.config, request.resolver,
                                                    request.calculator, throughputStats(request),
                                                    request.listener, request.startTime);
        case StageType::Traceroute:
            return std::make_shared<StageTraceroute>(request.suite, request.config, request.resolver,
                                                     request.calculator, request.listener);
        case StageType::Metadata:
            return std::make_shared<StageMetadata>(request.suite, request.config, request.resolver,
                                                   request.calculator, request.listener);
        // The CPU metrics stage takes the statistics record as it stands, with no narrowing.
        case StageType::CpuMetrics:
            return std::make_shared<StageCpuMetrics>(request.suite, request.config, request.stageStats,
                                                     request.resolver, request.calculator, request.listener);
        case StageType::PacketLoss:
            return std::make_shared<StagePacketLoss>(request.suite, request.config, request.resolver,
                                                     request.calculator, request.listener, request.startTime);
        // The parent type is passed as a plain int, so the stage sees the threaded transfer's type
        // number.
        case StageType::LoadedLatencyTcp:
            return std::make_shared<StageLoadedLatency>(
                request.suite, request.config, static_cast<int>(request.parentType), request.resolver,
                request.calculator, request.listener, request.startTime);
        // The UDP companion reuses StagePacketLoss through its overload that takes the parent
        // type; the plain PacketLoss case uses the overload without it.
        case StageType::LoadedLatencyUdp:
            return std::make_shared<StagePacketLoss>(request.suite, request.config,
                                                     static_cast<int>(request.parentType), request.resolver,
                                                     request.calculator, request.listener, request.startTime);
        case StageType::None:
            break;
    }
    return nullptr;
}

}  // namespace Tavro
