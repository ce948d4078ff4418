/*
 * Runs the idle-latency stage. run() restamps the start, measures over the control connection with
 * runTcpLatency and then closes that connection. Only when TCP failed or gave no ping, and the
 * stage was neither closed nor cancelled, it asks the resolver for a server and times HTTP
 * requests with runHttpLatency. Both paths append milliseconds to m_pings and call onPing after
 * each ping and onFinalPing at the end. Those turn m_pings into a Reading through buildReading,
 * which also reports the aggregated latency result. m_completed, set when the completion is sent,
 * keeps the combined failure report from following it.
 */
#include "stages/StageLatency.h"

#include <cmath>
#include <optional>
#include <utility>

#include "config/InterfaceInfo.h"
#include "config/LatencyMethod.h"
#include "config/UrlParts.h"
#include "engine/IProgressListener.h"
#include "engine/IStageSuite.h"
#include "engine/connect/ConnectionResolver.h"
#include "http/EventHandler.h"
#include "http/IFactory.h"
#include "http/IRequest.h"
#include "http/IResponse.h"
#include "http/ISession.h"
#include "platform/log/Logger.h"
#include "stages/IpLookup.h"
#include "stats/AggregatedMeasurement.h"
#include "stats/ConnectionStats.h"
#include "stats/LatencySampleSet.h"
#include "stats/StageStats.h"

namespace Tavro {

namespace {

// Used by httpTimeoutMillis when the configured network time-out is 0: 3 s becomes 3000 ms.
constexpr std::int64_t kDefaultNetworkTimeoutSeconds = 3;

// The figure a latency method reports; a method outside the known ones reports 0.
double methodFigure(LatencyMethod method, const EngineStats::LatencyStatistics& statistics)
{
    // Mean, Min and Median read the statistics field of that name; TrimmedMean reads the iqm
    // field.
    switch (method) {
        case LatencyMethod::Mean:
            return statistics.mean;
        case LatencyMethod::TrimmedMean:
            return statistics.iqm;
        case LatencyMethod::Min:
            return statistics.min;
        case LatencyMethod::Median:
            return statistics.median;
    }
    return 0.0;
}

std::int64_t toMicros(double milliseconds)
{
    // Truncates toward zero: 12.3456 ms gives 12345 µs, not 12346.
    return static_cast<std::int64_t>(milliseconds * 1000.0);
}

}  // namespace

std::string attributeText(int value)
{
    return std::to_string(value);
}

// The start time given here is replaced by run() with its own stamp; `stats` may be empty and is
// then skipped for every ping.
StageLatency::StageLatency(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                           std::shared_ptr<EngineStats::LatencyStats> stats,
                           std::shared_ptr<ConnectionResolver> resolver,
                           std::shared_ptr<ThroughputCalculator> calculator,
                           std::weak_ptr<IProgressListener> listener, StageStartTime startTime)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(listener),
            startTime, false),
      m_latencyStats(std::move(stats)),
      // A count below 1 would measure nothing (or, read as unsigned, for ever).
      m_pingCount(config.pingCount > 0 ? static_cast<std::uint64_t>(config.pingCount) : kDefaultPingCount)
{
}

StageLatency::~StageLatency() = default;

void StageLatency::run()
{
    // Restamped here so that isOverTime and each reading's elapsed time count from the start of
    // the measurement rather than from construction.
    setStartTime(nowWithWallClock());

    const Outcome<bool> tcp = runTcpLatency();
    // Every Reading carries m_tcpError. Readings built during the TCP pings carry an empty error,
    // since it is set only now; readings of the HTTP fallback carry the TCP failure.
    m_tcpError = tcp.ok ? Error() : tcp.error;
    // The control connection is done with either way; the fallback does not use it.
    if (std::shared_ptr<ISocket> current = socket()) {
        current->close();
    }

    // A stage that was stopped or cancelled ends here: its TCP failure is the stop, not a reason
    // to start the HTTP fallback on a thread nobody waits for.
    if ((!tcp.ok || m_pings.empty()) && !isClosed() && !isCancelled()) {
        Outcome<bool> http;
        std::optional<ConnectionChoice> choice;
        // Without a resolver, or when it gives no usable server or an empty URL, the fallback
        // fails at once with code 2 and no request is made.
        if (resolver()) {
            choice = resolver()->nextServer();
        }
        if (!choice || !choice->ok || choice->server.url.empty()) {
            http = Outcome<bool>::failure(Error(kHttpErrorCode, "No HTTP URL available"));
        } else {
            // The switch to HTTP is logged with the chosen server's id before any request.
            if (std::shared_ptr<ILogger> logger = globalLogger()) {
                logger->logEvent(
                    eventName(LogEvent::ServerHttpFallback),
                    {{eventAttributeName(LogEventAttribute::ServerId), attributeText(choice->server.id)}});
            }
            http = runHttpLatency(choice->server);
        }
        // The combined failure needs the fallback to have failed and no completion to have gone
        // out. A TCP attempt that succeeded with zero pings adds no TCP cause, so the report then
        // lists only the HTTP error.
        if (!http.ok && !m_completed.load()) {
            std::vector<Error> causes;
            if (!tcp.ok) {
                causes.push_back(m_tcpError);
            }
            causes.push_back(http.error);
            notifyError(Error(0, "Latency test failed", causes));
        }
    }

    // The close time is recorded whichever way the stage ended, including a stop before the
    // fallback.
    if (const std::shared_ptr<EngineStats::ConnectionStats>& stats = connectionStats()) {
        stats->setClosedAt(now());
    }
}

