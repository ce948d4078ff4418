/*
 * Checks LineBuffer, which splits appended bytes at a chosen delimiter, queues each complete line
 * without its delimiter and keeps the unfinished tail pending. popLine takes queued lines in
 * order, while empty() and lineCount() report only the queue. clear() drops both the queue and the
 * tail and returns how many bytes it discarded. With a maximum line length, an overlong line is
 * dropped up to its delimiter and overflowed() stays true until clear().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/LineBuffer.h"

namespace {

// Pops until empty() turns true; empty() ignores pending bytes, so a trailing partial line stays
// in the buffer.
std::vector<std::string> drain(Tavro::LineBuffer& buffer)
{
    std::vector<std::string> lines;
    while (!buffer.empty()) {
        lines.push_back(buffer.popLine());
    }
    return lines;
}

}  // namespace

TEST(LineBuffer, LineSplitAcrossAppendsIsQueuedOnlyOnceComplete)
{
    Tavro::LineBuffer buffer('\n');
    buffer.append("PONG 1", 6);
    EXPECT_TRUE(buffer.empty());
    // The six bytes are pending, not queued, until a delimiter arrives.
    EXPECT_EQ(buffer.lineCount(), 0u);

    buffer.append(std::string("2345\n"));
    EXPECT_FALSE(buffer.empty());
    ASSERT_EQ(buffer.lineCount(), 1u);
    EXPECT_EQ(buffer.popLine(), "PONG 12345");
    EXPECT_TRUE(buffer.empty());
}

TEST(LineBuffer, EveryWayOfChunkingAStreamGivesTheSameLines)
{
    // Empty lines, a trailing partial line and a non-newline delimiter among them.
    struct Case {
        char delimiter;
        std::string stream;
        std::vector<std::string> lines;
        std::size_t pendingBytes;
    };
    // pendingBytes is what clear() must report after draining, which is the unfinished tail alone.
    // With ';' as the delimiter the newline is ordinary data, so it stays inside "y\n".
    const std::vector<Case> cases = {
        {'\n', "a\nb\n\nc", {"a", "b", ""}, 1},
        {'\n', "UPLOAD_STATS 10 20\nPONG 7\n", {"UPLOAD_STATS 10 20", "PONG 7"}, 0},
        {'\n', "\n\n", {"", ""}, 0},
        {'\n', "no delimiter yet", {}, 16},
        {';', "x;y\n;z", {"x", "y\n"}, 1},
    };
    for (const Case& c : cases) {
        // Every chunk size from one byte to the whole stream, so delimiters fall at every position
        // relative to chunk boundaries.
        for (std::size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
            SCOPED_TRACE("stream \"" + c.stream + "\" in chunks of " + std::to_string(chunk));
            Tavro::LineBuffer buffer(c.delimiter);
            for (std::size_t at = 0; at < c.stream.size(); at += chunk) {
                buffer.append(c.stream.substr(at, chunk));
            }
            EXPECT_EQ(buffer.lineCount(), c.lines.size());
            EXPECT_EQ(drain(buffer), c.lines);
            EXPECT_EQ(buffer.clear(), c.pendingBytes);
        }
    }
}

TEST(LineBuffer, ClearCountsLinesWithTheirDelimitersAndThePendingText)
{
    Tavro::LineBuffer buffer('\n');
    const char bytes[] = {'a', '\n', 'b', '\n', '\n', 'c'};
    buffer.append(bytes, sizeof bytes);
    EXPECT_EQ(buffer.lineCount(), 3u);

    // Queued lines count with their delimiters, 2 + 2 + 1 bytes, plus the pending "c": 6.
    EXPECT_EQ(buffer.clear(), 6u);
    EXPECT_TRUE(buffer.empty());
    // A second clear has nothing left to count.
    EXPECT_EQ(buffer.clear(), 0u);

    // Nothing of the discarded pending text leaks into the next line.
    buffer.append("d\n");
    EXPECT_EQ(buffer.popLine(), "d");
}

TEST(LineBuffer, PopOnEmptyBufferReturnsEmptyTextAndKeepsPendingBytes)
{
    Tavro::LineBuffer buffer('\n');
    buffer.append("par");
    // Nothing is queued, so the result is empty and "par" stays pending for the next append.
    EXPECT_EQ(buffer.popLine(), "");
    EXPECT_EQ(buffer.popLine(), "");
    buffer.append("tial\n");
    EXPECT_EQ(buffer.popLine(), "partial");
}

TEST(LineBuffer, CharacterAndChainingFormsSplitLikeTheOthers)
{
    Tavro::LineBuffer buffer('\n');
    buffer.append('x');
    buffer.append('\n');
    buffer << "y"
           << "z\n"
           << "tail";
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"x", "yz"}));
    // Only "tail" is left pending: four bytes.
    EXPECT_EQ(buffer.clear(), 4u);
}

TEST(LineBuffer, BinaryBytesIncludingZeroAreKept)
{
    Tavro::LineBuffer buffer('\n');
    const std::string withZero("a\0b\n", 4);
    buffer.append(withZero.data(), withZero.size());
    // The zero byte inside the line is kept, and the line is cut only at the newline.
    EXPECT_EQ(buffer.popLine(), std::string("a\0b", 3));
}

TEST(LineBuffer, LineOfExactlyTheMaximumLengthIsAccepted)
{
    // A maximum of 8 allows a line of exactly 8 bytes, counted without its delimiter, even when it
    // arrives split across appends.
    Tavro::LineBuffer buffer('\n', 8);
    buffer.append("1234");
    buffer.append("5678\n");
    EXPECT_FALSE(buffer.overflowed());
    EXPECT_EQ(buffer.popLine(), "12345678");
}

TEST(LineBuffer, OverlongLineIsDroppedToItsDelimiterAndReported)
{
    Tavro::LineBuffer buffer('\n', 8);
    buffer.append("ok\n1234");
    buffer.append("56789");  // the ninth byte of the line: too long
    EXPECT_TRUE(buffer.overflowed());
    // The rest of a peer's endless line does not accumulate.
    for (int i = 0; i < 1000; ++i) {
        buffer.append("more bytes without an end ");
    }
    // Only "ok" is queued; the dropped bytes are neither queued nor kept pending.
    EXPECT_EQ(buffer.lineCount(), 1u);
    // The delimiter after "tail" ends the overlong line and "next" is a normal line again, but
    // overflowed() stays true until clear().
    buffer.append("tail\nnext\npart");
    EXPECT_TRUE(buffer.overflowed());
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"ok", "next"}));

    // The dropped bytes count as discarded: 9 + 26,000 + 4 + delimiter, plus "part".
    EXPECT_EQ(buffer.clear(), 9u + 26000u + 4u + 1u + 4u);
    EXPECT_FALSE(buffer.overflowed());
    buffer.append("fresh\n");
    EXPECT_EQ(buffer.popLine(), "fresh");
}

TEST(LineBuffer, OverlongLineInsideOneChunkLeavesItsNeighboursIntact)
{
    // With a maximum of 4, the 8-byte middle line is dropped while the lines on either side of it
    // in the same chunk are kept.
    Tavro::LineBuffer buffer('\n', 4);
    buffer.append("abc\nabcdefgh\nxyz\n");
    EXPECT_TRUE(buffer.overflowed());
    EXPECT_EQ(drain(buffer), (std::vector<std::string>{"abc", "xyz"}));
}
