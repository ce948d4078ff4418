#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "DescriptorShortage.h"
#include "PeerTestClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using PeerTest::TestClient;
using Tavro::Peer::PeerOptions;
using Tavro::Peer::QuietState;

bool greeted(TestClient& client)
{
    return client.request("HI\n").rfind("HELLO ", 0) == 0;
}

// A client that the peer serves once an earlier connection's end has been noticed; the peer
// learns of a client's close only when its session reads the end of the stream.
std::unique_ptr<TestClient> servedClient(std::uint16_t port, const char* source = nullptr)
{
    // The limit only ends a test whose peer never notices; a busy machine may take seconds.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
        auto client = std::make_unique<TestClient>(port, false, 7, source);
        if (greeted(*client)) {
            return client;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

// How the peer's stream ends once the client stops reading for a while: bytes that were on
// their way, then the end of the stream or a reset.
struct StreamEnd {
    std::int64_t bytes = 0;
    bool ended = false;  // a clean end of stream
    bool reset = false;  // ECONNRESET
};

StreamEnd readToEnd(int fd, std::int64_t limit, int quietMs = PeerTest::kReadTimeoutMs)
{
    StreamEnd end;
    std::vector<char> buffer(1 << 20);
    while (end.bytes < limit && PeerTest::waitReadable(fd, quietMs)) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            end.bytes += n;
            continue;
        }
        end.ended = n == 0;
        end.reset = n < 0 && errno == ECONNRESET;
        break;
    }
    return end;
}

TEST(PeerLimits, AConnectionWhoseThreadCannotStartIsClosedAndTheNextIsServed)
{
    PeerOptions options;
    options.listen = {"127.0.0.1:0"};
    options.maxConnectionsPerAddress = 1;  // a failed start must not keep its place
    std::atomic<int> starts{0};
    Tavro::Peer::Peer peer(options, [&](std::function<void()> body) {
        if (starts++ < 2) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    });
    std::string error;
    ASSERT_TRUE(peer.start(error)) << error;

    for (int refused = 0; refused < 2; ++refused) {
        TestClient client(peer.port(), false);
        EXPECT_TRUE(client.closedByPeer());
    }
    TestClient served(peer.port(), false);
    EXPECT_TRUE(greeted(served));
    EXPECT_EQ(starts, 3);
}

TEST(PeerLimits, OneAddressCannotTakeMoreThanItsShareOfConnections)
{
    PeerOptions options;
    options.maxConnectionsPerAddress = 3;
    auto peer = PeerTest::startPeer(options);

    std::vector<std::unique_ptr<TestClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<TestClient>(peer->port(), false));
        ASSERT_TRUE(greeted(*held.back()));
    }
    TestClient extra(peer->port(), false);
    EXPECT_TRUE(extra.closedByPeer()) << "a fourth connection from the same address";

    // Another address is served all the same.
    TestClient other(peer->port(), false, 7, "127.0.0.2");
    EXPECT_TRUE(greeted(other));

    // A connection that ends gives its place back.
    held.pop_back();
    EXPECT_NE(servedClient(peer->port()), nullptr);
}

TEST(PeerLimits, AStartedLineMustBeCompleteByTheDeadlineHoweverItsBytesTrickle)
{
    PeerOptions options;
    options.lineDeadlineMs = 300;  // the idle time-out stays at its two minutes
    auto peer = PeerTest::startPeer(options);

    struct Case {
        const char* name;
        bool greetFirst;  // false: the pieces are the connection's first line
        std::vector<std::string> pieces;
        int gapMs;
        bool served;
    };
    const Case cases[] = {
        {"whole line", true, {"PING 1\n"}, 0, true},
        {"split, complete in time", true, {"PI", "NG 1\n"}, 50, true},
        {"a byte every 100 ms",
         true,
         {"P", "I", "N", "G", " ", "1", "2", "3", "4", "5", "6", "7", "\n"},
         100,
         false},
        {"never finished", true, {"PING 1"}, 0, false},
        // The first line's deadline runs from the accept: a connection that never speaks does
        // not hold its place for the idle time-out.
        {"first line never begun", false, {}, 0, false},
        {"first line in time", false, {"HI\nPING 1\n"}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(peer->port(), false);
        if (c.greetFirst) {
            ASSERT_TRUE(greeted(client));
        }
        const auto start = Clock::now();
        for (const std::string& piece : c.pieces) {
            if (PeerTest::waitReadable(client.fd(), c.gapMs)) {
                break;  // the peer has closed
            }
            ::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL);
        }
        if (c.served) {
            if (!c.greetFirst) {
                ASSERT_EQ(client.readReply().rfind("HELLO ", 0), 0u);
            }
            EXPECT_EQ(client.readReply(), "PONG 1");
        } else {
            EXPECT_TRUE(client.closedByPeer());
            // The line's deadline, not the two-minute idle time-out: half of that is room enough
            // for any busy machine.
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
        }
    }
}

