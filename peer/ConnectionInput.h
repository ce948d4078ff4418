#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tavro::Peer {

// Whether a connection waits for its next line with nothing buffered (before its first line or
// between commands), and since when. When the server is full it may close the connection that
// has been quiet the longest to make room; a connection in a command, a transfer or a partial line
// is busy and never closed that way. The close is claimed and the connection goes back to work on
// the same atomic, so exactly one of the two wins: a connection is claimed only while it is quiet.
class QuietState {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::int64_t kBusy = -1;
    static constexpr std::int64_t kClaimed = -2;

    // The steady clock's nanoseconds since the connection became quiet, kBusy or kClaimed.
    std::int64_t since() const { return m_state.load(); }
    bool claimed() const { return m_state.load() == kClaimed; }

    // The connection's own thread. markBusy is false once the connection was claimed: it must end.
    void markQuiet(Clock::time_point now);
    bool markBusy();

    // Another thread: claims the connection for closing if it is still quiet since `seen`.
    bool claim(std::int64_t seen);

private:
    std::atomic<std::int64_t> m_state{kBusy};
};

// The receiving side of one control connection. Commands arrive as lines ending in "\n" (an
// encrypted line is stuffed so that it holds no other "\n"); an UPLOAD request is followed by raw
// payload that must not be read as lines. So the buffer serves both: whole lines of bounded
// length, and counted runs of bytes that are thrown away in large reads.
//
// Between lines the socket's receive time-out applies. Once a line has begun it must be complete
// within the line deadline, however steadily its bytes trickle in; the first line's deadline runs
// from the construction (the accept), so a connection that never speaks gives its place back as
// soon as a slow one would.
//
// The buffer starts small and grows, up to its maximum, only while reads fill it: an idle or
// line-only connection holds a few KiB, an upload gets large reads.
//
// While readLine waits with nothing buffered, the connection is quiet (see QuietState); a read
// that finds the connection claimed meanwhile ends it as Closed.
class ConnectionInput {
public:
    using Clock = std::chrono::steady_clock;
    enum class Status { Line, Closed, TooLong, Stalled };

    // The buffer starts at firstBufferSize (at least a maximal line) and grows to maxBufferSize.
    ConnectionInput(int fd, std::size_t firstBufferSize, std::size_t maxBufferSize, std::size_t maxLineLength,
                    std::chrono::milliseconds lineDeadline, QuietState& quiet);

    // The next line with its "\n". Closed: end of stream, a read error or the idle time-out.
    // Stalled: the line's deadline passed before its line end came (for the first line, also
    // when nothing came at all). Closed as well when the connection was claimed while quiet.
    Status readLine(std::string& line);

    // Reads and discards up to count bytes, buffered ones first, reporting each chunk to
    // onBytes. Returns the number discarded: fewer than count only when the stream ended.
    std::int64_t discard(std::int64_t count, const std::function<void(std::int64_t)>& onBytes);

    // Discards everything until the stream ends.
    void drain();
    // Discards what arrives until the stream ends or the time is up, whichever comes first.
    void drainFor(std::chrono::milliseconds limit);

    // Bytes received but not yet taken: a command may be waiting although the socket is quiet.
    bool hasBuffered() const { return m_begin != m_end; }
    std::size_t bufferSize() const { return m_buffer.size(); }

private:
    // Appends what one read returns; false when the stream ended.
    bool fill();
    // Doubles the buffer (up to its maximum) after a read that took all the room it was offered.
    void growAfter(std::size_t received, std::size_t offered);
    // Waits until the socket has something (or hung up) but not past the time; false when the
    // time passed with nothing.
    bool waitReadable(Clock::time_point until) const;

    int m_fd;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::size_t m_maxBufferSize;
    std::size_t m_maxLineLength;
    std::chrono::milliseconds m_lineDeadline;
    QuietState& m_quiet;
    Clock::time_point m_lastFill{};
    // When the first byte of the pending line came; for the first line, when the input was made.
    Clock::time_point m_lineStart = Clock::now();
    bool m_firstLine = true;
};

}  // namespace Tavro::Peer
