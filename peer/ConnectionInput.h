#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tavro::Peer {

// The receiving side of one control connection. Commands arrive as lines ending in "\n" (an
// encrypted line is stuffed so that it holds no other "\n"); an UPLOAD request is followed by raw
// payload that must not be read as lines. So the buffer serves both: whole lines of bounded
// length, and counted runs of bytes that are thrown away in large reads.
class ConnectionInput {
public:
    enum class Status { Line, Closed, TooLong };

    ConnectionInput(int fd, std::size_t bufferSize, std::size_t maxLineLength);

    // The next line with its "\n". Closed: end of stream, a read error or the idle time-out.
    Status readLine(std::string& line);

    // Reads and discards up to count bytes, buffered ones first, reporting each chunk to
    // onBytes. Returns the number discarded: fewer than count only when the stream ended.
    std::int64_t discard(std::int64_t count, const std::function<void(std::int64_t)>& onBytes);

    // Discards everything until the stream ends.
    void drain();

    // Bytes received but not yet taken: a command may be waiting although the socket is quiet.
    bool hasBuffered() const { return m_begin != m_end; }

private:
    // Appends what one read returns; false when the stream ended.
    bool fill();

    int m_fd;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::size_t m_maxLineLength;
};

}  // namespace Tavro::Peer