// A connection's receive buffer starts small and grows only while data comes faster than it is
// taken: a crowd of idle connections costs little, an upload still gets large reads.
TEST(PeerLimits, UploadsAndPipelinedCommandsAreServedWhateverTheReceiveBufferHasGrownTo)
{
    auto peer = PeerTest::startPeer();
    struct Case {
        const char* name;
        std::int64_t uploadBytes;  // 0: no upload
        int pipelinedPings;
    };
    const Case cases[] = {
        {"pings far beyond the first buffer, in one burst", 0, 4000},
        {"an upload of many buffers, then a ping", 64 << 20, 1},
        {"a maximal line after an upload", 1 << 20, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(peer->port(), false);
        ASSERT_TRUE(greeted(client));
        if (c.uploadBytes > 0) {
            const std::string line = "UPLOAD " + std::to_string(c.uploadBytes) + " 0 0\n";
            client.sendRaw(line);
            std::string payload(1 << 20, 'u');
            std::int64_t left = c.uploadBytes - static_cast<std::int64_t>(line.size());
            while (left > 0) {
                const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(left, payload.size()));
                client.sendBytes(payload.data(), chunk);
                left -= static_cast<std::int64_t>(chunk);
            }
            EXPECT_EQ(client.readReply(), "OK " + std::to_string(c.uploadBytes));
        }
        std::string burst;
        for (int i = 0; i < c.pipelinedPings; ++i) {
            burst += "PING " + std::to_string(i) + "\n";
        }
        client.sendRaw(burst);
        for (int i = 0; i < c.pipelinedPings; ++i) {
            ASSERT_EQ(client.readReply(), "PONG " + std::to_string(i));
        }
        if (c.pipelinedPings == 0) {
            // 8192 bytes with the line end: the longest line a connection takes.
            const std::string longest = "TRACEROUTE " + std::string(8192 - 12, 'h') + "\n";
            client.sendRaw(longest);
            EXPECT_EQ(client.readReply().rfind("TRACEROUTE hhh", 0), 0u);
        }
    }
}

