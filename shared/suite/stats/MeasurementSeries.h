#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "stats/AggregatedMeasurement.h"
#include "stats/LoadedLatencyMeasurement.h"

namespace Tavro {
class IThreadFactory;
class ILock;
}  // namespace Tavro

namespace Tavro::EngineStats::LoadedLatency {

// Receives each closed window: the series' latency kind and the window's statistics. The engine
// hands in a callback that forwards to its progress listener; the model knows no listener type.
using WindowCallback = std::function<void(int kind, const AggregatedMeasurement& window)>;

// The measurements of one latency kind, cut into windows of a fixed span. Each closed window is
// aggregated and reported through the window callback as interim latency. Fed by one receiver thread and
// read by its stage; every operation but kind() takes the series lock.
class MeasurementSeries {
public:
    MeasurementSeries(const std::shared_ptr<IThreadFactory>& threadFactory, WindowCallback onWindow, int kind,
                      int64_t windowSpan);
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
    WindowCallback m_onWindow;
    std::vector<Measurement> m_measurements;
    std::deque<AggregatedMeasurement> m_aggregates;
};

}  // namespace Tavro::EngineStats::LoadedLatency
