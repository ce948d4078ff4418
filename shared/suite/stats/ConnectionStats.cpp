/*
 * Records one connection's transfer, with every member guarded by the connection's own lock.
 * addBytes collects bytes as pending until a sample interval passes. Each sample also reports the
 * server to the parent aggregate and, when set, samples the TCP info. The aggregate reads
 * closedAt, server and toJson from another thread.
 */
#include "stats/ConnectionStats.h"

#include "platform/text/JsonHelpers.h"
#include "platform/threads/ScopedLock.h"
#include "stats/AggregateConnectionStats.h"
#include "stats/TcpInfoStats.h"

namespace Tavro::EngineStats {

using boost::property_tree::ptree;

ConnectionStats::ConnectionStats(std::weak_ptr<AggregateConnectionStats> parent, int64_t intervalMicros,
                                 std::shared_ptr<ILock> lock)
    : m_parent(std::move(parent)), m_interval(intervalMicros), m_lock(std::move(lock))
{
}

void ConnectionStats::setOpenedAt(int64_t micros)
{
    ScopedLock guard(m_lock);
    m_openedAt = micros;
}

int64_t ConnectionStats::openedAt() const
{
    ScopedLock guard(m_lock);
    return m_openedAt;
}

void ConnectionStats::setClosedAt(int64_t micros)
{
    ScopedLock guard(m_lock);
    // Only a value of 1 or more counts as closed. A call with 0 leaves the record open, and a
    // later close can still set it.
    if (m_closedAt < 1) {
        m_closedAt = micros;
    }
}

int64_t ConnectionStats::closedAt() const
{
    ScopedLock guard(m_lock);
    return m_closedAt;
}

void ConnectionStats::setServer(const Server& server)
{
    ScopedLock guard(m_lock);
    m_server = server;
}

Server ConnectionStats::server() const
{
    ScopedLock guard(m_lock);
    return m_server;
}

void ConnectionStats::setTcpInfoStats(std::shared_ptr<TcpInfoStats> tcpInfo)
{
    ScopedLock guard(m_lock);
    m_tcpInfo = std::move(tcpInfo);
}

std::deque<ConnectionStats::Sample> ConnectionStats::samples() const
{
    ScopedLock guard(m_lock);
    return m_samples;
}

void ConnectionStats::addBytes(int64_t time, int64_t bytes, bool force)
{
    ScopedLock guard(m_lock);
    // Bytes arriving after the close are dropped.
    if (m_closedAt >= 1) {
        return;
    }
    // Example: with a 500,000 µs interval and the last sample at 0, 10 bytes at 300,000 become
    // pending. Then 5 bytes at 600,000 produce the sample (600,000, 15).
    if (time - m_lastSampleTime >= m_interval || force) {
        m_samples.push_back(Sample{time, bytes + m_pendingBytes});
        m_pendingBytes = 0;
        m_lastSampleTime = time;
        // This connection's lock, then the aggregate's (platform/threads/LockOrder.h).
        if (std::shared_ptr<AggregateConnectionStats> parent = m_parent.lock()) {
            // addServer runs on every sample; the aggregate ignores ids it already holds.
            parent->addServer(m_server);
        }
        if (m_tcpInfo) {
            m_tcpInfo->sample();
        }
    } else {
        m_pendingBytes += bytes;
    }
}

int64_t ConnectionStats::totalBytes() const
{
    ScopedLock guard(m_lock);
    // Bytes still pending before the first sample are not counted.
    if (m_samples.empty()) {
        return 0;
    }
    int64_t total = m_pendingBytes;
    for (const Sample& s : m_samples) {
        total += s.bytes;
    }
    return total;
}

ptree ConnectionStats::toJson() const
{
    ScopedLock guard(m_lock);
    ptree t;
    t.put("serverId", m_server.id);
    CLI::putJsonText(t, "hostname", m_server.host);
    t.put("port", m_server.port);
    t.put("openedAt", m_openedAt);
    t.put("closedAt", m_closedAt);
    t.put("bytes", totalBytes());
    if (m_tcpInfo) {
        ptree tcpInfo = m_tcpInfo->toJson();
        if (!tcpInfo.empty()) {
            t.add_child("tcpInfo", tcpInfo);
        }
    }
    // An empty array would be written as "", so a connection without samples has no member.
    if (!m_samples.empty()) {
        ptree samples;
        for (size_t i = 0; i < m_samples.size(); ++i) {
            int64_t bytes = m_samples[i].bytes;
            // Pending bytes are folded into the last sample, so the samples add up to "bytes".
            if (i + 1 == m_samples.size()) {
                bytes += m_pendingBytes;
            }
            // Each sample is written as a two-element array, bytes then time.
            ptree pair;
            ptree first;
            first.put_value(bytes);
            ptree second;
            second.put_value(m_samples[i].time);
            pair.push_back(std::make_pair(std::string(), first));
            pair.push_back(std::make_pair(std::string(), second));
            samples.push_back(std::make_pair(std::string(), pair));
        }
        t.add_child("samples", samples);
    }
    return t;
}

}  // namespace Tavro::EngineStats
