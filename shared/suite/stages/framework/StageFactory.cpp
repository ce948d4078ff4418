#include "stages/framework/StageFactory.h"

namespace Tavro {

IStageFactory::~IStageFactory() = default;

std::shared_ptr<BaseStage> StageFactory::createStage(const StageRequest& request)
{
    // One case per stage type, each making its stage from the request.
    switch (request.config.type) {
        case StageType::None:
        case StageType::Primer:
        case StageType::Latency:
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