TEST(PeerLimits, AReaderThatTakesNothingFromADownloadIsDropped)
{
    PeerOptions options;
    options.writeTimeoutMs = 200;
    auto peer = PeerTest::startPeer(options);

    // A small fixed receive buffer, so that the peer's writes stall soon.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int receiveBuffer = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    auto address = PeerTest::loopback(peer->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "HI\nDOWNLOAD 1099511627776\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string hello;
    for (char c = 0;
         c != '\n' && PeerTest::waitReadable(fd, PeerTest::kReadTimeoutMs) && ::recv(fd, &c, 1, 0) == 1;) {
        hello += c;
    }
    ASSERT_EQ(hello.rfind("HELLO ", 0), 0u);  // the session runs
    ASSERT_EQ(peer->openConnections(), 1u);
    // Read nothing until the peer gives up on the connection (the limit only ends a test whose
    // peer never does).
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (peer->openConnections() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(peer->openConnections(), 0u) << "still writing to a reader that takes nothing";

    // What was in the socket buffers still arrives; then the stream ends.
    const std::int64_t limit = 256 << 20;
    StreamEnd end = readToEnd(fd, limit);
    ::close(fd);
    EXPECT_LT(end.bytes, limit) << "the peer went on streaming";
    EXPECT_TRUE(end.ended || end.reset);
}

TEST(PeerLimits, AClosingErrorIsReadByTheClientAndNotLostToAReset)
{
    PeerOptions options;
    options.errorDrainMs = 300;
    auto peer = PeerTest::startPeer(options);

    struct Case {
        std::string request;  // ends the connection with an error
        const char* error;
    };
    const Case cases[] = {
        {std::string(9000, 'A'), "ERROR line too long\r\n"},  // and no line end
        {"UPLOAD lots 1 1\n", "ERROR invalid UPLOAD\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A client that is busy writing and reads later: its small receive buffer is full of
        // DOWNLOAD data, so the peer's error still waits in the peer's send queue when it
        // closes, and it writes ahead, so input is still unread there.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int receiveBuffer = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        auto address = PeerTest::loopback(peer->port());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::int64_t download = 12000;  // fits the peer's send buffer, not the client's window
        std::string burst =
            "HI\nDOWNLOAD " + std::to_string(download) + "\n" + c.request + std::string(4 << 20, 'A');
        std::size_t offset = 0;
        while (offset < burst.size()) {
            ssize_t sent =
                ::send(fd, burst.data() + offset, burst.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0) {
                break;  // the buffers are full (or the peer has gone): enough queued
            }
            offset += static_cast<std::size_t>(sent);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the peer has given up by now

        std::string received;
        bool reset = false;
        std::vector<char> buffer(65536);
        while (PeerTest::waitReadable(fd, PeerTest::kReadTimeoutMs)) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                reset = n < 0 && errno == ECONNRESET;
                break;
            }
            received.append(buffer.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_FALSE(reset);
        std::string hello = "HELLO 1.0 (1.0.0) linkgauge-peer\n";
        ASSERT_EQ(received.size(), hello.size() + download + std::strlen(c.error));
        EXPECT_EQ(received.substr(received.size() - std::strlen(c.error)), c.error);
    }
}

// Which connection makes room in a full table. Each held connection is an address and the stamp
// since which it is quiet (kBusy: in a command, a transfer or a partial line).
TEST(PeerLimits, AFullTableMakesRoomFromTheAddressHoldingTheMostButNeverBelowTheNewcomersShare)
{
    constexpr std::int64_t busy = QuietState::kBusy;
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::int64_t>> held;
        const char* newcomer;
        std::optional<std::size_t> closed;  // index into held
    };
    const Case cases[] = {
        {"the longest quiet of the address holding the most, not the longest quiet of all",
         {{"a", 1}, {"b", 5}, {"b", 3}, {"b", 4}},
         "c",
         2},
        {"addresses tied for the most: the longest quiet among them",
         {{"a", 7}, {"a", 2}, {"b", 3}, {"b", 9}, {"c", 1}},
         "d",
         1},
        {"busy connections are passed over", {{"a", busy}, {"a", 8}, {"a", busy}}, "b", 1},
        {"the address holding the most is all busy",
         {{"a", busy}, {"a", busy}, {"a", busy}, {"b", 1}},
         "c",
         std::nullopt},
        {"it keeps 2, as many as the newcomer's address will hold",
         {{"a", 1}, {"a", 2}, {"a", 3}, {"b", 4}},
         "b",
         0},
        {"it would keep 1, the newcomer's address 2", {{"a", 1}, {"a", 2}, {"b", 4}}, "b", std::nullopt},
        {"the newcomer's own address holds the most",
         {{"a", 1}, {"a", 2}, {"a", 3}, {"b", 4}},
         "a",
         std::nullopt},
        {"one connection each: a new address is not let in", {{"a", 1}, {"b", 2}}, "c", std::nullopt},
        {"nothing held", {}, "a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Tavro::Peer::HeldConnection> held;
        for (const auto& [address, since] : c.held) {
            held.push_back({address, since});
        }
        EXPECT_EQ(Tavro::Peer::connectionToClose(held, c.newcomer), c.closed);
    }
}

// The claim on the chosen connection fails when it went back to work since the table was looked
// at: that one is passed over as busy, still holding its place, and the choice goes on.
TEST(PeerLimits, AConnectionThatWentBackToWorkRefusesTheClaimAndTheNextQuietOneIsTaken)
{
    constexpr std::int64_t busy = QuietState::kBusy;
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::int64_t>> held;
        const char* newcomer;
        std::set<std::size_t> refusing;  // went back to work: their claims fail
        std::vector<std::size_t> tried;  // the claims tried, in order
        std::optional<std::size_t> closed;
    };
    const Case cases[] = {
        {"the next longest quiet", {{"a", 1}, {"a", 2}, {"a", 3}}, "b", {0}, {0, 1}, 1},
        {"the refused one still counts for its address, whose next quiet one goes",
         {{"a", 1}, {"a", 2}, {"b", 3}, {"b", 4}},
         "c",
         {0},
         {0, 1},
         1},
        {"one refusal after another", {{"a", 5}, {"a", 2}, {"a", 9}, {"a", 1}}, "b", {3, 1}, {3, 1, 0}, 0},
        {"every quiet one refuses: none is closed",
         {{"a", 1}, {"a", busy}, {"a", 2}},
         "b",
         {0, 2},
         {0, 2},
         std::nullopt},
        {"nothing may go: no claim at all", {{"a", 1}, {"b", 2}}, "c", {}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Tavro::Peer::HeldConnection> held;
        for (const auto& [address, since] : c.held) {
            held.push_back({address, since});
        }
        std::vector<std::size_t> tried;
        const auto closed =
            Tavro::Peer::claimConnectionToClose(held, c.newcomer, [&](std::size_t i, std::int64_t seen) {
                EXPECT_EQ(seen, c.held.at(i).second) << "the claim is for the stamp that was looked at";
                if (std::count(tried.begin(), tried.end(), i) > 0) {
                    ADD_FAILURE() << "connection " << i << " chosen again after it refused the claim";
                    return true;  // ends a choice that would go round for ever
                }
                tried.push_back(i);
                return c.refusing.count(i) == 0;
            });
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(closed, c.closed);
    }
}

// The reply to "HI" on a connected socket of one's own.
std::string greetingOn(int fd)
{
    std::string line;
    if (::send(fd, "HI\n", 3, MSG_NOSIGNAL) != 3) {
        return line;
    }
    for (char c = 0;
         c != '\n' && PeerTest::waitReadable(fd, PeerTest::kReadTimeoutMs) && ::recv(fd, &c, 1, 0) == 1;) {
        line += c;
    }
    return line;
}

// Every running session waits quietly for its next line: a newcomer has gone quiet, and a
// connection closed to make room has ended.
bool settled(const Tavro::Peer::Peer& peer)
{
    return PeerTest::eventually([&] { return peer.quietConnections() == peer.openConnections(); });
}

TEST(PeerLimits, AFullTableClosesAQuietConnectionForANewAddressButNeverABusyOne)
{
    // What both connections of the first address do when a second address arrives.
    enum class Activity { Silent, Greeted, PartialLine, UnreadDownload, UploadUnderWay };
    struct Case {
        const char* name;
        Activity activity;
        bool quiet;
    };
    const Case cases[] = {
        {"nothing sent yet", Activity::Silent, true},
        {"greeted, waiting for the next command", Activity::Greeted, true},
        {"in the middle of a line", Activity::PartialLine, false},
        {"in a DOWNLOAD that the client does not read", Activity::UnreadDownload, false},
        {"in an UPLOAD payload", Activity::UploadUnderWay, false},
    };
    constexpr std::int64_t kUploadBytes = 100'000;
    const std::string uploadLine = "UPLOAD " + std::to_string(kUploadBytes) + " 0 0\n";
    const std::string payload(static_cast<std::size_t>(kUploadBytes) - uploadLine.size(), 'u');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerOptions options;
        options.maxConnections = 2;
        options.maxConnectionsPerAddress = 2;
        options.lineDeadlineMs = 120'000;  // the partial line and the silent pair outlast the test
        auto peer = PeerTest::startPeer(options);

        std::vector<std::unique_ptr<TestClient>> held;
        for (std::size_t i = 0; i < 2; ++i) {
            held.push_back(std::make_unique<TestClient>(peer->port(), false, 7, "127.0.0.2"));
            TestClient& client = *held.back();
            if (c.activity != Activity::Silent) {
                ASSERT_TRUE(greeted(client));
            }
            // One after the other: the first is the one quiet the longest.
            const std::size_t quietBefore = c.quiet ? i : 0;
            ASSERT_TRUE(PeerTest::eventually([&] { return peer->quietConnections() == quietBefore + 1; }));
            switch (c.activity) {
                case Activity::Silent:
                case Activity::Greeted:
                    continue;
                case Activity::PartialLine:
                    client.sendRaw("PING 1");
                    break;
                case Activity::UnreadDownload:
                    client.sendRaw("DOWNLOAD 1099511627776\n");
                    break;
                case Activity::UploadUnderWay:
                    client.sendRaw(uploadLine + payload.substr(0, 1000));
                    break;
            }
            ASSERT_TRUE(PeerTest::eventually([&] { return peer->quietConnections() == 0; }));
        }

        TestClient newcomer(peer->port(), false, 7, "127.0.0.3");
        if (c.quiet) {
            EXPECT_TRUE(greeted(newcomer));
            EXPECT_TRUE(held[0]->closedByPeer()) << "the one quiet the longest makes room";
            EXPECT_EQ(held[1]->request("PING 2\n"), "PONG 2");
            continue;
        }
        EXPECT_TRUE(newcomer.closedByPeer());
        for (auto& client : held) {
            switch (c.activity) {
                case Activity::PartialLine:
                    client->sendRaw("\n");
                    EXPECT_EQ(client->readReply(), "PONG 1");
                    break;
                case Activity::UnreadDownload:
                    EXPECT_FALSE(client->readSome().empty());
                    break;
                case Activity::UploadUnderWay:
                    client->sendRaw(payload.substr(1000));
                    EXPECT_EQ(client->readReply(), "OK " + std::to_string(kUploadBytes));
                    break;
                case Activity::Silent:
                case Activity::Greeted:
                    break;
            }
        }
    }
}

TEST(PeerLimits, AGreetedQuietCrowdOnEveryPlaceCannotKeepANewAddressOut)
{
    // The real limits: 64 connections from each of four addresses fill the 256 places, greet, and
    // then say nothing, as they may for two minutes at a time.
    auto peer = PeerTest::startPeer();
    std::vector<std::unique_ptr<TestClient>> crowd;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 64; ++i) {
            crowd.push_back(std::make_unique<TestClient>(peer->port(), false, 7, address));
            ASSERT_TRUE(greeted(*crowd.back()));
        }
    }
    ASSERT_TRUE(PeerTest::eventually([&] { return peer->quietConnections() == 256; }));

    TestClient newcomer(peer->port(), false, 7, "127.0.0.6");
    EXPECT_TRUE(greeted(newcomer));
}

