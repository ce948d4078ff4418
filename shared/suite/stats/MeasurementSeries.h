#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "stats/AggregatedMeasurement.h"
#include "stats/LoadedLatencyMeasurement.h"

namespace Tavro {
class IProgressListener;
class IThreadFactory;
class ILock;
} // namespace Tavro

namespace Tavro::EngineStats::LoadedLatency {

// The measurements of one latency kind, cut into windows of a fixed span. Each closed window is
// aggregated and reported to the listener as interim latency. Fed by one receiver thread and
// read by its stage; every operation but kind() takes the series lock.
class MeasurementSeries {
public:
    MeasurementSeries(const std::shared_ptr<IThreadFactory>& threadFactory,
                      std::weak_ptr<IProgressListener> listener, int kind, int64_t windowSpan);
    MeasurementSeries(const MeasurementSeries&) = delete;
    MeasurementSeries& operator=(const MeasurementSeries&) = delete;

    // Appends and closes the open window once the reply time has moved a whole span on.
    void add(const Measurement& measurement);

    // Statistics of measurements first..last inclusive; empty unless first < last < size.
    std::optional<AggregatedMeasurement> aggregateRange(int64_t first, int64_t last);

    // Statistics of all measurements; not valid when there are fewer than two.
    AggregatedMeasurement aggregateAll();

    // Aggregates the measurements after the last closed window; the result is neither kept nor
    // reported, so the number of windows stays that of the windows closed by add().
    void flush();

    std::deque<AggregatedMeasurement> aggregates();
    bool hasAggregates();
    int kind() const { return m_kind; }
    void reset();

private:
    void closeWindow(int64_t first, int64_t last);

    int m_kind;
    int64_t m_windowStart = 0;
    int64_t m_windowSpan;
    std::shared_ptr<ILock> m_lock;
    std::weak_ptr<IProgressListener> m_listener;
    std::vector<Measurement> m_measurements;
    std::deque<AggregatedMeasurement> m_aggregates;
};

} // namespace Tavro::EngineStats::LoadedLatency
