#include "platform/threads/LockOrder.h"

namespace Tavro {

const char* lockLevelName(LockLevel level)
{
    switch (level) {
        case LockLevel::Stage:
            return "Stage";
        case LockLevel::Companion:
            return "Companion";
        case LockLevel::Suite:
            return "Suite";
        case LockLevel::ConnectionChoice:
            return "ConnectionChoice";
        case LockLevel::ServerResolution:
            return "ServerResolution";
        case LockLevel::SuiteStatistics:
            return "SuiteStatistics";
        case LockLevel::StageStatistics:
            return "StageStatistics";
        case LockLevel::ConnectionStatistics:
            return "ConnectionStatistics";
        case LockLevel::AggregateStatistics:
            return "AggregateStatistics";
        case LockLevel::Record:
            return "Record";
        case LockLevel::Thread:
            return "Thread";
        case LockLevel::Console:
            return "Console";
    }
    return "unknown";
}

bool lockLevelNests(LockLevel level)
{
    // A stage that ends reports under its lock, and the listener starts the next stage, whose
    // lock is then taken; the ended stage's lock is never taken after it.
    return level == LockLevel::Stage;
}

}  // namespace Tavro
