#pragma once

#include <cstdint>

#include <boost/property_tree/ptree.hpp>

#include "platform/text/JsonSerializable.h"

namespace Tavro::EngineStats::LoadedLatency {

// One latency probe sent while a transfer runs.
class Measurement : public JsonSerializable {
public:
    Measurement(int id, int64_t sendTime, double latency, double sendDelay);
    ~Measurement() override = default;

    boost::property_tree::ptree toJson() const override;

    int32_t id = 0;
    int64_t sendTime = 0;    // wall-clock milliseconds since the epoch
    double latency = 0.0;    // milliseconds from send to reply
    double sendDelay = 0.0;  // milliseconds from the probe's time stamp to the end of its send

    // Reply time: send time plus the latency truncated to whole milliseconds.
    int64_t replyTime() const;
};

}  // namespace Tavro::EngineStats::LoadedLatency
