/*
 * Implements the connection base of every connection stage: opening the socket through the
 * resolver, the HI/HELLO greeting with its fallbacks to plain text and to no rotation, encoded
 * command writes, single reads and the report path. notifyError and finish share one end-report
 * flag, so only the first of them reaches the listener, and every report is dropped once close()
 * has set m_closed. The socket pointer has its own mutex, so close() on another thread can shut
 * down the socket that run() is using. A socket installed after close() is closed at once, so it
 * cannot leave a read blocked.
 */
#include "stages/framework/Stage.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "engine/IProgressListener.h"
#include "engine/ThroughputCalculator.h"
#include "platform/log/Logger.h"
#include "platform/text/Base64.h"
#include "stats/ConnectionStats.h"
#include "stats/StageStats.h"
#include "stats/TcpInfoStats.h"

namespace Tavro {

namespace {

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// Every blank and every line end is a separator of its own: two in a row give an empty token.
std::vector<std::string> splitEachSeparator(const std::string& text)
{
    std::vector<std::string> tokens(1);
    for (char c : text) {
        if (c == ' ' || isLineEnd(c)) {
            tokens.emplace_back();
        } else {
            tokens.back() += c;
        }
    }
    return tokens;
}

// Example: "1.2.3" gives three parts, "" gives one empty part, and "1.2." gives a trailing empty
// part.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// A whole decimal integer of 32 bits, nothing before or after it.
bool parseVersionPart(const std::string& text, std::int32_t& value)
{
    const char* end = text.data() + text.size();
    // from_chars accepts no leading '+' or blank, so "+1" and " 1" fail; "12x" fails on stop !=
    // end, and a value outside 32 bits fails through the error code.
    auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end && !text.empty();
}

// Strips parentheses at both ends only: "(1.2.3)" gives "1.2.3", "(1.(2)" gives "1.(2", and a text
// of parentheses alone, or an empty one, gives an empty text.
std::string withoutParentheses(std::string text)
{
    const auto first = text.find_first_not_of("()");
    if (first == std::string::npos) {
        return std::string();
    }
    text.erase(0, first);
    text.erase(text.find_last_not_of("()") + 1);
    return text;
}

}  // namespace

// The base is built first, so it reads `suite` before it is moved into m_stageSuite. The later
// initializers can use m_stageSuite because it is declared ahead of the private members.
Stage::Stage(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
             std::shared_ptr<ConnectionResolver> resolver, std::shared_ptr<ThroughputCalculator> calculator,
             std::weak_ptr<IProgressListener> listener, StageStartTime startTime, bool plainMode)
    : BaseStage(std::move(calculator), suite->reportingSuite(), config),
      m_stageSuite(std::move(suite)),
      m_progressIntervalMicros(m_stageSuite->config().updateIntervalMicros()),
      m_resolver(std::move(resolver)),
      m_encryptor(m_stageSuite->createCommandEncryptor()),
      m_listener(std::move(listener)),
      m_hasOwnListener(true),
      m_startTime(startTime)
{
    if (plainMode) {
        m_encryptor->setMode(false, 0);
    }
}

// The delegated constructor sets m_hasOwnListener true, so it is reset here afterwards.
Stage::Stage(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
             std::shared_ptr<ConnectionResolver> resolver, std::shared_ptr<ThroughputCalculator> calculator,
             StageStartTime startTime, bool plainMode)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator),
            std::weak_ptr<IProgressListener>(), startTime, plainMode)
{
    m_hasOwnListener = false;
}

Stage::Stage(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
             std::shared_ptr<ConnectionResolver> resolver, std::shared_ptr<ThroughputCalculator> calculator,
             std::shared_ptr<EngineStats::ThroughputStats> stats, std::weak_ptr<IProgressListener> listener,
             StageStartTime startTime)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(listener),
            startTime, false)
{
    // Without stats no connection record exists, and each statistics update below checks
    // m_connectionStats before using it.
    if (stats) {
        m_connectionStats = stats->createConnection();
    }
}

Stage::~Stage() = default;

void Stage::close()
{
    // Silence first: a read woken by the shutdown below must not report.
    m_closed.store(true);
    if (m_connectionStats) {
        m_connectionStats->setClosedAt(now());
    }
    // The pointer is copied under the lock and closed outside it, so a slow close never holds
    // m_socketMutex.
    if (std::shared_ptr<ISocket> current = socket()) {
        current->close();
    }
}

