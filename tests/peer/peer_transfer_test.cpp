#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "PeerTestClient.h"

namespace {

using PeerTest::TestClient;
using Tavro::Peer::PeerOptions;

// Payload like the client's: random bytes 1..255, so line ends occur inside it.
std::string payload(std::size_t n)
{
    std::mt19937 engine(static_cast<std::uint32_t>(n));
    std::string bytes(n, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(1 + engine() % 255);
    }
    return bytes;
}

TEST(PeerTransfer, DownloadSendsExactlyTheAskedBytesForQueuedRequests)
{
    auto peer = PeerTest::startPeer();
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TestClient client(peer->port(), encrypted);
        client.request("HI\n");
        // Two requests before reading anything, as the download stage does.
        std::vector<std::uint8_t> both = client.encode("DOWNLOAD 300000\n");
        auto second = client.encode("DOWNLOAD 700001\n");
        both.insert(both.end(), second.begin(), second.end());
        client.sendBytes(both.data(), both.size());

        std::string data = client.readExactly(1'000'001);
        ASSERT_EQ(data.size(), 1'000'001u);
        EXPECT_NE(data.substr(0, 5), "ERROR");
        EXPECT_NE(data.substr(300000, 5), "ERROR");
        // Not one byte more: the next reply follows the data directly.
        EXPECT_EQ(client.request("PING 8\n"), "PONG 8");
    }
}

TEST(PeerTransfer, DownloadZeroSendsNothing)
{
    auto peer = PeerTest::startPeer();
    TestClient client(peer->port(), false);
    client.request("HI\n");
    client.sendRaw("DOWNLOAD 0\nPING 4\n");
    EXPECT_EQ(client.readReply(), "PONG 4");
}

TEST(PeerTransfer, CloseAfterDownloadSwitchCutsTheConnectionAtTheLimit)
{
    PeerOptions options;
    options.closeAfterDownloadBytes = 100000;
    auto peer = PeerTest::startPeer(options);
    TestClient client(peer->port(), true);
    client.request("HI\n");
    client.sendLine("DOWNLOAD 60000\n");
    client.sendLine("DOWNLOAD 60000\n");
    EXPECT_EQ(client.readExactly(120000).size(), 100000u);
    EXPECT_TRUE(client.closedByPeer());
}

TEST(PeerTransfer, UploadReadsTheCountMinusTheRequestLineThenAnswersOnce)
{
    auto peer = PeerTest::startPeer();
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TestClient client(peer->port(), encrypted);
        client.request("HI up\n");
        const std::int64_t count = 200000;
        std::size_t lineBytes = client.sendLine("UPLOAD 200000 15000 16\n");
        if (encrypted) {
            EXPECT_GT(lineBytes, 23u);  // IV, stuffing and padding make the wire line longer
        }
        std::string data = payload(static_cast<std::size_t>(count) - lineBytes);
        client.sendRaw(data.substr(0, data.size() - 1));
        EXPECT_TRUE(client.staysQuiet(200)) << "answered before the last byte";
        client.sendRaw(data.substr(data.size() - 1));
        std::string reply = client.readReply();
        EXPECT_FALSE(reply.empty());
        EXPECT_NE(reply.rfind("ERROR", 0), 0u) << reply;
        // The payload ended exactly where the peer stopped reading it.
        EXPECT_EQ(client.request("PING 77\n"), "PONG 77");
    }
}

TEST(PeerTransfer, UploadShorterThanItsOwnLineIsAnsweredAtOnce)
{
    auto peer = PeerTest::startPeer();
    TestClient client(peer->port(), false);
    client.request("HI\n");
    EXPECT_NE(client.request("UPLOAD 5 15000 16\n").rfind("ERROR", 0), 0u);
    EXPECT_EQ(client.request("PING 1\n"), "PONG 1");
}

