#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace Tavro {

// Reassembles the lines of a byte stream that arrives in arbitrary chunks.
// The peer decides what it sends, so a line may not grow without bound: once the
// unfinished line passes the maximum length the buffer drops it up to its next
// delimiter and reports overflowed() until clear(); the reader treats that as a
// protocol error. One buffer belongs to one reader thread.
class LineBuffer {
public:
    static constexpr std::size_t kDefaultMaxLineLength = 64 * 1024;

    explicit LineBuffer(char delimiter, std::size_t maxLineLength = kDefaultMaxLineLength);

    void append(const char* data, std::size_t n);
    void append(std::string_view text);
    void append(char c);
    LineBuffer& operator<<(std::string_view text);

    // True when no complete line is queued; a pending partial line does not count.
    bool empty() const;
    std::size_t lineCount() const;

    // Removes and returns the oldest complete line (without its delimiter); an empty
    // text when none is queued.
    std::string popLine();

    // Discards queued lines, the pending text and the overflow state. Returns the bytes
    // discarded: each line with one byte for its delimiter, the pending text, and any
    // bytes of an overlong line dropped since the last clear.
    std::size_t clear();

    // True once a line longer than maxLineLength() arrived (until clear()).
    bool overflowed() const;
    std::size_t maxLineLength() const;

private:
    char m_delimiter;
    std::string m_pending;
    std::deque<std::string> m_lines;
    std::size_t m_maxLineLength;
    bool m_overflowed = false;
    bool m_skippingLine = false;  // dropping the rest of an overlong line
    std::size_t m_droppedBytes = 0;
};

}  // namespace Tavro