Outcome<bool> StageLatency::runTcpLatency()
{
    // Connect and greeting failures both end the TCP attempt with code 1, with the underlying
    // error kept as the cause.
    const Error connected = connect();
    if (connected.isError()) {
        return Outcome<bool>::failure(Error(kTcpErrorCode, "Socket could not be initialized", connected));
    }
    const Error greeted = hello(std::string());
    if (greeted.isError()) {
        const std::string text = "Hello handshake failed with the server";
        return Outcome<bool>::failure(
            Error(kTcpErrorCode, text, Error(ErrorCode::ProtocolError, text, greeted)));
    }
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onServerVersion(m_suite, serverMajor(), serverMinor(), serverPatch(), serverBuild());
    }

    // The GETIP exchange comes before the pings; its failures are reported, but the pings still
    // run.
    requestClientIp(socket());

    // The time check is skipped for the first ping, so one is attempted unless the stage is closed
    // or cancelled. With a duration of 0 the limit is 0, isOverTime is true at once, and exactly
    // one ping runs.
    for (std::uint64_t i = 0; i < m_pingCount && !isClosed() && !isCancelled() && !(i > 0 && isOverTime());
         ++i) {
        const std::string command = "PING " + std::to_string(now()) + "\n";
        const std::int64_t started = now();
        const Outcome<std::int64_t> sent = sendCommand(command);
        if (!sent.ok) {
            return Outcome<bool>::failure(Error(kTcpErrorCode, "Cannot write", sent.error));
        }
        // One receive of up to kPingReplyBytes is taken as the whole reply; it is not split into
        // lines.
        const Outcome<std::vector<std::uint8_t>> reply = receive(kPingReplyBytes);
        if (!reply.ok) {
            return Outcome<bool>::failure(Error(kTcpErrorCode, "Cannot read", reply.error));
        }
        // An empty reply counts as a failed read, not as a ping.
        if (reply.value.empty()) {
            return Outcome<bool>::failure(
                Error(kTcpErrorCode, "Cannot read",
                      Error(ErrorCode::ReadFailed, "Could not read bytes from result")));
        }
        if (isErrorReply(reply.value.data(), static_cast<std::int64_t>(reply.value.size()), false)) {
            return Outcome<bool>::failure(
                Error(kTcpErrorCode, "Protocol error", Error(ErrorCode::ProtocolError, "Protocol error")));
        }
        // now() counts microseconds, so a round trip of 12345 µs is stored as 12.345 ms.
        const double ping = static_cast<double>(now() - started) / 1000.0;
        m_pings.push_back(ping);
        // Only TCP pings reach the stage statistics; the HTTP fallback records its pings in
        // m_pings alone.
        if (m_latencyStats) {
            m_latencyStats->addPing(ping);
        }
        onPing(kTransportTcp);
    }
    // Also reached when the loop stopped early on close, cancel or time; the completion then
    // carries whatever pings were measured.
    onFinalPing(kTransportTcp);
    return Outcome<bool>::success(true);
}

