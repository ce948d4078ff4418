#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "DescriptorShortage.h"
#include "PeerTestClient.h"
#include "peer/http/AsioServer.h"

namespace {

using Tavro::Peer::Http::AsioServer;
using Tavro::Peer::Http::AsioServerLimits;
using Tavro::Peer::Http::closeConnection;

// Holds every accepted connection with its slot until the test lets it go, on the I/O thread and
// before the server is stopped (a socket must not outlive its I/O context).
struct HeldConnections {
    std::mutex lock;
    std::vector<std::pair<AsioServer::Socket, AsioServer::Slot>> held;

    AsioServer::AcceptHandler handler()
    {
        return [this](AsioServer::Socket socket, AsioServer::Slot slot) {
            std::lock_guard<std::mutex> guard(lock);
            held.emplace_back(std::move(socket), std::move(slot));
        };
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return held.size();
    }
};

// Runs a function on the server's I/O thread and waits for it: everything the thread had ready
// before has run too.
void onIoThread(AsioServer& server, std::function<void()> work)
{
    // The promise is shared: the waiter may go on while set_value() is still returning.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    boost::asio::post(server.context(), [done, work = std::move(work)] {
        work();
        done->set_value();
    });
    finished.wait();
}

TEST(AsioServer, ConnectionsBeyondTheLimitAreClosedAndAPlaceGivenBackIsTakenAgain)
{
    AsioServerLimits limits;
    limits.maxConnections = 2;
    AsioServer server("127.0.0.1", 0, AsioServer::Ipv6::DualStack, limits);
    HeldConnections connections;
    server.start(connections.handler());

    PeerTest::TestClient first(server.port(), false);
    PeerTest::TestClient second(server.port(), false);
    ASSERT_TRUE(PeerTest::eventually([&] { return connections.count() == 2; }));
    EXPECT_EQ(server.openConnections(), 2u);

    PeerTest::TestClient third(server.port(), false);
    EXPECT_TRUE(third.closedByPeer()) << "a third connection is over the limit";
    EXPECT_EQ(connections.count(), 2u);

    // The first connection ends: its place is free once its slot is gone.
    onIoThread(server, [&] { connections.held.erase(connections.held.begin()); });
    EXPECT_EQ(server.openConnections(), 1u);
    PeerTest::TestClient fourth(server.port(), false);
    EXPECT_TRUE(PeerTest::eventually([&] { return connections.count() == 2; }));
    EXPECT_TRUE(fourth.staysQuiet(100)) << "held, not closed";
    onIoThread(server, [&] { connections.held.clear(); });
    EXPECT_EQ(server.openConnections(), 0u);
}

using PeerTest::DescriptorShortage;