TEST(PeerLimits, TheConnectionQuietTheLongestMakesRoomNotTheFirstAccepted)
{
    // One address on every place, all greeted; then the first accepted works once and is quiet
    // again, the most recently of all.
    PeerOptions options;
    options.maxConnectionsPerAddress = options.maxConnections;
    auto peer = PeerTest::startPeer(options);
    std::vector<std::unique_ptr<TestClient>> crowd;
    for (std::size_t i = 0; i < options.maxConnections; ++i) {
        crowd.push_back(std::make_unique<TestClient>(peer->port(), false, 7, "127.0.0.2"));
        ASSERT_TRUE(greeted(*crowd.back()));
        // One after the other: a session may mark itself quiet a moment after its greeting arrives.
        ASSERT_TRUE(PeerTest::eventually([&] { return peer->quietConnections() == i + 1; }));
    }
    ASSERT_EQ(crowd[0]->request("PING 1\n"), "PONG 1");
    ASSERT_TRUE(settled(*peer));

    TestClient newcomer(peer->port(), false, 7, "127.0.0.3");
    EXPECT_TRUE(greeted(newcomer));
    // Its place was made before it was greeted: the one closed for it has been shut down by now.
    EXPECT_EQ(crowd[0]->request("PING 2\n"), "PONG 2") << "the one that worked last was closed";
    EXPECT_TRUE(crowd[1]->closedByPeer()) << "the one quiet the longest is still open";
}

