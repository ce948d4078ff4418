#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PeerTestClient.h"
#include "peer/LineMode.h"

namespace {

using Tavro::Peer::decideLineMode;
using Tavro::Peer::LineMode;

std::shared_ptr<Tavro::IEncryptor> cipher()
{
    return std::make_shared<Tavro::AESEncryptor>();
}

std::shared_ptr<Tavro::IThreadFactory> threads()
{
    return std::make_shared<Tavro::Posix::ThreadFactory>();
}

// The line the issue was found with: a rotated greeting's first three bytes, then binary.
std::string agreeingPrefixLine()
{
    std::string line = "AB ";
    for (int byte = 0x80; byte <= 0x97; ++byte) {
        line += static_cast<char>(byte);
    }
    return line + "\n";
}

std::vector<std::uint8_t> ivStartingWith(const std::string& prefix, std::uint8_t fill)
{
    std::vector<std::uint8_t> iv(Tavro::CommandEncryptor::kIvSize, fill);
    std::copy_n(prefix.begin(), std::min(prefix.size(), iv.size()), iv.begin());
    return iv;
}

// A printable line that starts with the given text and is also a valid encrypted "HI": its first
// 16 bytes (the text, then a number) are an IV and the two after them the ciphertext of "HI" under
// it. The first IV that makes those two digits is taken, so the line is the same on every run.
std::string printableLineThatDecryptsToHi(const std::string& start)
{
    constexpr std::size_t kIvSize = Tavro::CommandEncryptor::kIvSize;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        std::string digits = std::to_string(attempt);
        std::string iv = start + "1" + std::string(kIvSize - start.size() - digits.size() - 1, '0') + digits;
        Tavro::CommandEncryptor keyed(cipher(), threads(), 1);
        std::string line =
            PeerTest::encryptedLine(keyed, std::vector<std::uint8_t>(iv.begin(), iv.end()), "HI");
        auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        if (line.size() == kIvSize + 3 && isDigit(line[kIvSize]) && isDigit(line[kIvSize + 1])) {
            return line;
        }
    }
    ADD_FAILURE() << "no IV after \"" << start << "\" gives a ciphertext of digits";
    return {};
}

TEST(LineMode, TellsPlainAndRotatedGreetingsFromEncryptedLines)
{
    struct Case {
        std::string line;
        LineMode mode;
    };
    Tavro::CommandEncryptor keyed(cipher(), threads(), 1);
    const Case cases[] = {
        {"HI\n", {false, 0}},
        {"HI 42\n", {false, 0}},
        {"HI 3F2504E0-4F89-41D3-9A0C-0305E82C3301\r\n", {false, 0}},
        {"GETIP\n", {false, 0}},
        {"PING 1700000000000001\n", {false, 0}},
        // Printable lines that also decrypt to a command under the key their first 16 bytes
        // give: they are read as the text they are.
        {"HI 9440844A-6A91-4B7D-9B8E-47FC0AE4BC6A\n", {false, 0}},
        {"HI 1591022F7A6D925\n", {false, 0}},
        {printableLineThatDecryptsToHi("IJ "), {false, 1}},
        {printableLineThatDecryptsToHi("PING "), {false, 0}},
        {"FROBNICATE\n", {false, 0}},    // printable nonsense is answered in plain text
        {"IJ\n", {false, 1}},            // "HI" rotated by one, with and without an id
        {"IJ 42\n", {false, 1}},         //
        {"ZA 3F2504E0\n", {false, 18}},  // the rotation that wraps from "Z" to "A"
        {"GH x\n", {false, 25}},
        {"AB x\n", {false, 19}},
        {agreeingPrefixLine(), {true, 0}},
        {"\x01\x02\n", {false, 0}},  // too short to hold an IV
        // A real encrypted greeting whose IV begins like a rotated greeting.
        {PeerTest::encryptedLine(keyed, ivStartingWith("AB ", 0x80),
                                 "HI 3F2504E0-4F89-41D3-9A0C-0305E82C3301"),
         {true, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        EXPECT_EQ(decideLineMode(c.line, cipher(), threads()), c.mode);
    }
}

TEST(LineMode, EveryLineTheClientEncryptsIsTakenForEncrypted)
{
    const std::string commands[] = {"HI\n", "HI 3F2504E0-4F89-41D3-9A0C-0305E82C3301\n",
                                    "PING 1700000000000001\n", "GETIP\n", "DOWNLOAD 1000000\n"};
    for (std::uint32_t seed = 0; seed < 2000; ++seed) {
        Tavro::CommandEncryptor client(cipher(), threads(), seed);
        client.setMode(true, 0);
        const std::string& text = commands[seed % std::size(commands)];
        auto wire = client.encode(text.data(), text.size(), true);
        ASSERT_EQ(decideLineMode(std::string(wire.begin(), wire.end()), cipher(), threads()),
                  (LineMode{true, 0}))
            << "seed " << seed << ", " << text;
    }
}

}  // namespace
