/*
 * Keeps upload totals and start times per test id, shared through UploadTally::group by the
 * connections that name the same id. A group's counters are atomics, so connections add and read
 * them without the tally's lock, which guards only the map.
 */
#include "peer/UploadTally.h"

#include <algorithm>

namespace Tavro::Peer {

namespace {

std::int64_t nanosOf(UploadGroup::Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void UploadGroup::markStarted(Clock::time_point now)
{
    std::int64_t expected = 0;
    // A steady clock is never at 0 here; 1 ns is an acceptable shift if it were.
    m_startNanos.compare_exchange_strong(expected, std::max<std::int64_t>(1, nanosOf(now)));
}

std::int64_t UploadGroup::elapsedMs(Clock::time_point now) const
{
    std::int64_t start = m_startNanos.load();
    if (start == 0) {
        return 0;
    }
    // Truncates: 2.7 ms after the start gives 2. A now taken before another thread's start gives
    // 0, not a negative value.
    return std::max<std::int64_t>(0, (nanosOf(now) - start) / 1'000'000);
}

std::shared_ptr<UploadGroup> UploadTally::group(const std::string& testId)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_groups.find(testId);
    if (found != m_groups.end()) {
        return found->second.second;
    }
    // Eviction goes by creation order, not by last use. A connection still holding the evicted
    // pointer keeps its group, but a later call with that id makes a new, empty one.
    if (m_groups.size() >= kMaxGroups) {
        auto oldest = std::min_element(m_groups.begin(), m_groups.end(),
                                       [](auto& a, auto& b) { return a.second.first < b.second.first; });
        m_groups.erase(oldest);
    }
    auto group = std::make_shared<UploadGroup>();
    m_groups.emplace(testId, std::make_pair(m_created++, group));
    return group;
}

}  // namespace Tavro::Peer