TEST(PeerLimits, AClientsQuietControlConnectionOutlastsACrowdThatChurnsTheTable)
{
    PeerOptions options;
    options.maxConnections = 8;
    options.maxConnectionsPerAddress = 4;
    auto peer = PeerTest::startPeer(options);

    // A client's packet-loss stage: its control connection greets with the datagrams' token and
    // then stays quiet while they go, the longest quiet of all connections.
    TestClient control(peer->port(), false, 7, "127.0.0.2");
    ASSERT_EQ(control.request("HI churn-token\n").rfind("HELLO ", 0), 0u);
    ASSERT_EQ(control.request("INITPLOSS\n"), "OK");
    ASSERT_TRUE(settled(*peer));
    PeerTest::UdpClient udp(peer->port());
    int datagrams = 0;

    // Each crowd address takes every place it is let, and connects again for each one the peer
    // closes to make room for another. Each round one address hangs up first and comes back
    // last, when the others have taken its places: it has to make room for itself.
    const std::vector<std::string> addresses = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    std::map<std::string, std::vector<std::unique_ptr<TestClient>>> crowd;
    int admittedToAFullTable = 0;
    for (std::size_t round = 0; round < 8; ++round) {
        const std::size_t leaving = round % addresses.size();
        if (round >= addresses.size()) {
            crowd[addresses[leaving]].clear();
            ASSERT_TRUE(settled(*peer));
        }
        for (std::size_t turn = 1; turn <= addresses.size(); ++turn) {
            const std::string& address = addresses[(leaving + turn) % addresses.size()];
            auto& mine = crowd[address];
            std::erase_if(mine, [](const auto& client) { return PeerTest::waitReadable(client->fd(), 0); });
            while (mine.size() < options.maxConnectionsPerAddress) {
                const bool full = peer->openConnections() == options.maxConnections;
                auto client = std::make_unique<TestClient>(peer->port(), false, 7, address.c_str());
                if (!greeted(*client)) {
                    break;
                }
                admittedToAFullTable += full ? 1 : 0;
                mine.push_back(std::move(client));
                ASSERT_TRUE(settled(*peer));
            }
            udp.send("LOSS 7 " + std::to_string(datagrams++) + " churn-token\n");
        }
    }
    EXPECT_GE(admittedToAFullTable, 4) << "the crowd did not churn";
    // Still open, and its stage's datagrams all counted.
    EXPECT_EQ(control.request("PLOSS\n"),
              "PLOSS " + std::to_string(datagrams) + " 0 " + std::to_string(datagrams - 1));
}

