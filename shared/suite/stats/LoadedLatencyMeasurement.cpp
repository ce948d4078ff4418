/*
 * Holds one loaded-latency probe and writes it as a JSON node with its send time, id, latency and,
 * when positive, its send delay.
 */
#include "stats/LoadedLatencyMeasurement.h"

#include "platform/text/NumberText.h"

namespace Tavro::EngineStats::LoadedLatency {

Measurement::Measurement(int id_, int64_t sendTime_, double latency_, double sendDelay_)
    : id(id_), sendTime(sendTime_), latency(latency_), sendDelay(sendDelay_)
{
}

int64_t Measurement::replyTime() const
{
    // Example: send time 1000 and latency 12.9 give 1012; MeasurementSeries cuts its windows by
    // this value.
    return sendTime + static_cast<int64_t>(latency);
}

boost::property_tree::ptree Measurement::toJson() const
{
    boost::property_tree::ptree t;
    t.put("sendTime", sendTime);
    t.put("id", id);
    t.put("latency", fixed3(latency));
    // A zero or negative send delay is left out of the JSON.
    if (sendDelay > 0.0) {
        t.put("sendDelay", fixed3(sendDelay));
    }
    return t;
}

}  // namespace Tavro::EngineStats::LoadedLatency
