#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/Server.h"
#include "platform/errors/Error.h"
#include "platform/errors/Outcome.h"
#include "stages/framework/Stage.h"
#include "stats/Reading.h"

namespace Tavro {

namespace EngineStats {
class LatencyStats;
}  // namespace EngineStats

// The decimal text of an event attribute.
std::string attributeText(int value);

// The idle-latency stage: one control connection, "GETIP" for the external address, then a fixed
// number of "PING" round trips, one after another, each timed from the send to the one read of
// its reply. When that fails, or ends without a single ping, it times HTTP requests for
// "latency.txt" next to the server's URL instead (the first request only opens the connection).
// The stage's configured duration bounds both: once it has passed no further ping starts (after
// the first one of each way) and the stage ends with what it measured.
//
// Reports, all to the stage's listener: the server's version after the greeting, the connection
// facts after "GETIP" (the remote address is the one this connection reached), a progress reading
// per ping with a kind-4 latency result, and one end report: the completion after the last ping,
// or, when both ways failed, "Latency test failed" (code 0) with the TCP error (when the TCP
// attempt failed rather than produced no ping) and the HTTP error as causes. The stage's own
// errors carry code 1 (TCP) or 2 (HTTP) and are only logged.
//
// Threads: run() owns the stage; close() and cancel() from other threads end it after the
// exchange in progress (close() also wakes a blocked read). During the fallback the stage thread
// waits for the HTTP client's thread, which is bounded by the request time-out.
class StageLatency : public Stage {
public:
    static constexpr std::uint64_t kDefaultPingCount = 5;
    static constexpr std::size_t kPingReplyBytes = 4096;
    static constexpr std::size_t kIpReplyBytes = 199;
    static constexpr int kTransportTcp = 0;
    static constexpr int kTransportHttp = 1;
    static constexpr int kLatencyKind = 4;  // TCP stand-alone
    // The stage's own failures: on the control connection, and in the HTTP fallback.
    static constexpr int kTcpErrorCode = 1;
    static constexpr int kHttpErrorCode = 2;

    // `stats` (may be empty) receives every ping over TCP. Reports go to `listener` while it lives.
    StageLatency(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                 std::shared_ptr<EngineStats::LatencyStats> stats,
                 std::shared_ptr<ConnectionResolver> resolver,
                 std::shared_ptr<ThroughputCalculator> calculator, std::weak_ptr<IProgressListener> listener,
                 StageStartTime startTime);
    ~StageLatency() override;

    void run() override;
    int errorCode() const override { return kTcpErrorCode; }

    // The measurement over the control connection.
    Outcome<bool> runTcpLatency();
    // The "GETIP" exchange on `socket`; its failures are logged and never end the measurement.
    void requestClientIp(const std::shared_ptr<ISocket>& socket);
    // The HTTP fallback against `server`: pingCount + 1 requests, the first not timed.
    Outcome<bool> runHttpLatency(const Server& server);
    // "latency.txt" in place of the last part of the server's URL; empty without a usable URL.
    static std::string makeLatencyUrl(const Server& server);
    // The stage's figures so far; reports them as a kind-4 latency result when there are pings.
    Reading buildReading(int transport);
    virtual void onPing(int transport);
    virtual void onFinalPing(int transport);

    std::uint64_t pingCount() const { return m_pingCount; }
    // The mean absolute difference of successive pings in whole milliseconds, each difference
    // truncated; 0 with fewer than two pings. Read it once run() has returned.
    std::int64_t pingDifferenceMillis() const { return meanSuccessiveDifferenceMillis(m_pings); }
    static std::int64_t meanSuccessiveDifferenceMillis(const std::vector<double>& pings);

private:
    // The stage has run for its configured duration: no further ping starts, whatever the count,
    // so that a configured count cannot keep the client pinging without end.
    bool isOverTime() const;
    void reportFailure(int code, const std::string& message, const Error& cause);
    // The HTTP request time-out: the network time-out, never 0 (which would mean no limit).
    std::int64_t httpTimeoutMillis() const;

    std::vector<double> m_pings;  // milliseconds, in the order measured
    std::shared_ptr<EngineStats::LatencyStats> m_latencyStats;
    std::uint64_t m_pingCount;
    Error m_tcpError;
    // The completion went out: a later failure of the same object must not follow it.
    std::atomic<bool> m_completed{false};
};

}  // namespace Tavro