TEST(AsioServer, WithNoDescriptorLeftTheAcceptLoopPausesInsteadOfSpinning)
{
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
    };
    // A pause that does not end within the test shows that nothing tries again before it ends; a
    // short one, that the loop takes the waiting client once descriptors are back.
    for (const Case& c :
         {Case{"held pause", std::chrono::hours(1)}, Case{"short pause", std::chrono::milliseconds(20)}}) {
        SCOPED_TRACE(c.name);
        AsioServerLimits limits;
        limits.resourcePause = c.pause;
        AsioServer server("127.0.0.1", 0, AsioServer::Ipv6::DualStack, limits);
        HeldConnections connections;
        server.start(connections.handler());

        // UBSan checks a dynamic type the first time it meets it, through a pipe: a round trip and
        // a timer that fires before the shortage let the checks during it (the pause is the
        // server's first timer) find their types known.
        auto fired = std::make_shared<std::promise<void>>();
        auto primer = std::make_shared<boost::asio::steady_timer>(server.context());
        onIoThread(server, [&] {
            primer->expires_after(std::chrono::milliseconds(0));
            primer->async_wait([primer, fired](const boost::system::error_code&) { fired->set_value(); });
        });
        fired->get_future().wait();
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // before the shortage
        ASSERT_GE(client, 0);
        {
            DescriptorShortage shortage;
            // The connection completes in the kernel's queue; the server's accept finds no
            // descriptor for it.
            const sockaddr_in address = PeerTest::loopback(server.port());
            ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            const bool failed = PeerTest::eventually([&] { return server.resourceFailures() >= 1; });
            if (!failed) {
                shortage.release();
                ::close(client);
                FAIL() << "the accept did not fail";
            }
            std::size_t failures = 0;
            std::size_t accepted = 0;
            if (c.pause > std::chrono::minutes(1)) {
                // A loop that tried again at once would have failed again by the time the I/O
                // thread has run ten more rounds.
                for (int round = 0; round < 10; ++round) {
                    onIoThread(server, [] {});
                }
                failures = server.resourceFailures();
                accepted = connections.count();
            }
            shortage.release();  // before any check: a failure report needs descriptors
            if (c.pause > std::chrono::minutes(1)) {
                EXPECT_EQ(failures, 1u);
                EXPECT_EQ(accepted, 0u);
            }
            if (c.pause < std::chrono::minutes(1)) {
                EXPECT_TRUE(PeerTest::eventually([&] { return connections.count() == 1; }));
            }
        }
        onIoThread(server, [&] { connections.held.clear(); });
        ::close(client);
    }
}

// A connection as the peer's HTTP sessions keep one, reduced to what the server sees: quiet while
// it waits for the client's next byte, and closed by its closer. The byte 'b' leaves it busy (in
// the middle of a request), 'q' busy and then quiet again, from a later time than the others; it
// is echoed once the mark is set.
struct MarkedConnection : std::enable_shared_from_this<MarkedConnection> {
    MarkedConnection(AsioServer::Socket s, AsioServer::Slot sl) : socket(std::move(s)), slot(std::move(sl)) {}

    void start()
    {
        slot->setCloser([this] { closeConnection(socket); });
        awaitByte();
    }
    void awaitByte()
    {
        slot->setQuiet(true);
        socket.async_wait(
            AsioServer::Socket::wait_read, [self = shared_from_this()](boost::system::error_code error) {
                self->slot->setQuiet(false);
                char byte = 0;
                if (error || self->socket.read_some(boost::asio::buffer(&byte, 1), error) != 1) {
                    return;
                }
                if (byte == 'q') {
                    self->awaitByte();
                }
                boost::asio::write(self->socket, boost::asio::buffer(&byte, 1), error);
            });
    }

    AsioServer::Socket socket;
    AsioServer::Slot slot;
};

struct MarkedConnections {
    std::mutex lock;
    std::vector<std::shared_ptr<MarkedConnection>> all;  // in the order accepted

    AsioServer::AcceptHandler handler()
    {
        return [this](AsioServer::Socket socket, AsioServer::Slot slot) {
            auto connection = std::make_shared<MarkedConnection>(std::move(socket), std::move(slot));
            connection->start();
            std::lock_guard<std::mutex> guard(lock);
            all.push_back(connection);
        };
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return all.size();
    }
};

