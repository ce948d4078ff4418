// The line buffer against a model that takes the bytes one at a time: the same lines in the same
// order, the same overflow state and the same discarded-byte counts, whatever the chunks, the
// delimiter and the maximum line length.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "FuzzSupport.h"
#include "platform/text/LineBuffer.h"

using Linkgauge::Fuzz::check;

namespace {

// Reference that handles each byte alone, so its results cannot depend on how the input was
// chunked; a line longer than the maximum is dropped with its delimiter and sets an overflow flag
// that only clear resets.
class Model {
public:
    Model(char delimiter, std::size_t maxLineLength) : m_delimiter(delimiter), m_max(maxLineLength) {}

    void append(const std::string& bytes)
    {
        for (const char c : bytes) {
            // After an overflow, every byte up to and including the next delimiter is dropped and
            // counted. With a maximum of 3, "abcd\n" leaves no line: 'd' drops the 4 bytes "abcd",
            // then the delimiter makes 5 and ends skipping.
            if (m_skipping) {
                ++m_dropped;
                m_skipping = c != m_delimiter;
            } else if (c == m_delimiter) {
                m_lines.push_back(m_pending);
                m_pending.clear();
            } else if (m_pending.size() + 1 > m_max) {
                m_dropped += m_pending.size() + 1;
                m_pending.clear();
                m_overflowed = true;
                m_skipping = true;
            } else {
                m_pending += c;
            }
        }
    }

    std::string popLine()
    {
        // An empty queue gives an empty string, the same as a popped empty line.
        if (m_lines.empty()) {
            return {};
        }
        std::string line = m_lines.front();
        m_lines.pop_front();
        return line;
    }

    std::size_t clear()
    {
        // Every byte not handed out counts: pending bytes, dropped ones, and each queued line plus
        // its delimiter; the model then starts over from a fresh one.
        std::size_t discarded = m_pending.size() + m_dropped;
        for (const std::string& line : m_lines) {
            discarded += line.size() + 1;
        }
        *this = Model(m_delimiter, m_max);
        return discarded;
    }

    std::size_t lineCount() const { return m_lines.size(); }
    bool overflowed() const { return m_overflowed; }

private:
    char m_delimiter;
    std::size_t m_max;
    std::string m_pending;
    std::deque<std::string> m_lines;
    bool m_overflowed = false;
    bool m_skipping = false;
    std::size_t m_dropped = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // The delimiter is a newline half the time, otherwise any byte, zero included.
    const char delimiter = input.ConsumeBool() ? '\n' : input.ConsumeIntegral<char>();
    // A maximum of 0 allows only empty lines.
    const std::size_t maxLineLength = input.ConsumeIntegralInRange<std::size_t>(0, 64);
    Tavro::LineBuffer buffer(delimiter, maxLineLength);
    Model model(delimiter, maxLineLength);

    while (input.remaining_bytes() > 0) {
        // Cases 3 to 5 all append a chunk, so chunked appends come three times as often as any
        // other step.
        switch (input.ConsumeIntegralInRange(0, 5)) {
            case 0:
                check(buffer.popLine() == model.popLine(), "popLine differs");
                break;
            case 1:
                check(buffer.clear() == model.clear(), "clear counts differently");
                break;
            case 2: {
                const char c = input.ConsumeIntegral<char>();
                buffer.append(c);
                model.append(std::string(1, c));
                break;
            }
            default: {
                const std::string chunk = input.ConsumeRandomLengthString(200);
                buffer.append(chunk.data(), chunk.size());
                model.append(chunk);
                break;
            }
        }
        // Checked after every step, so a divergence shows where it arises.
        check(buffer.lineCount() == model.lineCount(), "lineCount differs");
        check(buffer.empty() == (model.lineCount() == 0), "empty differs");
        check(buffer.overflowed() == model.overflowed(), "overflowed differs");
    }
    // Lines are drained first, so the final clear compares only pending and dropped bytes.
    while (model.lineCount() > 0) {
        check(buffer.popLine() == model.popLine(), "a remaining line differs");
    }
    check(buffer.clear() == model.clear(), "the final clear counts differently");
    return 0;
}
