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

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "DescriptorShortage.h"
#include "PeerTestClient.h"
#include "peer/http/AsioServer.h"

namespace {

using Tavro::Peer::Http::AsioServer;
using Tavro::Peer::Http::AsioServerLimits;
using Clock = std::chrono::steady_clock;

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

template <typename Condition>
bool waitFor(Condition condition)
{
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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
    ASSERT_TRUE(waitFor([&] { return connections.count() == 2; }));
    EXPECT_EQ(server.openConnections(), 2u);

    PeerTest::TestClient third(server.port(), false);
    EXPECT_TRUE(third.closedByPeer()) << "a third connection is over the limit";
    EXPECT_EQ(connections.count(), 2u);

    // The first connection ends: its place is free once its slot is gone.
    onIoThread(server, [&] { connections.held.erase(connections.held.begin()); });
    EXPECT_EQ(server.openConnections(), 1u);
    PeerTest::TestClient fourth(server.port(), false);
    EXPECT_TRUE(waitFor([&] { return connections.count() == 2; }));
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
            const bool failed = waitFor([&] { return server.resourceFailures() >= 1; });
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
                EXPECT_TRUE(waitFor([&] { return connections.count() == 1; }));
            }
        }
        onIoThread(server, [&] { connections.held.clear(); });
        ::close(client);
    }
}

}  // namespace