void StageLatency::requestClientIp(const std::shared_ptr<ISocket>& socket)
{
    if (!socket) {
        return;
    }
    InterfaceInfo info;
    const LocalInterface local = socket->interfaceInfo();
    info.internalIp = local.internalIp;
    info.name = local.name;
    info.macAddr = local.macAddr;

    const Outcome<std::int64_t> sent = sendCommand("GETIP\n", socket);
    if (!sent.ok) {
        reportFailure(kTcpErrorCode, "Cannot write: ", sent.error);
        return;
    }
    std::vector<std::uint8_t> bytes(kIpReplyBytes);
    const Outcome<std::int64_t> got = socket->read(bytes.data(), bytes.size(), false, false);
    if (!got.ok) {
        reportFailure(kTcpErrorCode, "Cannot read: ", got.error);
        return;
    }
    // The reply is cut to the bytes read. A zero-byte read leaves empty text, which fails to parse
    // and only logs a warning.
    bytes.resize(static_cast<std::size_t>(got.value));

    const std::string text = decode(bytes);
    if (std::optional<std::string> external = parseYourIpReply(text)) {
        info.externalIp = std::move(*external);
    } else {
        TAVRO_LOG(LogLevel::Warning, "Failed parse ip response: %s", text.c_str());
    }

    // A closed stage sends no connection facts. A failed parse still sends them, without the
    // external address.
    if (isClosed()) {
        return;
    }
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        // The address this connection reached, not a second lookup that may pick another one.
        listener->onConnectionInfo(m_suite, connectedAddress(), info);
    }
}

std::string StageLatency::makeLatencyUrl(const Server& server)
{
    if (server.url.empty()) {
        return std::string();
    }
    // Port 80 is the default passed to parseUrl; an unparsable URL yields an empty base and hence
    // an empty result.
    const UrlParts parts = parseUrl(server.url, 80);
    if (parts.baseUrl.empty()) {
        return std::string();
    }
    return parts.baseUrl + "latency.txt";
}

std::int64_t StageLatency::httpTimeoutMillis() const
{
    // A configured value of 5 gives 5000 ms; 0 gives the 3 s default, 3000 ms.
    const std::int64_t seconds = m_config.networkTimeout == 0
                                     ? kDefaultNetworkTimeoutSeconds
                                     : static_cast<std::int64_t>(m_config.networkTimeout);
    return seconds * 1000;
}

Outcome<bool> StageLatency::runHttpLatency(const Server& server)
{
    const std::shared_ptr<Http::IFactory>& factory = m_stageSuite->httpFactory();
    if (!factory) {
        return Outcome<bool>::failure(Error(kHttpErrorCode, "No HTTP factory available"));
    }
    const std::string url = makeLatencyUrl(server);
    if (url.empty()) {
        return Outcome<bool>::failure(Error(kHttpErrorCode, "No HTTP URL available"));
    }
    auto handler = std::make_shared<Http::EventHandler>(m_stageSuite->threadFactory());
    std::shared_ptr<Http::ISession> session = factory->createSession(handler, httpTimeoutMillis());

    // The first timed request is made whatever the time, so that a fallback can measure at all.
    for (std::uint64_t i = 0; i <= m_pingCount && !isClosed() && !isCancelled() && !(i > 1 && isOverTime());
         ++i) {
        // With pingCount 5 the loop makes up to six requests. Index 0 only warms the connection,
        // and the time check starts at index 2, so the warm-up and one timed request always run
        // unless the stage is closed or cancelled. A missing session fails here on the first pass,
        // before any request is executed.
        std::shared_ptr<Http::IRequest> request = session ? session->createRequest() : nullptr;
        if (!request || !request->setUrl(url)) {
            return Outcome<bool>::failure(Error(kHttpErrorCode, "Latency test failed for HTTP",
                                                Error(ErrorCode::HttpFailure, "Cannot make the request")));
        }
        const std::int64_t started = now();
        request->execute();
        const std::shared_ptr<Http::IResponse> response = handler->waitForResponse();
        // The warm-up request must succeed too: any failed or missing response ends the fallback
        // with code 2.
        if (!response || !response->isSuccess()) {
            const Error cause = response ? response->error() : Error(ErrorCode::HttpFailure, "No response");
            return Outcome<bool>::failure(Error(kHttpErrorCode, "Latency test failed for HTTP", cause));
        }
        if (i == 0) {
            continue;  // it opened the connection; the round trips that follow are the measure
        }
        // Appended to the same m_pings the TCP attempt used; the time runs from just before
        // execute() to the response.
        m_pings.push_back(static_cast<double>(now() - started) / 1000.0);
        onPing(kTransportHttp);
    }
    // Happens when a close or cancel stopped the loop right after the warm-up and TCP left no
    // pings.
    if (m_pings.empty()) {
        return Outcome<bool>::failure(Error(kHttpErrorCode, "Latency test failed for HTTP"));
    }
    onFinalPing(kTransportHttp);
    return Outcome<bool>::success(true);
}