TEST(AsioServer, AFullTableGivesTheNewcomerAQuietPlaceOfTheBiggestHolderOnly)
{
    struct Held {
        const char* from;
        char mark;  // 0 quiet since accepted, 'b' busy, 'q' quiet again after all were accepted
    };
    struct Case {
        const char* name;
        std::vector<Held> table;  // full, in the order accepted
        const char* newcomer;
        int taken;  // the connection closed for the newcomer; -1: the newcomer is closed
    };
    const Case cases[] = {
        {"a crowd gives way, the oldest first",
         {{"127.0.0.2", 0}, {"127.0.0.2", 0}, {"127.0.0.2", 0}, {"127.0.0.2", 0}},
         "127.0.0.3",
         0},
        {"the one quiet the longest, not the first accepted",
         {{"127.0.0.2", 'q'}, {"127.0.0.2", 0}, {"127.0.0.2", 0}, {"127.0.0.2", 0}},
         "127.0.0.3",
         1},
        {"a busy connection is not taken",
         {{"127.0.0.2", 'b'}, {"127.0.0.2", 'b'}, {"127.0.0.2", 'b'}, {"127.0.0.2", 0}},
         "127.0.0.3",
         3},
        {"a crowd all busy keeps its places",
         {{"127.0.0.2", 'b'}, {"127.0.0.2", 'b'}, {"127.0.0.2", 'b'}, {"127.0.0.2", 'b'}},
         "127.0.0.3",
         -1},
        {"two top holders: the one quiet the longest",
         {{"127.0.0.3", 'q'}, {"127.0.0.2", 0}, {"127.0.0.3", 0}, {"127.0.0.2", 0}},
         "127.0.0.4",
         1},
        {"one more than the newcomer will hold",
         {{"127.0.0.2", 0}, {"127.0.0.2", 0}, {"127.0.0.2", 0}, {"127.0.0.3", 0}},
         "127.0.0.3",
         0},
        {"no more than the newcomer will hold",
         {{"127.0.0.2", 0}, {"127.0.0.2", 0}, {"127.0.0.3", 0}, {"127.0.0.4", 0}},
         "127.0.0.3",
         -1},
        {"as many as the newcomer's address",
         {{"127.0.0.2", 0}, {"127.0.0.3", 0}, {"127.0.0.2", 0}, {"127.0.0.3", 0}},
         "127.0.0.2",
         -1},
        {"a smaller holder does not stand in for a busy top one",
         {{"127.0.0.2", 'b'}, {"127.0.0.2", 'b'}, {"127.0.0.2", 'b'}, {"127.0.0.3", 0}, {"127.0.0.3", 0}},
         "127.0.0.4",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t limit = c.table.size();
        AsioServerLimits limits;
        limits.maxConnections = limit;
        AsioServer server("127.0.0.1", 0, AsioServer::Ipv6::DualStack, limits);
        MarkedConnections connections;
        server.start(connections.handler());

        std::vector<std::unique_ptr<PeerTest::TestClient>> clients;
        // In a function of its own, so that a failed assertion still lets the connections go below.
        [&] {
            for (const Held& held : c.table) {
                clients.push_back(std::make_unique<PeerTest::TestClient>(server.port(), false, 7, held.from));
                ASSERT_TRUE(PeerTest::eventually([&] { return connections.count() == clients.size(); }));
            }
            for (std::size_t i = 0; i < c.table.size(); ++i) {
                if (c.table[i].mark != 0) {
                    clients[i]->sendRaw(std::string(1, c.table[i].mark));
                    ASSERT_EQ(clients[i]->readExactly(1), std::string(1, c.table[i].mark)) << i;
                }
            }

            PeerTest::TestClient newcomer(server.port(), false, 7, c.newcomer);
            if (c.taken >= 0) {
                newcomer.sendRaw("b");
                EXPECT_EQ(newcomer.readExactly(1), "b") << "the newcomer is served";
                EXPECT_TRUE(clients[static_cast<std::size_t>(c.taken)]->closedByPeer());
            } else {
                EXPECT_TRUE(newcomer.closedByPeer());
            }
            // The server decided before it closed anyone: what it holds now is final.
            onIoThread(server, [&] {
                EXPECT_EQ(server.openConnections(), limit);
                for (std::size_t i = 0; i < connections.all.size(); ++i) {
                    EXPECT_EQ(connections.all[i]->socket.is_open(), static_cast<int>(i) != c.taken) << i;
                }
            });
        }();
        onIoThread(server, [&] {
            for (const auto& connection : connections.all) {
                closeConnection(connection->socket);
            }
            connections.all.clear();
        });
        // Each connection goes once its ended wait has run, and with it its place.
        EXPECT_TRUE(PeerTest::eventually([&] { return server.openConnections() == 0; }));
    }
}

}  // namespace
