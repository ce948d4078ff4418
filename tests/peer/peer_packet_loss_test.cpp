#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "PeerTestClient.h"

namespace {

using PeerTest::TestClient;
using PeerTest::UdpClient;
using Tavro::Peer::PeerOptions;

std::string loss(int clientId, int sequence, const std::string& token)
{
    return "LOSS " + std::to_string(clientId) + " " + std::to_string(sequence) + " " + token + "\n";
}

// One UDP thread serves the socket in arrival order, so the echo of a stamped datagram sent last
// proves that every datagram before it has been counted.
void settle(UdpClient& udp)
{
    udp.send("LOSS 1 0 settle-token 1\n");
    ASSERT_TRUE(udp.receive().has_value()) << "no RECV for the settling datagram";
}

TEST(PeerPacketLoss, PlossCountsTheDatagramsOfTheGreetingsTokenWithDropsAndDuplicates)
{
    PeerOptions options;
    options.udpDropRate = 0.25;      // every 4th datagram of a sender is lost
    options.udpDuplicateRate = 0.5;  // every 2nd delivered one arrives twice
    auto peer = PeerTest::startPeer(options);

    TestClient control(peer->port(), false);  // the packet-loss stages speak plain text
    control.request("HI 9A1C-TOKEN\n");
    EXPECT_NE(control.request("INITPLOSS\n").rfind("ERROR", 0), 0u);
    EXPECT_EQ(control.request("PLOSS\n"), "PLOSS 0 0 -1");

    UdpClient udp(peer->port());
    for (int sequence = 0; sequence < 20; ++sequence) {
        udp.send(loss(1234567, sequence, "9A1C-TOKEN"));
    }
    udp.send(loss(1234567, 3, "9A1C-TOKEN"));  // a real duplicate from the network
    udp.send(loss(1234567, 99, "OTHER-TOKEN"));
    settle(udp);

    // 21 arrivals: the 4th, 8th, ... 20th are dropped (sequences 3, 7, 11, 15, 19), so the resent
    // 3 is that number's first delivery. 16 delivered, every 2nd of them doubled: received 24,
    // duplicates 8, highest 18.
    EXPECT_EQ(control.request("PLOSS\n"), "PLOSS 24 8 18");
}

TEST(PeerPacketLoss, ErrorToInitplossLeadsToMeAndItsClientsCounts)
{
    PeerOptions options;
    options.errorCommands.insert("INITPLOSS");
    auto peer = PeerTest::startPeer(options);

    TestClient control(peer->port(), false);
    control.request("HI SUITE-ID\n");
    EXPECT_EQ(control.request("INITPLOSS\n").rfind("ERROR", 0), 0u);
    EXPECT_NE(control.request("ME 5555 5555\n").rfind("ERROR", 0), 0u);

    UdpClient udp(peer->port());
    for (int sequence = 0; sequence < 3; ++sequence) {
        udp.send(loss(5555, sequence, "SUITE-ID"));
    }
    udp.send(loss(7777, 0, "SUITE-ID"));  // another sender of the same test id, heard last
    settle(udp);
    EXPECT_EQ(control.request("PLOSS\n"), "PLOSS 3 0 2") << "the client named by ME answers";

    TestClient unnamed(peer->port(), false);
    unnamed.request("HI SUITE-ID\n");
    EXPECT_EQ(unnamed.request("PLOSS\n"), "PLOSS 1 0 0") << "without ME: the latest sender";
}

TEST(PeerPacketLoss, StampedDatagramsAreEchoedWithTheCountsSoFar)
{
    PeerOptions options;
    options.udpDuplicateRate = 1.0;
    auto doubling = PeerTest::startPeer(options);
    auto plain = PeerTest::startPeer();

    struct Case {
        Tavro::Peer::Peer* peer;
        std::vector<std::string> sent;
        std::vector<std::string> echoes;
    };
    const Case cases[] = {
        {plain.get(),
         {"LOSS 42 0 TOK 1700000000000001\n", "LOSS 42 4 TOK -5\n", "LOSS 42 4 TOK 7\n"},
         {"RECV 0 1700000000000001 [1 0 0]\n", "RECV 4 -5 [2 4 0]\n", "RECV 4 7 [3 4 1]\n"}},
        // Every datagram taken twice: two echoes, the second one counting the copy.
        {doubling.get(), {"LOSS 42 2 TOK 10\n"}, {"RECV 2 10 [1 2 0]\n", "RECV 2 10 [2 2 1]\n"}},
    };
    for (const auto& c : cases) {
        UdpClient udp(c.peer->port());
        for (const auto& datagram : c.sent) {
            udp.send(datagram);
        }
        for (const auto& echo : c.echoes) {
            auto received = udp.receive();
            ASSERT_TRUE(received.has_value()) << "missing " << echo;
            EXPECT_EQ(*received, echo);
        }
    }
}

TEST(PeerPacketLoss, UnstampedAndMalformedDatagramsGetNoAnswer)
{
    auto peer = PeerTest::startPeer();
    UdpClient udp(peer->port());
    udp.send("LOSS 42 0 TOK\n");  // nobody announced TOK: not even counted
    udp.send("LOSS 42 x TOK 5\n");
    udp.send("hello?\n");
    udp.send(std::string(1500, '\xff'));
    udp.send("LOSS 42 1 TOK 5\n");
    auto echo = udp.receive();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(*echo, "RECV 1 5 [1 1 0]\n");
    EXPECT_FALSE(udp.receive(200).has_value());
}

TEST(PeerPacketLoss, OnlyAnnouncedTokensCountAndSpoofedOnesDoNotDisturbThem)
{
    auto peer = PeerTest::startPeer();
    auto control = std::make_unique<TestClient>(peer->port(), false);
    control->request("HI REAL-TOKEN\n");

    UdpClient udp(peer->port());
    UdpClient spoofer(peer->port());  // its echoes must not reach the settling socket
    for (int sequence = 0; sequence < 10; ++sequence) {
        udp.send(loss(1234567, sequence, "REAL-TOKEN"));
    }
    // Then new tokens, more than the peer keeps senders, at high sequence numbers; in batches
    // that the socket's buffer holds.
    const int batch = 40;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < batch; ++i) {
            std::string token = "SPOOF-" + std::to_string(round * batch + i);
            spoofer.send(loss(1234567, 2'000'000'000 - i, token));
            spoofer.send("LOSS 1234567 " + std::to_string(i) + " " + token + " 99\n");
        }
        for (int i = 0; i < batch; ++i) {
            ASSERT_TRUE(spoofer.receive().has_value()) << "stamped datagrams are still echoed";
        }
    }
    settle(udp);
    EXPECT_EQ(control->request("PLOSS\n"), "PLOSS 10 0 9");

    // A greeting counts while its connection lasts: once the last one has closed (the peer sees
    // that a moment later), the token's datagrams are not counted, and a new greeting starts
    // from nothing.
    control.reset();
    TestClient later(peer->port(), false);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a busy machine's moment
    std::string ploss;
    do {
        later.request("HI OTHER\n");  // drops this connection's own greeting of the round before
        udp.send(loss(1234567, 10, "REAL-TOKEN"));
        settle(udp);
        later.request("HI REAL-TOKEN\n");
        ploss = later.request("PLOSS\n");
    } while (ploss != "PLOSS 0 0 -1" && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(ploss, "PLOSS 0 0 -1");
}

}  // namespace
