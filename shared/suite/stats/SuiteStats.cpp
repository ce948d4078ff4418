/*
 * Owns the per-stage statistics records of one suite and the loaded-latency windows per latency
 * kind. Both maps are guarded by one suite lock. Stage records are made through the factory
 * methods, which hand the suite's thread factory to each record. toJson builds the whole suite
 * tree. graphSamplesJson writes only the windows, under plain kind names.
 */
#include "stats/SuiteStats.h"

#include "platform/threads/IThreadFactory.h"
#include "platform/threads/ScopedLock.h"
#include "stats/LatencyKind.h"

namespace Tavro::EngineStats {

using boost::property_tree::ptree;

namespace {

ptree windowArray(const std::deque<LoadedLatency::AggregatedMeasurement>& windows)
{
    ptree array;
    for (const auto& window : windows) {
        // Empty keys make the windows a JSON array.
        array.push_back(std::make_pair(std::string(), window.toJson()));
    }
    return array;
}

}  // namespace

SuiteStats::SuiteStats(std::shared_ptr<IThreadFactory> threadFactory)
    : m_threadFactory(std::move(threadFactory)),
      m_lock(m_threadFactory->createLock(LockLevel::SuiteStatistics))
{
}

void SuiteStats::store(int stageType, const std::shared_ptr<StageStats>& record)
{
    ScopedLock guard(m_lock);
    // A second record for the same stage type still goes back to its caller but is never written
    // out.
    m_stages.emplace(stageType, record);  // keeps an existing entry
}

std::shared_ptr<LatencyStats> SuiteStats::createLatencyStats(int stageType)
{
    auto record = std::make_shared<LatencyStats>(m_threadFactory);
    store(stageType, record);
    return record;
}

std::shared_ptr<ThroughputStats> SuiteStats::createThroughputStats(int stageType)
{
    auto record = std::make_shared<ThroughputStats>(m_threadFactory);
    store(stageType, record);
    return record;
}

std::shared_ptr<StageStats> SuiteStats::stats(int stageType) const
{
    ScopedLock guard(m_lock);
    auto found = m_stages.find(stageType);
    return found == m_stages.end() ? nullptr : found->second;
}

void SuiteStats::setGraphSamples(int kind, const std::deque<LoadedLatency::AggregatedMeasurement>& windows)
{
    ScopedLock guard(m_lock);
    // Replaces the whole window list of a kind rather than appending to it.
    m_graphSamples[kind] = windows;
}

ptree SuiteStats::toJson() const
{
    ScopedLock guard(m_lock);
    ptree t;
    for (const auto& [stageType, record] : m_stages) {
        // A stored null record is skipped rather than dereferenced.
        if (!record) {
            continue;
        }
        ptree stage = record->toJson();
        // A stage with no content is left out instead of appearing as an empty node.
        if (!stage.empty()) {
            t.put_child(stageTypeName(stageType), stage);
        }
    }
    // This loop must run after the stage records. put_child replaces a whole node, and a dotted
    // path such as "download.latency.tcp.graphSamples" nests inside the "download" stage. A stage
    // written later would wipe these samples out.
    for (const auto& [kind, windows] : m_graphSamples) {
        const std::string path = graphSamplesPath(kind);
        if (path.empty() || windows.empty()) {
            continue;
        }
        t.put_child(path, windowArray(windows));
    }
    return t;
}

ptree SuiteStats::graphSamplesJson() const
{
    ScopedLock guard(m_lock);
    ptree t;
    for (const auto& [kind, windows] : m_graphSamples) {
        if (windows.empty()) {
            continue;
        }
        // Kind names hold no dots, so each list becomes a top-level key; udpParallel is written
        // here too.
        t.put_child(latencyKindName(kind), windowArray(windows));
    }
    return t;
}

}  // namespace Tavro::EngineStats
