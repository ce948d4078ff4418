/*
 * Turns a socket into bounded lines and counted byte runs from one growing buffer, and keeps
 * QuietState current while it waits. The buffer holds unread bytes in [m_begin, m_end). readLine
 * scans them for "\n" and calls fill() for more, through waitReadable when a line deadline
 * applies. discard, drain and drainFor read past the lines into the same buffer. markQuiet and
 * markBusy run on the connection's thread, and claim runs on another; all three meet on one atomic
 * through compare-exchange, so a close and a return to work can never both win.
 */
#include "peer/ConnectionInput.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Tavro::Peer {

// Moves only from kBusy to the stamp. A claimed state is never overwritten, and a connection that
// is already quiet keeps its first stamp.
void QuietState::markQuiet(Clock::time_point now)
{
    std::int64_t busy = kBusy;
    const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    m_state.compare_exchange_strong(busy, stamp);
}

// On a failed compare_exchange_weak, state is reloaded, so this loops until it stores kBusy or
// sees kClaimed.
bool QuietState::markBusy()
{
    std::int64_t state = m_state.load();
    while (state != kClaimed) {
        if (m_state.compare_exchange_weak(state, kBusy)) {
            return true;
        }
    }
    return false;
}

// Only a quiet stamp (>= 0) can be claimed, and only if it is unchanged. If the connection went
// busy and then quiet again, it has a newer stamp and the claim fails.
bool QuietState::claim(std::int64_t seen)
{
    return seen >= 0 && m_state.compare_exchange_strong(seen, kClaimed);
}

ConnectionInput::ConnectionInput(int fd, std::size_t firstBufferSize, std::size_t maxBufferSize,
                                 std::size_t maxLineLength, std::chrono::milliseconds lineDeadline,
                                 QuietState& quiet)
    : m_fd(fd),
      m_buffer(std::max(firstBufferSize, maxLineLength + 1)),
      m_maxBufferSize(std::max(maxBufferSize, m_buffer.size())),
      m_maxLineLength(maxLineLength),
      m_lineDeadline(lineDeadline),
      m_quiet(quiet)
{
}

bool ConnectionInput::waitReadable(Clock::time_point until) const
{
    for (;;) {
        // Rounding up keeps a wait of a fraction of a millisecond from becoming a zero-timeout
        // poll that spins. A negative remainder is clamped to 0, which makes poll return at once.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        pollfd watch{m_fd, POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return true;  // let the read report the failure
        }
    }
}

bool ConnectionInput::fill()
{
    // Bytes are moved to the front only when the end of the buffer is reached with a partial line
    // pending. An empty buffer simply restarts at 0.
    const bool lineStarts = m_begin == m_end;
    if (lineStarts) {
        m_begin = m_end = 0;
    } else if (m_end == m_buffer.size()) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    for (;;) {
        const std::size_t room = m_buffer.size() - m_end;
        ssize_t n = ::recv(m_fd, m_buffer.data() + m_end, room, 0);
        if (n > 0) {
            m_end += static_cast<std::size_t>(n);
            m_lastFill = Clock::now();
            // The first line's deadline keeps running from construction, so a fresh fill does not
            // restart it.
            if (lineStarts && !m_firstLine) {
                m_lineStart = m_lastFill;
            }
            growAfter(static_cast<std::size_t>(n), room);
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;  // end of stream, error, or the receive time-out
    }
}

ConnectionInput::Status ConnectionInput::readLine(std::string& line)
{
    // Holds the scan position so that bytes already searched are not searched again after each
    // fill.
    std::size_t scanned = m_begin;
    for (;;) {
        auto* start = m_buffer.data() + scanned;
        auto* found = static_cast<char*>(std::memchr(start, '\n', m_end - scanned));
        if (found != nullptr) {
            // stop counts the "\n". With m_maxLineLength 4, "PING\n" is 5 bytes and is TooLong.
            std::size_t stop = static_cast<std::size_t>(found - m_buffer.data()) + 1;
            if (stop - m_begin > m_maxLineLength) {
                return Status::TooLong;
            }
            line.assign(m_buffer.data() + m_begin, stop - m_begin);
            m_begin = stop;
            m_lineStart = m_lastFill;  // the next line began no later than the latest read
            m_firstLine = false;
            return Status::Line;
        }
        if (m_end - m_begin > m_maxLineLength) {
            return Status::TooLong;
        }
        std::size_t pending = m_end - m_begin;
        if (pending == 0) {
            m_quiet.markQuiet(Clock::now());
        }
        // With nothing pending after the first line, there is no deadline, and recv blocks under
        // the socket's receive time-out.
        if ((pending > 0 || m_firstLine) && !waitReadable(m_lineStart + m_lineDeadline)) {
            return Status::Stalled;
        }
        const bool filled = fill();
        // Busy from the first byte on. Claimed while it waited, the connection has been shut down:
        // whatever came just before is not served.
        if (!m_quiet.markBusy() || !filled) {
            return Status::Closed;
        }
        scanned = m_begin + pending;  // fill() may have moved the pending bytes to the front
    }
}

void ConnectionInput::growAfter(std::size_t received, std::size_t offered)
{
    // Only a read that took all the room it was offered says that more may be waiting.
    if (received == offered && m_buffer.size() < m_maxBufferSize) {
        // Example: with a buffer of 4096 and a maximum of 65536, a read of 4096 of 4096 bytes
        // grows it to 8192. It never grows past the maximum.
        m_buffer.resize(std::min(m_buffer.size() * 2, m_maxBufferSize));
    }
}

std::int64_t ConnectionInput::discard(std::int64_t count, const std::function<void(std::int64_t)>& onBytes)
{
    std::int64_t done = 0;
    std::size_t buffered = m_end - m_begin;
    // Buffered bytes go first. If they cover count, the loop never runs, so the recv into the
    // front of the buffer only happens once the buffer is empty.
    if (buffered > 0 && count > 0) {
        auto take = static_cast<std::size_t>(std::min<std::int64_t>(count, buffered));
        m_begin += take;
        done += static_cast<std::int64_t>(take);
        onBytes(static_cast<std::int64_t>(take));
    }
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    }
    while (done < count) {
        // Each read is capped by what is still owed, so no byte past count is taken from the
        // socket.
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(count - done, m_buffer.size()));
        ssize_t n = ::recv(m_fd, m_buffer.data(), want, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += n;
        onBytes(n);
        growAfter(static_cast<std::size_t>(n), want);
    }
    return done;
}

void ConnectionInput::drainFor(std::chrono::milliseconds limit)
{
    const auto until = Clock::now() + limit;
    m_begin = m_end = 0;
    while (waitReadable(until)) {
        // A non-blocking read: if poll reported readiness that has already gone, EAGAIN sends
        // control back to waitReadable instead of blocking past the limit.
        ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return;
        }
    }
}

void ConnectionInput::drain()
{
    // Throws away any buffered bytes, then reads until the stream ends or recv fails.
    m_begin = m_end = 0;
    while (true) {
        ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
    }
}

}  // namespace Tavro::Peer
