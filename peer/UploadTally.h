#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Tavro::Peer {

// What one test id has uploaded, across all its connections; UPLOAD_STATS reports it.
class UploadGroup {
public:
    using Clock = std::chrono::steady_clock;

    void addBytes(std::int64_t bytes) { m_bytes.fetch_add(bytes, std::memory_order_relaxed); }
    std::int64_t bytes() const { return m_bytes.load(std::memory_order_relaxed); }

    // The first UPLOAD request of the test starts its clock.
    void markStarted(Clock::time_point now);
    // Milliseconds since the first UPLOAD request; 0 before it.
    std::int64_t elapsedMs(Clock::time_point now) const;

private:
    std::atomic<std::int64_t> m_bytes{0};
    std::atomic<std::int64_t> m_startNanos{0};  // steady-clock nanoseconds, 0 = not started
};

// The groups by test id ("HI <id>"). Bounded: past the limit the oldest group is forgotten.
class UploadTally {
public:
    static constexpr std::size_t kMaxGroups = 1024;

    std::shared_ptr<UploadGroup> group(const std::string& testId);

private:
    std::mutex m_lock;
    std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<UploadGroup>>> m_groups;
    std::uint64_t m_created = 0;
};

}  // namespace Tavro::Peer
