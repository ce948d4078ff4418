#pragma once

#include <memory>

#include "config/Stage.h"
#include "config/StageType.h"
#include "stages/framework/BaseStage.h"

namespace Tavro {

class ConnectionResolver;
class IProgressListener;
class Suite;
class ThroughputCalculator;

namespace EngineStats {
class StageStats;
}  // namespace EngineStats

// Everything a threaded stage hands over for one stage object (a connection or a companion).
struct StageRequest {
    std::shared_ptr<Suite> suite;
    // Its type decides the stage object; companions get a copy of their transfer's configuration
    // with their own type.
    Config::Stage config;
    // The way to the stage's socket: scope initial for the first connections, scaled for
    // replacements and scaling; the metadata companion gets a copy with its own configuration.
    std::shared_ptr<ConnectionResolver> resolver;
    std::shared_ptr<ThroughputCalculator> calculator;
    // The stage's statistics record: latency statistics for a latency stage, throughput
    // statistics for primer, download and upload; empty otherwise.
    std::shared_ptr<EngineStats::StageStats> stageStats;
    // The threaded stage's start stamp.
    StageStartTime startTime;
    // The stage object's own listener; the stage must hold it weakly.
    std::shared_ptr<IProgressListener> listener;
    // The type of the threaded stage (the transfer a companion accompanies).
    StageType parentType = StageType::None;
};

// Makes the stage object for one request.
class IStageFactory {
public:
    virtual ~IStageFactory();
    // Empty when there is no stage object for the request's type.
    virtual std::shared_ptr<BaseStage> createStage(const StageRequest& request) = 0;
};

// The engine's stages, by type.
class StageFactory : public IStageFactory {
public:
    std::shared_ptr<BaseStage> createStage(const StageRequest& request) override;
};

}  // namespace Tavro
