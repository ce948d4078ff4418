/*
 * Turns the server's upload statistics stream into totals for a throughput calculator.
 * requestUploadStats opens a fresh StatsConnection, greets, checks the capability, sends the
 * request line and splits its first read into the answer and any sample bytes that followed.
 * consume pushes bytes through UploadStatsStream, which cuts lines, decodes each with the current
 * session and keeps only parseable, reachable samples. run reads the current connection until the
 * stage stops, treats time-outs as quiet moments and asks for the stream once more after a break.
 * m_connection is shared with close() under m_connectionMutex; the encryptor, stream, index and
 * sample count are the run thread's alone.
 */
#include "stages/StageMetadata.h"

#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <utility>

#include "engine/ThroughputCalculator.h"
#include "platform/text/JsonHelpers.h"

namespace Tavro {

namespace {

constexpr std::int64_t kMicrosPerMilli = 1000;

// A whole number of the type, nothing before or after it.
template <typename T>
std::optional<T> wholeNumber(const boost::property_tree::ptree& tree, const char* key)
{
    // The key must exist and hold a plain value: an object or array under it has children and is
    // rejected.
    const auto child = tree.get_child_optional(key);
    if (!child || !child->empty()) {
        return std::nullopt;
    }
    const std::string& text = child->data();
    T value{};
    const char* end = text.data() + text.size();
    // from_chars takes no sign for unsigned types, no leading space and no locale. An out-of-range
    // value sets an error, and "12x" stops at 'x', so stop != end rejects it.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

bool isTimeout(const Error& error)
{
    // A read with a receive time-out reports EAGAIN or EWOULDBLOCK as a system error; both are
    // compared because the two may be distinct values.
    return error.code == ErrorCode::SystemError && (error.subCode == EAGAIN || error.subCode == EWOULDBLOCK);
}

}  // namespace

std::optional<UploadStatsSample> parseUploadStatsLine(const std::string& text)
{
    boost::property_tree::ptree tree;
    // Malformed JSON makes readJsonText throw; such a line counts as not a sample.
    try {
        tree = readJsonText(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto type = tree.get_child_optional("t");
    if (!type || !type->empty() || type->data() != "u") {
        return std::nullopt;
    }
    const std::optional<std::int64_t> bytes = wholeNumber<std::int64_t>(tree, "b");
    const std::optional<std::int64_t> elapsed = wholeNumber<std::int64_t>(tree, "e");
    const std::optional<std::uint64_t> index = wholeNumber<std::uint64_t>(tree, "i");
    // This bound on "e" keeps the later multiplication by kMicrosPerMilli in consume within int64.
    // "i" is unsigned, so it needs no sign check.
    if (!bytes || !elapsed || !index || *bytes < 0 || *elapsed < 0 ||
        *elapsed > std::numeric_limits<std::int64_t>::max() / kMicrosPerMilli) {
        return std::nullopt;
    }
    return UploadStatsSample{*bytes, *elapsed, *index};
}

bool UploadStatsStream::isReachable(const UploadStatsSample& sample)
{
    // The micro bound is divided down to milliseconds rather than multiplying the sample, so the
    // comparison cannot overflow.
    return sample.bytes <= ThroughputCalculator::kMaxTransferBytes &&
           sample.elapsedMillis <= ThroughputCalculator::kMaxTransferMicros / kMicrosPerMilli;
}

UploadStatsStream::UploadStatsStream(Decoder decoder)
    : m_decoder(std::move(decoder)), m_lines('\n', kMaxLineBytes)
{
}

std::vector<UploadStatsSample> UploadStatsStream::append(const std::uint8_t* bytes, std::size_t count)
{
    std::vector<UploadStatsSample> samples;
    // An incomplete last line stays in the buffer and is completed by a later append.
    m_lines.append(reinterpret_cast<const char*>(bytes), count);
    while (!m_lines.empty()) {
        // Lines that fail to decode, parse or pass isReachable are dropped, and the loop goes on
        // with the next line.
        const std::optional<UploadStatsSample> sample = parseUploadStatsLine(m_decoder(m_lines.popLine()));
        if (sample && isReachable(*sample)) {
            samples.push_back(*sample);
        }
    }
    return samples;
}

// One control connection of the statistics stream, with a command session of its own.
class StageMetadata::StatsConnection : public Stage {
public:
    using Stage::Stage;
    void run() override {}
    // Code 9 matches StageMetadata, so failures reported through a connection carry the stage's
    // own code.
    int errorCode() const override { return 9; }
};

StageMetadata::StageMetadata(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                             std::shared_ptr<ConnectionResolver> resolver,
                             std::shared_ptr<ThroughputCalculator> calculator,
                             std::weak_ptr<IProgressListener> listener)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), listener, StageStartTime(),
            false),
      m_listener(std::move(listener)),
      m_stream([this](const std::string& line) { return m_streamEncryptor->decode(line, true); })
{
}

StageMetadata::~StageMetadata() = default;

std::string StageMetadata::requestLine(const Config::Stage& config, std::int64_t progressIntervalMicros,
                                       std::uint64_t lastIndex)
{
    // Duration is widened before multiplying. Example: 10 s, 250000 µs interval, last index 0
    // gives "UPLOAD_STATS 10000 250 0\n"; a sub-millisecond interval truncates toward zero.
    return "UPLOAD_STATS " + std::to_string(static_cast<std::int64_t>(config.testDurationSeconds) * 1000) +
           " " + std::to_string(progressIntervalMicros / 1000) + " " + std::to_string(lastIndex) + "\n";
}

void StageMetadata::close()
{
    // The stage is marked closed before the connection is read under the mutex. requestUploadStats
    // installs the connection before it checks isClosed, so one of the two sides always closes it.
    Stage::close();
    if (std::shared_ptr<StatsConnection> connection = currentConnection()) {
        connection->close();
    }
}

std::shared_ptr<StageMetadata::StatsConnection> StageMetadata::currentConnection() const
{
    std::lock_guard<std::mutex> guard(m_connectionMutex);
    return m_connection;
}

bool StageMetadata::requestUploadStats(std::uint64_t lastIndex)
{
    // A fresh object per request gives it its own command session rather than reusing the previous
    // connection's.
    auto connection = std::make_shared<StatsConnection>(stageSuite(), m_config, resolver(), m_calculator,
                                                        m_listener, StageStartTime(), false);
    {
        std::lock_guard<std::mutex> guard(m_connectionMutex);
        m_connection = connection;
    }
    // A close from now on reaches the new connection; one that came before is seen here.
    if (isClosed() || connection->connect().isError()) {
        connection->close();
        return false;
    }
    if (connection->isClosed()) {
        // Closed while the socket opened: no read may wait on it.
        connection->close();
        return false;
    }
    if (connection->hello(std::string()).isError() ||
        connection->queryCapabilities().count("UPLOAD_STATS") == 0) {
        return false;
    }
    const std::string request =
        requestLine(m_config, stageSuite()->config().updateIntervalMicros(), lastIndex);
    if (!connection->sendCommand(request).ok) {
        return false;
    }
    // A single read is expected to hold the answer line.
    std::vector<std::uint8_t> reply(kReplyBytes);
    const Outcome<std::int64_t> got = connection->socket()->read(reply.data(), reply.size(), false, false);
    if (!got.ok || got.value <= 0) {
        return false;
    }
    // The first line is the answer; samples may follow it in the same read.
    const auto received = static_cast<std::size_t>(got.value);
    std::size_t answerLength = received;
    // Example: 30 bytes read with '\n' at index 19 gives answerLength 20, and the other 10 bytes
    // go to consume. With no '\n', the whole read counts as the answer.
    for (std::size_t i = 0; i < received; ++i) {
        if (reply[i] == '\n') {
            answerLength = i + 1;
            break;
        }
    }
    if (connection->isErrorReply(reply.data(), static_cast<std::int64_t>(answerLength), false)) {
        return false;
    }
    // The encryptor is swapped before the reset so that no leftover partial line from the old
    // connection is decoded with the new session.
    m_streamEncryptor = connection->encryptor();
    m_stream.reset();
    return consume(reply.data() + answerLength, received - answerLength);
}

bool StageMetadata::consume(const std::uint8_t* bytes, std::size_t count)
{
    for (const UploadStatsSample& sample : m_stream.append(bytes, count)) {
        // Totals replace the previous ones rather than adding to them; milliseconds become
        // microseconds here.
        m_calculator->setTotals(sample.bytes, sample.elapsedMillis * kMicrosPerMilli);
        m_lastIndex = sample.index;
        ++m_samples;
    }
    return !m_stream.overflowed();
}

void StageMetadata::run()
{
    // Without a calculator there is nowhere to write, and a refused first request writes nothing,
    // so nothing needs withdrawing.
    if (!m_calculator || !requestUploadStats(0)) {
        return;
    }
    std::vector<std::uint8_t> buffer(kReadBytes);
    // Samples seen when the stream was last renewed; none: never renewed.
    std::optional<std::uint64_t> samplesAtRenewal;
    while (isRunning()) {
        const std::shared_ptr<ISocket> connection = currentConnection()->socket();
        const Outcome<std::int64_t> got = connection->read(buffer.data(), buffer.size(), false, false);
        // A read of 0 bytes means the server closed the stream; it falls through to the break
        // handling.
        if (got.ok && got.value > 0) {
            if (consume(buffer.data(), static_cast<std::size_t>(got.value))) {
                continue;
            }
        } else if (!got.ok && isTimeout(got.error)) {
            continue;  // a quiet moment of the stream
        }
        // A close or cancel makes the read fail too; that is the end of the stage, not a broken
        // stream.
        if (!isRunning()) {
            break;
        }
        // The stream broke. A renewed stream that broke again without a sample is not asked
        // for once more: a server that accepts and drops it would keep this loop reconnecting.
        if (samplesAtRenewal == m_samples) {
            m_calculator->setTotals(0, 0);
            break;
        }
        samplesAtRenewal = m_samples;
        if (!requestUploadStats(m_lastIndex)) {
            m_calculator->setTotals(0, 0);
            break;
        }
    }
    // Closes whichever connection the last request installed.
    if (const std::shared_ptr<StatsConnection> connection = currentConnection()) {
        connection->close();
    }
}

}  // namespace Tavro
