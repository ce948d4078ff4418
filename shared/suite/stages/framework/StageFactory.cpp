#include "stages/framework/StageFactory.h"

#include "stages/LatencyStage.h"
#include "stats/StageStats.h"

namespace Tavro {

IStageFactory::~IStageFactory() = default;

std::shared_ptr<BaseStage> StageFactory::createStage(const StageRequest& request)
{
    // One case per stage type, each making its stage from the request.
    switch (request.config.type) {
        case StageType::Latency:
            return std::make_shared<StageLatency>(
                request.suite, request.config,
                std::dynamic_pointer_cast<EngineStats::LatencyStats>(request.stageStats), request.resolver,
                request.calculator, request.listener, request.startTime);
        case StageType::None:
        case StageType::Primer:
        case StageType::Download:
        case StageType::Upload:
        case StageType::Traceroute:
        case StageType::Metadata:
        case StageType::PacketLoss:
        case StageType::CpuMetrics:
        case StageType::LoadedLatencyTcp:
        case StageType::LoadedLatencyUdp:
            break;
    }
    return nullptr;
}

}  // namespace Tavro