bool Stage::cancel()
{
    return m_cancelled.exchange(true);
}

std::shared_ptr<IProgressListener> Stage::progressListener()
{
    if (m_hasOwnListener) {
        // Once the threaded stage is gone its stage is over: a late report must not reach the
        // suite's listener as if it were the stage's own.
        return m_listener.lock();
    }
    return m_stageSuite->progressListener();
}

std::shared_ptr<ISocket> Stage::socket() const
{
    std::lock_guard<std::mutex> guard(m_socketMutex);
    return m_socket;
}

void Stage::setSocket(std::shared_ptr<ISocket> socket)
{
    // The replaced socket is held in `previous` until the function returns, so its release happens
    // after the lock is dropped.
    std::shared_ptr<ISocket> previous;
    {
        std::lock_guard<std::mutex> guard(m_socketMutex);
        previous = std::exchange(m_socket, socket);
    }
    // A close that came while the connection was being opened found no socket to shut down:
    // this one must not be left to block a read until its time-out.
    if (socket && m_closed.load()) {
        socket->close();
    }
}

Error Stage::connect(std::shared_ptr<ISocketFactory> socketFactory)
{
    if (!m_resolver) {
        Error failure(errorCode(), "No connection resolver",
                      Error(ErrorCode::NoDestination, "No destination"));
        notifyError(failure);
        return failure;
    }
    // The resolver's sub-code and message become the stage error's own, and the resolver's whole
    // error is kept as its cause.
    Outcome<ConnectionResolver::Connection> opened = m_resolver->openTcpSocket(socketFactory);
    if (!opened.ok) {
        Error failure(errorCode(), opened.error.subCode, opened.error.message, opened.error);
        notifyError(failure);
        return failure;
    }
    setSocket(opened.value.socket);
    // Without a server record, m_connectedServer keeps what an earlier connect stored.
    if (opened.value.server) {
        m_connectedServer = opened.value.server->server();
    }
    m_connectedAddress = opened.value.address;
    if (m_connectionStats) {
        m_connectionStats->setServer(m_connectedServer);
        m_connectionStats->setOpenedAt(now());
        if (m_stageSuite->config().engine().enableTcpInfo) {
            // The TCP statistics hold the socket weakly and do not keep it open.
            m_connectionStats->setTcpInfoStats(
                std::make_shared<EngineStats::TcpInfoStats>(std::weak_ptr<ISocket>(opened.value.socket)));
        }
    }
    return Error();
}

Error Stage::hello(const std::string& id)
{
    return helloWith(id);
}

Error Stage::helloWith(const std::string& id)
{
    const std::string& sentId = id.empty() ? m_stageSuite->config().testId() : id;
    // Example: with an empty id and the test id "t1", the greeting is "HI t1\n"; when both are
    // empty it is "HI\n".
    const std::string greeting = sentId.empty() ? std::string("HI\n") : "HI " + sentId + "\n";

    Outcome<std::int64_t> sent = sendCommand(greeting);
    if (!sent.ok) {
        Error failure(errorCode(), 0, "Cannot write to socket: " + sent.error.message, sent.error);
        notifyError(failure);
        return failure;
    }

    // Only what this single read returns is parsed as the HELLO reply.
    Outcome<std::vector<std::uint8_t>> reply = receive(kHelloReplyBytes);
    if (!reply.ok) {
        Error failure(errorCode(), 0, "Cannot read from socket: " + reply.error.message, reply.error);
        notifyError(failure);
        return failure;
    }
    const std::vector<std::uint8_t>& raw = reply.value;
    if (raw.empty()) {
        Error failure(errorCode(), "Cannot read from socket (0 bytes read)");
        notifyError(failure);
        return failure;
    }

    const auto count = static_cast<std::int64_t>(raw.size());
    // The check uses the bytes as received. Each retry first turns off the condition that caused
    // it, so the recursion goes at most two levels deep.
    if (m_encryptor->isEncrypted() && isErrorReply(raw.data(), count, true)) {
        // The server does not take encrypted lines: this connection and every later one of the
        // suite talk plain text. The id stays: a packet-loss receiver's token must survive.
        m_encryptor->setEncrypted(false);
        m_stageSuite->disableCommandEncryption();
        return helloWith(id);
    }
    if (m_encryptor->rotation() != 0 && isErrorReply(raw.data(), count, true)) {
        m_encryptor->setRotation(0);
        m_stageSuite->disableCommandRotation();
        return helloWith(id);
    }

    const std::string decoded = decode(raw);
    const std::vector<std::string> tokens = splitEachSeparator(decoded);
    if (tokens.size() < 4) {
        return protocolError(raw.data(), raw.size(), decoded);
    }
    const std::vector<std::string> parts = split(withoutParentheses(tokens[2]), '.');
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    if (parts.size() < 3 || !parseVersionPart(parts[0], major) || !parseVersionPart(parts[1], minor) ||
        !parseVersionPart(parts[2], patch)) {
        return protocolError(raw.data(), raw.size(), decoded);
    }
    m_serverMajor = major;
    m_serverMinor = minor;
    m_serverPatch = patch;
    m_serverBuild = tokens[3];
    return Error();
}

