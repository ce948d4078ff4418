/*
 * Runs one traceroute exchange. It checks the configured host and configuration text, connects and
 * greets with an empty token, sends one command line and reads one reply of up to kReplyBytes
 * bytes. It then either reports the server's error text or logs the result and finishes.
 * parseTracerouteReply and commandLine keep no state, so the request and reply formats can be
 * checked without a connection.
 */
#include "stages/StageTraceroute.h"

#include <algorithm>
#include <utility>

#include "platform/log/Logger.h"

namespace Tavro {

namespace {

// A line end or another control character would end the command early and let the rest of
// the text pass as a command of its own.
bool isCommandText(const std::string& text)
{
    // Rejects bytes below 0x20 and DEL. The cast keeps bytes above 0x7F, which are negative as a
    // plain char, from counting as control characters.
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

TracerouteReply parseTracerouteReply(const std::string& decoded)
{
    TracerouteReply reply;
    // rfind at position 0 tests for a prefix only.
    reply.isError = decoded.rfind("ERROR", 0) == 0;
    reply.text = decoded;
    // Only error replies are trimmed; a result keeps its line end. For example, "ERROR busy\r\n"
    // becomes "ERROR busy".
    if (reply.isError && reply.text.size() >= 2 &&
        reply.text.compare(reply.text.size() - 2, 2, "\r\n") == 0) {
        reply.text.resize(reply.text.size() - 2);
    }
    return reply;
}

StageTraceroute::StageTraceroute(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                                 std::shared_ptr<ConnectionResolver> resolver,
                                 std::shared_ptr<ThroughputCalculator> calculator,
                                 std::weak_ptr<IProgressListener> listener)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(listener),
            StageStartTime(), false)
{
}

StageTraceroute::~StageTraceroute() = default;

std::string StageTraceroute::commandLine(const std::string& host, const std::string& config)
{
    std::string line = "TRACEROUTE " + host;
    if (!config.empty()) {
        line += " CONFIG " + config;
    }
    // For example, commandLine("h", "") gives "TRACEROUTE h\n", and with config "c" it gives
    // "TRACEROUTE h CONFIG c\n".
    return line + "\n";
}

void StageTraceroute::run()
{
    if (m_config.host.empty()) {
        reportError(kMissingHostCode, "Missing traceroute destination host.");
        return;
    }
    // Checked before connecting, so invalid text never reaches the server.
    if (!isCommandText(m_config.host) || !isCommandText(m_config.config)) {
        reportError(errorCode(), "Invalid traceroute destination host or configuration.");
        return;
    }
    if (connect().isError() || hello(std::string()).isError()) {
        return;
    }
    const Outcome<std::int64_t> sent = sendCommand(commandLine(m_config.host, m_config.config));
    if (!sent.ok) {
        notifyError(Error(errorCode(), "Cannot write: " + sent.error.message, sent.error));
        return;
    }
    const Outcome<std::vector<std::uint8_t>> got = receive(kReplyBytes);
    if (!got.ok) {
        notifyError(Error(errorCode(), "Cannot read: " + got.error.message, got.error));
        return;
    }
    // A successful read of zero bytes means the server closed the connection; it is reported as a
    // read failure.
    if (got.value.empty()) {
        const Error closed(ErrorCode::ReadFailed, "Connection closed by the server");
        notifyError(Error(errorCode(), "Cannot read: " + closed.message, closed));
        return;
    }
    const TracerouteReply reply = parseTracerouteReply(decode(got.value));
    if (reply.isError) {
        reportError(errorCode(), reply.text);
        return;
    }
    TAVRO_LOG(LogLevel::Info, "Traceroute result: %s", reply.text.c_str());
    // Completion is reported only on this path.
    finish();
}

}  // namespace Tavro
