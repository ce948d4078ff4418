/*
 * Splits incoming bytes at a delimiter into complete lines, queued in arrival order. An unfinished
 * line is carried across append calls. Each append finds the next delimiter and adds the text
 * before it to the pending line, or drops that line once it would pass the limit. A delimiter that
 * is found queues the pending line. popLine takes lines from the front, and clear resets all state
 * and reports the bytes thrown away.
 */
#include "platform/text/LineBuffer.h"

#include <cstring>
#include <utility>

namespace Tavro {

LineBuffer::LineBuffer(char delimiter, std::size_t maxLineLength)
    : m_delimiter(delimiter), m_maxLineLength(maxLineLength)
{
}

void LineBuffer::append(const char* data, std::size_t n)
{
    if (data == nullptr || n == 0) {
        return;
    }
    const char* cursor = data;
    const char* end = data + n;
    while (cursor < end) {
        const void* found = std::memchr(cursor, m_delimiter, static_cast<std::size_t>(end - cursor));
        const char* stop = found ? static_cast<const char*>(found) : end;
        const std::size_t chunk = static_cast<std::size_t>(stop - cursor);

        // Inside an overlong line, bytes are only counted until its delimiter arrives.
        if (m_skippingLine) {
            m_droppedBytes += chunk;
        } else if (m_pending.size() + chunk > m_maxLineLength) {
            // Too long: forget what we have of this line and skip to its delimiter.
            m_droppedBytes += m_pending.size() + chunk;
            // With a limit of 4, pending "ab" plus chunk "cde" makes 5, so all five bytes count as
            // dropped. A line of exactly 4 is kept.
            m_pending.clear();
            // Releases the memory the overlong line had grown to.
            m_pending.shrink_to_fit();
            m_overflowed = true;
            m_skippingLine = true;
        } else {
            m_pending.append(cursor, chunk);
        }

        if (!found) {
            break;
        }
        if (m_skippingLine) {
            ++m_droppedBytes;  // the delimiter of the dropped line
            m_skippingLine = false;
        } else {
            m_lines.push_back(std::move(m_pending));
            // A moved-from string is left in an unspecified state; clearing it makes it a fresh
            // empty line.
            m_pending.clear();
        }
        cursor = stop + 1;
    }
}

void LineBuffer::append(std::string_view text)
{
    append(text.data(), text.size());
}

void LineBuffer::append(char c)
{
    append(&c, 1);
}

LineBuffer& LineBuffer::operator<<(std::string_view text)
{
    append(text);
    return *this;
}

bool LineBuffer::empty() const
{
    return m_lines.empty();
}

std::size_t LineBuffer::lineCount() const
{
    return m_lines.size();
}

std::string LineBuffer::popLine()
{
    if (m_lines.empty()) {
        return {};
    }
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

std::size_t LineBuffer::clear()
{
    std::size_t discarded = m_pending.size() + m_droppedBytes;
    for (const std::string& line : m_lines) {
        discarded += line.size() + 1;
    }
    m_lines.clear();
    m_pending.clear();
    m_overflowed = false;
    m_skippingLine = false;
    m_droppedBytes = 0;
    return discarded;
}

bool LineBuffer::overflowed() const
{
    return m_overflowed;
}

std::size_t LineBuffer::maxLineLength() const
{
    return m_maxLineLength;
}

}  // namespace Tavro