Error Stage::protocolError(const std::uint8_t* reply, std::size_t length, const std::string& decoded)
{
    // The form stays "...; key:%s", but the session key is never shown: with the IV at the front
    // of the reply it would give the build's secret constant away.
    const std::string input =
        base64EncodeText(std::string_view(reinterpret_cast<const char*>(reply), length));
    // Both texts are base64-encoded before they go into the message; an empty decoded text gives
    // an empty result.
    const std::string result = decoded.empty() ? std::string() : base64EncodeText(decoded);
    Error failure(errorCode(),
                  "Protocol error: Did not receive HELLO; input:" + input + " result:" + result + " key:");
    notifyError(failure);
    return failure;
}

void Stage::reportError(int code, const std::string& text)
{
    notifyError(Error(code, text));
}

bool Stage::takeEndReport()
{
    // The exchange makes this true exactly once, even when two threads race to end the stage.
    return !m_ended.exchange(true);
}

void Stage::notifyError(const Error& error)
{
    if (m_closed.load()) {
        return;
    }
    // This check comes before takeEndReport, so a logged latency error does not use up the stage's
    // end report. An error with code 0 goes on to the listener as usual.
    if (m_config.type == StageType::Latency && error.code != 0) {
        error.logError();
        return;
    }
    if (!takeEndReport()) {
        return;
    }
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onError(m_suite, error);
    }
}

void Stage::addBytes(bool final, std::int64_t bytes)
{
    if (m_closed.load()) {
        return;
    }
    // Counts of zero or below add nothing but still stamp the time and may trigger a report.
    // Example: with an interval of 500,000 and the last report at 1,000,000, an add at 1,300,000
    // only accumulates, and one at 1,600,000 reports.
    if (bytes > 0) {
        m_pendingBytes += bytes;
    }
    m_lastAddMicros = now();
    // Even a final add inside the microsecond of the last report leaves its bytes pending for a
    // later call; without a calculator they stay pending.
    if (m_lastAddMicros == m_lastReportMicros || m_pendingBytes == 0) {
        return;
    }
    if (!final && m_lastAddMicros - m_lastReportMicros < m_progressIntervalMicros) {
        return;
    }
    if (!m_calculator) {
        return;
    }

    ThroughputCalculator::AddBytesResult result = m_calculator->addBytes(m_pendingBytes);
    // The connection statistics get the bytes only when the calculator accepted them, using its
    // elapsed time.
    if (result.accepted && m_connectionStats) {
        m_connectionStats->addBytes(result.reading.m_elapsedMicros, m_pendingBytes, final);
    }
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        if (result.notice) {
            listener->onInvalidTimestamp(m_suite, *result.notice);
        }
        listener->onProgress(m_suite, result.reading);
    }
    m_pendingBytes = 0;
    m_lastReportMicros = m_lastAddMicros;
    // The time is stamped again after the listener calls, so their duration does not count toward
    // the next add.
    m_lastAddMicros = now();
}

void Stage::finish()
{
    if (m_closed.load() || !takeEndReport()) {
        return;
    }
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        // Without a calculator the completion carries a default Reading.
        listener->onStageCompleted(m_suite, m_calculator ? m_calculator->snapshot() : Reading());
    }
}

bool Stage::isRunning()
{
    return !m_closed.load() && !m_cancelled.load() && !(m_calculator && m_calculator->isDone());
}

Outcome<std::int64_t> Stage::sendCommand(const std::string& text)
{
    return sendCommand(text, socket());
}