TEST(PeerLimits, WithNoDescriptorLeftTheControlListenerPausesInsteadOfSpinning)
{
    struct Case {
        const char* name;
        int pauseMs;
    };
    // A pause that does not end within the test shows that nothing tries again before it ends; a
    // short one, that the listener serves the waiting client once descriptors are back.
    for (const Case& c : {Case{"held pause", 3'600'000}, Case{"short pause", 20}}) {
        SCOPED_TRACE(c.name);
        PeerOptions options;
        options.listen = {"127.0.0.1:0", "127.0.0.1:0"};  // the second has nothing to accept meanwhile
        options.resourcePauseMs = c.pauseMs;
        auto peer = PeerTest::startPeer(options);

        // Both made before the shortage.
        const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(waiting, 0);
        ASSERT_GE(other, 0);
        {
            PeerTest::DescriptorShortage shortage;
            // The connection completes in the kernel's queue; the listener's accept finds no
            // descriptor for it.
            const sockaddr_in address = PeerTest::loopback(peer->port(0));
            ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            const bool failed = PeerTest::eventually([&] { return peer->resourceFailures() >= 1; });
            shortage.release();  // before any check: a failure report needs descriptors
            if (!failed) {
                ::close(waiting);
                ::close(other);
                FAIL() << "the accept did not fail, or did not pause";
            }
        }
        if (c.pauseMs > 60'000) {
            // The other listener accepts and greets a client meanwhile: a loop that tried again at
            // once would have taken the waiting client by then.
            const sockaddr_in address = PeerTest::loopback(peer->port(1));
            ASSERT_EQ(::connect(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            EXPECT_EQ(greetingOn(other).rfind("HELLO ", 0), 0u);
            EXPECT_EQ(peer->resourceFailures(), 1u);
            EXPECT_EQ(peer->openConnections(), 1u);
        } else {
            EXPECT_EQ(greetingOn(waiting).rfind("HELLO ", 0), 0u);
        }
        peer->stop();  // a held pause ends with the peer
        ::close(waiting);
        ::close(other);
    }
}

}  // namespace
