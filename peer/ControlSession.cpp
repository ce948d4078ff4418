#include "peer/ControlSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include "peer/LineMode.h"
#include "peer/LossDatagram.h"

namespace Tavro::Peer {

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t freshSeed()
{
    static thread_local std::random_device source;
    return source();
}

std::string helloText(MalformedHello kind)
{
    switch (kind) {
        case MalformedHello::ThreeTokens:
            return "HELLO 1.0 (1.0.0)";  // no line end either: a line end would make a fourth token
        case MalformedHello::TwoPartVersion:
            return "HELLO 1.0 (1.0) linkgauge-peer\n";
        case MalformedHello::NonNumericVersion:
            return "HELLO 1.0 (1.x.0) linkgauge-peer\n";
        case MalformedHello::None:
            break;
    }
    return "HELLO 1.0 (1.0.0) linkgauge-peer\n";
}

}  // namespace

ControlSession::ControlSession(PeerContext& context, int fd, const SocketAddress& remote, QuietState& quiet)
    : m_context(context),
      m_fd(fd),
      m_remote(remote),
      m_input(fd, kFirstReceiveBufferBytes, kReceiveBufferBytes, kMaxLineBytes,
              std::chrono::milliseconds(context.options.lineDeadlineMs), quiet),
      m_encryptor(context.cipher, context.threadFactory, freshSeed())
{
}

void ControlSession::run()
{
    setTimeouts(m_fd, m_context.options.idleTimeoutMs, m_context.options.writeTimeoutMs);
    int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // pipelined PING replies
    if (m_context.options.silent) {
        m_input.drain();
        return;
    }
    std::string line;
    for (;;) {
        switch (m_input.readLine(line)) {
            case ConnectionInput::Status::Closed:
            case ConnectionInput::Status::Stalled:
                return;
            case ConnectionInput::Status::TooLong:
                closeWithError("line too long");
                return;
            case ConnectionInput::Status::Line:
                if (!handleLine(line)) {
                    return;
                }
                break;
        }
    }
}

bool ControlSession::handleLine(const std::string& wire)
{
    if (m_firstLine) {
        m_firstLine = false;
        LineMode mode = decideLineMode(wire, m_context.cipher, m_context.threadFactory);
        m_encryptor.setMode(mode.encrypted, mode.rotation);
        if (mode.encrypted && m_context.options.refuseEncryption) {
            // A plain refusal; the client greets again in plain text on this connection.
            m_encryptor.setMode(false, 0);
            static const std::string refusal = "ERROR encryption not supported\r\n";
            return sendAll(m_fd, refusal.data(), refusal.size());
        }
    }

    const ControlCommand command = parseControlCommand(m_encryptor.decode(wire, true));
    const bool refuse = m_context.options.errorCommands.count(command.name) > 0;
    if (command.kind == CommandKind::Upload) {
        return onUpload(command, wire.size(), refuse);  // its payload follows whatever the answer
    }
    if (refuse) {
        return replyError(command.name + " refused");
    }
    if (!command.valid) {
        return replyError(command.error);
    }

    switch (command.kind) {
        case CommandKind::Hi:
            return onHi(command);
        case CommandKind::Capabilities:
            return onCapabilities();
        case CommandKind::GetIp:
            return onGetIp();
        case CommandKind::Ping:
            return onPing(command);
        case CommandKind::Download:
            return onDownload(command);
        case CommandKind::UploadStats:
            return onUploadStats(command);
        case CommandKind::InitPloss:
            return onInitPloss();
        case CommandKind::Me:
            return onMe(command);
        case CommandKind::Ploss:
            return onPloss();
        case CommandKind::Traceroute:
            return onTraceroute(command);
        case CommandKind::Upload:
        case CommandKind::Unknown:
            break;
    }
    return replyError("unknown command");
}

bool ControlSession::reply(const std::string& text)
{
    std::vector<std::uint8_t> wire = m_encryptor.encode(text.data(), text.size(), true);
    return sendAll(m_fd, wire.data(), wire.size());
}

bool ControlSession::replyError(const std::string& message)
{
    // The client cuts the last two characters off an error text. Framing an encrypted line takes
    // one "\n" off the text, so an extra one keeps "\r\n" in what the client decodes there too.
    std::string text = "ERROR " + message + "\r\n";
    if (m_encryptor.isEncrypted()) {
        text += '\n';
    }
    return reply(text);
}

void ControlSession::closeWithError(const std::string& message)
{
    // Closing with unread input makes the kernel reset the connection, and a reset can throw
    // away the error before the client reads it. So: the error, the end of our stream, then the
    // client's input taken for a while, so that the close finds nothing unread.
    if (replyError(message)) {
        ::shutdown(m_fd, SHUT_WR);
        m_input.drainFor(std::chrono::milliseconds(m_context.options.errorDrainMs));
    }
}

std::shared_ptr<UploadGroup> ControlSession::uploadGroup()
{
    if (!m_uploadGroup) {
        m_uploadGroup = m_context.uploads.group(m_testId);
    }
    return m_uploadGroup;
}

bool ControlSession::onHi(const ControlCommand& command)
{
    m_testId = command.id;
    m_uploadGroup.reset();
    // The packet-loss stages greet with the token of their datagrams: from now on they count.
    m_lossAnnouncement = m_context.losses.announce(m_testId);
    return reply(helloText(m_context.options.malformedHello));
}