Outcome<std::int64_t> Stage::sendCommand(const std::string& text, const std::shared_ptr<ISocket>& socket)
{
    if (!socket) {
        return Outcome<std::int64_t>::failure(Error(ErrorCode::SocketNotOpen, "Socket not open"));
    }
    // Each call encodes the text through the stage's single encryptor, which locks itself.
    const std::vector<std::uint8_t> wire = m_encryptor->encode(text.data(), text.size(), true);
    return writeCommand(socket, wire.data(), wire.size());
}

Outcome<std::int64_t> Stage::sendCommand(const std::uint8_t* bytes, std::size_t count)
{
    // Skips the encryptor entirely: the bytes go out exactly as given.
    return writeCommand(socket(), bytes, count);
}

Outcome<std::int64_t> Stage::writeCommand(const std::shared_ptr<ISocket>& socket, const std::uint8_t* bytes,
                                          std::size_t count)
{
    if (!socket) {
        return Outcome<std::int64_t>::failure(Error(ErrorCode::SocketNotOpen, "Socket not open"));
    }
    Outcome<std::int64_t> written = socket->write(bytes, count, false, false);
    if (!written.ok) {
        return written;
    }
    // A short write is a failure with code IncompleteSend; there is no second write.
    if (written.value < static_cast<std::int64_t>(count)) {
        return Outcome<std::int64_t>::failure(
            Error(ErrorCode::IncompleteSend, "Failed to completely send command"));
    }
    return written;
}

Outcome<std::vector<std::uint8_t>> Stage::receive(std::size_t maxBytes)
{
    std::shared_ptr<ISocket> current = socket();
    if (!current) {
        return Outcome<std::vector<std::uint8_t>>::failure(
            Error(ErrorCode::SocketNotOpen, "Socket not open"));
    }
    std::vector<std::uint8_t> bytes(maxBytes);
    Outcome<std::int64_t> got = current->read(bytes.data(), bytes.size(), false, false);
    if (!got.ok) {
        return Outcome<std::vector<std::uint8_t>>::failure(got.error);
    }
    // The buffer shrinks to what was read, so a peer that closed gives an empty vector.
    bytes.resize(static_cast<std::size_t>(got.value));
    return Outcome<std::vector<std::uint8_t>>::success(std::move(bytes));
}

std::string Stage::decode(const std::vector<std::uint8_t>& bytes)
{
    return m_encryptor->decode(bytes, true);
}

bool Stage::isErrorReply(const std::uint8_t* bytes, std::int64_t count, bool raw)
{
    // A constant, never destroyed: exit() may run while a stage thread reads a reply.
    constexpr std::string_view kError = "ERROR";
    // Anything shorter than "ERROR" or null is never an error reply.
    if (count < static_cast<std::int64_t>(kError.size()) || bytes == nullptr) {
        return false;
    }
    if (raw) {
        return std::equal(kError.begin(), kError.end(), bytes);
    }
    // Only the first five decoded characters are compared, so "ERROR 12" and "ERRORS" both match.
    const std::string text = decode(std::vector<std::uint8_t>(bytes, bytes + count));
    return text.compare(0, kError.size(), kError) == 0;
}

std::set<std::string> Stage::queryCapabilities()
{
    std::set<std::string> words;
    if (!sendCommand("CAPABILITIES\n").ok) {
        return words;
    }
    Outcome<std::vector<std::uint8_t>> reply = receive(kCapabilitiesReplyBytes);
    if (!reply.ok || reply.value.empty()) {
        return words;
    }
    std::string word;
    // Unlike splitEachSeparator, runs of separators give no empty words, and the set drops
    // repeats: "A  B\nB" gives {A, B}.
    for (char c : decode(reply.value)) {
        if (c == ' ' || isLineEnd(c)) {
            if (!word.empty()) {
                words.insert(std::exchange(word, std::string()));
            }
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.insert(word);
    }
    return words;
}

std::int64_t Stage::now() const
{
    const std::shared_ptr<SuiteClock>& clock = m_stageSuite->clock();
    // With no suite clock, every time here is 0, including the report and connection times.
    return clock ? clock->nowMicros() : 0;
}

StageStartTime Stage::nowWithWallClock() const
{
    const std::shared_ptr<SuiteClock>& clock = m_stageSuite->clock();
    if (!clock) {
        return StageStartTime();
    }
    // Both times come from one clock call, so they describe the same instant.
    auto [suiteMicros, wallMicros] = clock->nowWithWallClock();
    return StageStartTime{suiteMicros, wallMicros};
}

}  // namespace Tavro
