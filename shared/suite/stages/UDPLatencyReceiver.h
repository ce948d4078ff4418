#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/threads/Runnable.h"
#include "stages/framework/BaseStage.h"
#include "stats/MeasurementSeries.h"

namespace Tavro {

class IProgressListener;
class ISocket;
class IStageSuite;
class ThroughputCalculator;

// Reads the server's "RECV" echoes of stamped LOSS datagrams from the packet-loss stage's UDP
// socket: each echo becomes a latency measurement (now − the echoed stamp) in a series of 500 ms
// windows that report to the listener, and, when it feeds counts, its counts (received, highest
// id, duplicates) go into the calculator. A calculator holds one packet-loss measurement: beside
// a transfer the counts belong to the suite-wide measurement, and mixing in those of another
// datagram stream would give loss figures of neither. The socket accepts datagrams from the server's address
// only and times out after a second, so the loop looks at its stop conditions at least once a second.
//
// It holds the suite, the calculator and the listener weakly and ends when one of the first two
// is gone, when the calculator is done, or when stop() is called. stop() may come from any
// thread: it closes the socket, which wakes a blocked read.
class UDPLatencyReceiver : public Runnable {
public:
    static constexpr std::size_t kReadBytes = 1023;
    static constexpr std::int64_t kWindowSpanMillis = 500;

    UDPLatencyReceiver(const std::shared_ptr<IStageSuite>& suite, int latencyKind,
                       std::shared_ptr<ISocket> socket, std::weak_ptr<ThroughputCalculator> calculator,
                       std::weak_ptr<IProgressListener> listener, bool feedsCounts);
    ~UDPLatencyReceiver() override;

    void run() override;
    // Once: marks the receiver stopped, closes the socket and flushes the series.
    void stop();
    bool isStopped() const { return m_stopped.load(); }
    EngineStats::LoadedLatency::MeasurementSeries& series() { return m_series; }

    // One echo, as run() handles it: false when it is not a RECV echo of ours.
    bool handleEcho(const char* bytes, std::size_t length, std::int64_t nowMicros);

private:
    bool shouldStop() const;

    std::weak_ptr<IStageSuite> m_suite;
    std::shared_ptr<ISocket> m_socket;
    std::weak_ptr<ThroughputCalculator> m_calculator;
    std::atomic<bool> m_stopped{false};
    StageStartTime m_createdTime;
    std::weak_ptr<IProgressListener> m_listener;
    bool m_feedsCounts;
    EngineStats::LoadedLatency::MeasurementSeries m_series;
};

}  // namespace Tavro
