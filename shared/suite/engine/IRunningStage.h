#pragma once

namespace Tavro {

// A threaded stage as a stage running beside it sees it: only whether it has finished. The
// packet-loss sender holds its transfer this way and stops sending once the transfer has ended.
//
// Threads: isFinished may be called from any thread; it takes the stage's own lock.
class IRunningStage {
public:
    virtual ~IRunningStage() = default;

    // Started, and no connection running any more.
    virtual bool isFinished() = 0;
};

}  // namespace Tavro
