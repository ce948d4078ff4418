#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "config/Server.h"
#include "platform/text/JsonSerializable.h"

namespace Tavro {
class ILock;
}  // namespace Tavro

namespace Tavro::EngineStats {

class AggregateConnectionStats;
class TcpInfoStats;

// What one TCP connection of a transfer stage moved: open and close times (suite clock, µs), its
// server and a bytes sample every interval (stage-elapsed µs). Fed by its connection's thread.
class ConnectionStats : public JsonSerializable {
public:
    struct Sample {
        int64_t time = 0;   // stage-elapsed microseconds
        int64_t bytes = 0;  // bytes since the previous sample
    };

    ConnectionStats(std::weak_ptr<AggregateConnectionStats> parent, int64_t intervalMicros,
                    std::shared_ptr<ILock> lock);
    ~ConnectionStats() override = default;

    void setOpenedAt(int64_t micros);
    int64_t openedAt() const;
    // The first close wins.
    void setClosedAt(int64_t micros);
    int64_t closedAt() const;
    void setServer(const Server& server);
    Server server() const;
    void setTcpInfoStats(std::shared_ptr<TcpInfoStats> tcpInfo);
    std::deque<Sample> samples() const;

    // Counts bytes; a sample is taken once an interval has passed since the last one, or at once
    // when forced. Ignored after the connection closed.
    void addBytes(int64_t time, int64_t bytes, bool force);

    // Total bytes: the samples plus bytes pending after the last one (0 without samples).
    int64_t totalBytes() const;

    boost::property_tree::ptree toJson() const override;

    static constexpr int64_t kSampleIntervalMicros = 500000;

private:
    std::weak_ptr<AggregateConnectionStats> m_parent;
    int64_t m_interval;
    std::shared_ptr<ILock> m_lock;
    int64_t m_openedAt = 0;
    int64_t m_closedAt = 0;
    Server m_server;
    std::deque<Sample> m_samples;
    int64_t m_pendingBytes = 0;
    int64_t m_lastSampleTime = 0;
    std::shared_ptr<TcpInfoStats> m_tcpInfo;
};

}  // namespace Tavro::EngineStats
