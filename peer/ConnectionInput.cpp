#include "peer/ConnectionInput.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Tavro::Peer {

ConnectionInput::ConnectionInput(int fd, std::size_t bufferSize, std::size_t maxLineLength)
    : m_fd(fd), m_buffer(std::max(bufferSize, maxLineLength + 1)), m_maxLineLength(maxLineLength)
{
}

bool ConnectionInput::fill()
{
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_end == m_buffer.size()) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    for (;;) {
        ssize_t n = ::recv(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end, 0);
        if (n > 0) {
            m_end += static_cast<std::size_t>(n);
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
    std::size_t scanned = m_begin;
    for (;;) {
        auto* start = m_buffer.data() + scanned;
        auto* found = static_cast<char*>(std::memchr(start, '\n', m_end - scanned));
        if (found != nullptr) {
            std::size_t stop = static_cast<std::size_t>(found - m_buffer.data()) + 1;
            if (stop - m_begin > m_maxLineLength) {
                return Status::TooLong;
            }
            line.assign(m_buffer.data() + m_begin, stop - m_begin);
            m_begin = stop;
            return Status::Line;
        }
        if (m_end - m_begin > m_maxLineLength) {
            return Status::TooLong;
        }
        std::size_t pending = m_end - m_begin;
        if (!fill()) {
            return Status::Closed;
        }
        scanned = m_begin + pending;  // fill() may have moved the pending bytes to the front
    }
}

std::int64_t ConnectionInput::discard(std::int64_t count, const std::function<void(std::int64_t)>& onBytes)
{
    std::int64_t done = 0;
    std::size_t buffered = m_end - m_begin;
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
    }
    return done;
}

void ConnectionInput::drain()
{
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