bool ControlSession::onCapabilities()
{
    return reply(m_context.options.noUploadStats ? "CAPABILITIES PLOSS TRACEROUTE\n"
                                                 : "CAPABILITIES PLOSS TRACEROUTE UPLOAD_STATS\n");
}

bool ControlSession::onGetIp()
{
    return reply("YOURIP " + hostText(m_remote) + "\n");
}

bool ControlSession::onPing(const ControlCommand& command)
{
    if (m_context.options.pingDelayMs > 0) {
        // Waits like a sleep, but the peer's stop (a shutdown of this socket) ends it at once.
        // No events are asked for: the next pipelined PING must not cut the delay short.
        const auto until = Clock::now() + std::chrono::milliseconds(m_context.options.pingDelayMs);
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            pollfd watch{m_fd, 0, 0};
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
            if (ready > 0 || (ready < 0 && errno != EINTR)) {
                break;  // hung up or shut down: the reply will fail and end the session
            }
        }
    }
    return reply(command.stamp ? "PONG " + std::to_string(*command.stamp) + "\n" : std::string("PONG\n"));
}

bool ControlSession::onDownload(const ControlCommand& command)
{
    std::int64_t toSend = command.bytes;
    bool closeAfter = false;
    if (std::int64_t limit = m_context.options.closeAfterDownloadBytes; limit > 0) {
        std::int64_t left = limit - m_downloadSent;
        if (toSend >= left) {
            toSend = left;
            closeAfter = true;
        }
    }
    const std::vector<std::uint8_t>& pattern = downloadPattern();
    while (toSend > 0) {
        auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(toSend, pattern.size()));
        ssize_t sent = ::send(m_fd, pattern.data(), chunk, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;  // the client went away, or took nothing for the write time-out
        }
        toSend -= sent;
        m_downloadSent += sent;
    }
    return !closeAfter;
}

bool ControlSession::onUpload(const ControlCommand& command, std::size_t wireLength, bool refuse)
{
    if (!command.valid) {
        closeWithError(command.error);  // the payload size is unknown, so the stream cannot be followed
        return false;
    }

    // The announced count includes the request line's own bytes on the wire.
    auto lineBytes = static_cast<std::int64_t>(wireLength);
    std::int64_t payload = std::max<std::int64_t>(0, command.bytes - lineBytes);
    std::shared_ptr<UploadGroup> group = uploadGroup();
    if (!refuse) {
        group->markStarted(Clock::now());
        group->addBytes(std::min(command.bytes, lineBytes));
    }
    std::int64_t received = m_input.discard(payload, [&](std::int64_t bytes) {
        if (!refuse) {
            group->addBytes(bytes);
        }
    });
    if (received < payload) {
        return false;
    }
    if (refuse) {
        return replyError("UPLOAD refused");
    }
    return reply("OK " + std::to_string(command.bytes) + "\n");
}

bool ControlSession::onUploadStats(const ControlCommand& command)
{
    if (m_context.options.noUploadStats) {
        return replyError("UPLOAD_STATS not offered");
    }
    if (!reply("OK\n")) {
        return false;
    }
    return streamUploadStats(command.durationMs, command.intervalMs, command.after);
}

bool ControlSession::streamUploadStats(std::int64_t durationMs, std::int64_t intervalMs, std::int64_t after)
{
    // The stream runs until the client speaks or hangs up; the bound only keeps a forgotten
    // stream from running for ever.
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(2 * durationMs) + std::chrono::seconds(10);
    const auto interval = std::chrono::milliseconds(intervalMs);
    auto next = start + interval;
    std::int64_t index = after;
    std::shared_ptr<UploadGroup> group = uploadGroup();

    for (;;) {
        if (m_input.hasBuffered()) {
            return true;  // the client's next command came with the request: serve it
        }
        auto now = Clock::now();
        if (now >= end) {
            return true;
        }
        if (now >= next) {
            ++index;
            next += interval;
            std::string line = "{\"t\":\"u\",\"b\":" + std::to_string(group->bytes()) +
                               ",\"e\":" + std::to_string(group->elapsedMs(now)) +
                               ",\"i\":" + std::to_string(index) + "}\n";
            if (!reply(line)) {
                return false;
            }
            continue;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next, end) - now);
        pollfd watch{m_fd, POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(wait.count()) + 1);
        if (ready > 0) {
            return true;  // a new command or the end of the connection: back to reading lines
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool ControlSession::onInitPloss()
{
    return reply("OK\n");
}

bool ControlSession::onMe(const ControlCommand& command)
{
    m_lossClientId = command.clientId;
    return reply("OK\n");
}

bool ControlSession::onPloss()
{
    // Datagrams that arrived before the question are counted in the answer, even when the
    // responder threads have not come to them yet.
    m_context.udp.drain();
    return reply(formatPloss(m_context.losses.counts(m_testId, m_lossClientId)));
}

bool ControlSession::onTraceroute(const ControlCommand& command)
{
    // No route is traced: a test server only has to answer with a text.
    return reply("TRACEROUTE " + command.host + " 1 hop 0.100 ms\n");
}

}  // namespace Tavro::Peer