bool StageLatency::isOverTime() const
{
    // testDurationSeconds 10 gives a limit of 10,000,000 µs, measured from the start stamped in
    // run().
    const std::int64_t limit = static_cast<std::int64_t>(m_config.testDurationSeconds) * 1000000;
    return now() - startTime().suiteMicros >= limit;
}

std::int64_t StageLatency::meanSuccessiveDifferenceMillis(const std::vector<double>& pings)
{
    if (pings.size() < 2) {
        return 0;
    }
    std::int64_t sum = 0;
    // Pings of 10.0, 12.7 and 11.2 ms give differences of 2.7 and 1.5, truncated to 2 and 1; 3 / 2
    // in integer division is 1.
    for (std::size_t i = 1; i < pings.size(); ++i) {
        sum += static_cast<std::int64_t>(std::fabs(pings[i] - pings[i - 1]));
    }
    return sum / static_cast<std::int64_t>(pings.size() - 1);
}

Reading StageLatency::buildReading(int transport)
{
    const StageStartTime current = nowWithWallClock();
    const StageStartTime start = startTime();
    const std::int64_t elapsed = current.suiteMicros - start.suiteMicros;
    // Without pings the reading holds only the times, the transport and the TCP error, and no
    // latency result is reported.
    if (m_pings.empty()) {
        return Reading(0, 0, start.suiteMicros, start.wallMicros, elapsed, 0.0, 0, transport, m_tcpError);
    }

    EngineStats::LatencySampleSet samples(m_pings);
    const EngineStats::LatencyStatistics statistics = samples.computeStatistics();
    // The fraction is pings measured over pingCount: 3 of 5 gives 0.6.
    Reading reading(toMicros(methodFigure(m_config.method, statistics)), toMicros(m_pings.back()),
                    start.suiteMicros, start.wallMicros, elapsed,
                    static_cast<double>(m_pings.size()) / static_cast<double>(m_pingCount),
                    toMicros(statistics.jitter), transport, m_tcpError);
    // The aggregate's window runs from the stage start to now on the wall clock, in milliseconds.
    const EngineStats::LoadedLatency::AggregatedMeasurement measurement(
        static_cast<std::int64_t>(m_pings.size()), start.wallMicros / 1000, current.wallMicros / 1000,
        statistics);
    reading.m_latency = measurement;
    // Each call with pings reports a result, so every ping and the final call each send one to the
    // listener.
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onLatencyResult(kLatencyKind, measurement);
    }
    return reading;
}

void StageLatency::onPing(int transport)
{
    // When the stage is closed or has no listener, no reading is built, so neither progress nor a
    // latency result goes out for that ping.
    if (isClosed()) {
        return;
    }
    std::shared_ptr<IProgressListener> listener = progressListener();
    if (!listener) {
        return;
    }
    const Reading reading = buildReading(transport);
    TAVRO_LOG(LogLevel::Info, "Ping %d: %.2f ms (%.2fms %s, %.2fms jitter)", static_cast<int>(m_pings.size()),
              static_cast<double>(reading.m_lastPingMicros) / 1000.0,
              static_cast<double>(reading.m_latencyMicros) / 1000.0,
              latencyMethodName(m_config.method, true).c_str(),
              static_cast<double>(reading.m_jitterMicros) / 1000.0);
    listener->onProgress(m_suite, reading);
}

void StageLatency::onFinalPing(int transport)
{
    if (isClosed()) {
        return;
    }
    const Reading reading = buildReading(transport);
    TAVRO_LOG(LogLevel::Info, "Final Ping: %.2f ms", static_cast<double>(reading.m_latencyMicros) / 1000.0);
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        // exchange lets only the first call send the completion. Without a listener m_completed
        // stays false, so a later failure can still be reported.
        if (!m_completed.exchange(true)) {
            listener->onStageCompleted(m_suite, reading);
        }
    }
}

void StageLatency::reportFailure(int code, const std::string& message, const Error& cause)
{
    notifyError(Error(code, message, cause));
}

}  // namespace Tavro
