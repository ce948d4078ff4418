#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/property_tree/ptree.hpp>

#include "config/ServerSelectionResult.h"
#include "result/ConfigLoadData.h"
#include "result/PacketLossResult.h"
#include "result/StageResult.h"
#include "result/StartEnd.h"

namespace Tavro::EngineStats {
class SuiteStats;
}  // namespace Tavro::EngineStats

namespace Tavro::Result {

// The whole result of one run. Written by one thread at a time (the suite runs its stages one
// after another) and read by the main thread after the suite signalled completion; no lock.
struct TestResult {
    StageResult latency;
    StageResult download;
    StageResult clientUpload;
    StageResult serverUpload;
    int32_t uploadMeasureMethod = 1;  // 1: the client's upload figure counts, 0: the server's
    PacketLossResult packetLoss;
    StartEnd start;
    StartEnd end;
    ConfigLoadData configLoad;
    ServerSelectionResult selection;
    std::shared_ptr<EngineStats::SuiteStats> suiteStats;  // null until the suite finished
    std::optional<boost::property_tree::ptree> supplementalData;

    int64_t downloadKbps() const;
    // The client's or the server's upload speed, as uploadMeasureMethod selects.
    int64_t uploadKbps() const;
};

}  // namespace Tavro::Result
