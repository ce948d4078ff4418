#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/LineBuffer.h"
#include "stages/framework/Stage.h"

namespace Tavro {

// One sample of the server's own count of an upload.
struct UploadStatsSample {
    std::int64_t bytes = 0;          // "b": bytes received so far
    std::int64_t elapsedMillis = 0;  // "e": the server's elapsed time
    std::uint64_t index = 0;         // "i": sent back when the stream is asked for again
};

// One decoded statistics line: a JSON object whose "t" is "u", with "b" and "e" (whole numbers,
// not negative, "e" small enough to be taken in microseconds) and "i". Empty for anything else,
// which the stream skips.
std::optional<UploadStatsSample> parseUploadStatsLine(const std::string& text);

// The statistics stream of one connection: bytes in arbitrary pieces, one encoded line per
// sample. A line longer than kMaxLineBytes makes the stream unusable (overflowed) until reset. A
// sample that no transfer can reach (isReachable) is skipped like an unusable line.
class UploadStatsStream {
public:
    static constexpr std::size_t kMaxLineBytes = 4096;

    // Bytes and elapsed time within what one transfer can reach (the throughput calculator's
    // bounds): a server's figure beyond them is not a measurement.
    static bool isReachable(const UploadStatsSample& sample);

    // Turns one line's wire bytes (without its line feed) into text.
    using Decoder = std::function<std::string(const std::string& line)>;

    explicit UploadStatsStream(Decoder decoder);

    // The samples of the lines these bytes complete, in order.
    std::vector<UploadStatsSample> append(const std::uint8_t* bytes, std::size_t count);
    bool overflowed() const { return m_lines.overflowed(); }
    // A new connection: nothing of the old one is kept.
    void reset() { m_lines.clear(); }

private:
    Decoder m_decoder;
    LineBuffer m_lines;
};

// The server's second opinion on an upload, run beside it when server-side statistics are
// enabled: "UPLOAD_STATS <duration ms> <interval ms> <last index>" on a connection of its own,
// then one line per server sample, each written into the companion's own calculator as totals.
// It only asks a server that lists "UPLOAD_STATS" among its capabilities.
//
// It reads until the stage is closed or cancelled or its calculator is done. A receive time-out
// is a quiet moment of the stream; a broken stream (read failure, the server closed it, a line
// past the bound) is asked for again once, resuming after the last sample seen. When that fails,
// or a renewed stream breaks before it delivered a sample, the server's figure is withdrawn
// (totals 0, 0) and the stage ends: the upload then reports the client's own measurement. It
// never reports completion; the threaded stage reads its calculator.
//
// Each request opens a connection object of its own: a new connection needs a new command
// session (the server takes its key from the first line it sees), and the stage's own would keep
// the first connection's. close() closes the current one too; its failures reach this stage's
// listener.
class StageMetadata : public Stage {
public:
    static constexpr std::size_t kReplyBytes = 1000;
    static constexpr std::size_t kReadBytes = 4096;

    StageMetadata(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                  std::shared_ptr<ConnectionResolver> resolver,
                  std::shared_ptr<ThroughputCalculator> calculator,
                  std::weak_ptr<IProgressListener> listener);
    ~StageMetadata() override;

    void run() override;
    // Also closes the current statistics connection.
    void close() override;
    int errorCode() const override { return 9; }
    void finish() override {}

    // Opens a new control connection, greets, checks the capability, asks for the stream after
    // `lastIndex` and reads the answer; true when the stream is on. Bytes that came with the
    // answer feed the stream.
    bool requestUploadStats(std::uint64_t lastIndex);

    // "UPLOAD_STATS <duration ms> <interval ms> <last index>\n".
    static std::string requestLine(const Config::Stage& config, std::int64_t progressIntervalMicros,
                                   std::uint64_t lastIndex);

private:
    class StatsConnection;

    std::shared_ptr<StatsConnection> currentConnection() const;
    // Hands the samples to the calculator; false when the stream overflowed.
    bool consume(const std::uint8_t* bytes, std::size_t count);

    std::weak_ptr<IProgressListener> m_listener;
    mutable std::mutex m_connectionMutex;
    std::shared_ptr<StatsConnection> m_connection;
    // The command session of the connection being read (the run thread's only).
    std::shared_ptr<CommandEncryptor> m_streamEncryptor;
    UploadStatsStream m_stream;
    // The index of the last sample handled and the samples handled so far (the run thread's).
    std::uint64_t m_lastIndex = 0;
    std::uint64_t m_samples = 0;
};

}  // namespace Tavro