TEST(PeerTransfer, RefusedUploadStillTakesItsPayload)
{
    PeerOptions options;
    options.errorCommands.insert("UPLOAD");
    auto peer = PeerTest::startPeer(options);
    TestClient client(peer->port(), true);
    client.request("HI\n");
    std::size_t lineBytes = client.sendLine("UPLOAD 50000 15000 16\n");
    client.sendRaw(payload(50000 - lineBytes));
    EXPECT_EQ(client.readReply().rfind("ERROR", 0), 0u);
    EXPECT_EQ(client.request("PING 2\n"), "PONG 2");
}

// Reads stream lines until one whose index is wanted; every line must be a strict JSON sample.
std::vector<nlohmann::json> readSamples(TestClient& client, int count)
{
    std::vector<nlohmann::json> samples;
    for (int i = 0; i < count; ++i) {
        std::string line = client.readReply();
        EXPECT_FALSE(line.empty()) << "stream ended";
        if (line.empty()) {
            break;
        }
        samples.push_back(nlohmann::json::parse(line));
    }
    return samples;
}

TEST(PeerTransfer, UploadStatsStreamsTheTestIdsBytesAndResumesAfterAnIndex)
{
    auto peer = PeerTest::startPeer();

    // Two upload connections of one test id, one of another id.
    std::int64_t uploaded = 0;
    for (const char* id : {"T1", "T1", "OTHER"}) {
        TestClient uploader(peer->port(), true);
        uploader.request(std::string("HI ") + id + "\n");
        std::size_t lineBytes = uploader.sendLine("UPLOAD 80000 15000 16\n");
        uploader.sendRaw(payload(80000 - lineBytes));
        ASSERT_NE(uploader.readReply().rfind("ERROR", 0), 0u);
        if (std::string(id) == "T1") {
            uploaded += 80000;
        }
    }

    TestClient stats(peer->port(), true);
    stats.request("HI T1\n");
    std::string ack = stats.request("UPLOAD_STATS 15000 20 0\n");
    EXPECT_NE(ack.rfind("ERROR", 0), 0u);
    auto samples = readSamples(stats, 3);
    ASSERT_EQ(samples.size(), 3u);
    std::int64_t lastElapsed = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& sample = samples[i];
        EXPECT_EQ(sample.at("t"), "u");
        EXPECT_EQ(sample.at("b").get<std::int64_t>(), uploaded);
        EXPECT_EQ(sample.at("i").get<std::int64_t>(), static_cast<std::int64_t>(i + 1));
        EXPECT_GE(sample.at("e").get<std::int64_t>(), lastElapsed);
        lastElapsed = sample.at("e").get<std::int64_t>();
    }

    // A renewed request resumes after the index it names.
    TestClient resumed(peer->port(), false);
    resumed.request("HI T1\n");
    resumed.request("UPLOAD_STATS 15000 20 41\n");
    auto next = readSamples(resumed, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].at("i").get<std::int64_t>(), 42);

    // A new command ends the stream; the reply comes after whatever samples were in flight.
    resumed.sendLine("PING 5\n");
    std::string line;
    do {
        line = resumed.readReply();
    } while (!line.empty() && line.front() == '{');
    EXPECT_EQ(line, "PONG 5");

    // A command that came in the same write as the request is not kept waiting by the stream.
    TestClient pipelined(peer->port(), true);
    pipelined.request("HI T1\n");
    std::vector<std::uint8_t> both = pipelined.encode("UPLOAD_STATS 15000 1000 0\n");
    auto ping = pipelined.encode("PING 6\n");
    both.insert(both.end(), ping.begin(), ping.end());
    pipelined.sendBytes(both.data(), both.size());
    EXPECT_NE(pipelined.readReply().rfind("ERROR", 0), 0u);
    EXPECT_EQ(pipelined.readReply(), "PONG 6");

    // A test id that uploaded nothing reports nothing.
    TestClient idle(peer->port(), false);
    idle.request("HI NOBODY\n");
    idle.request("UPLOAD_STATS 15000 20 0\n");
    auto empty = readSamples(idle, 1);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].at("b").get<std::int64_t>(), 0);
    EXPECT_EQ(empty[0].at("e").get<std::int64_t>(), 0);
}

}  // namespace
