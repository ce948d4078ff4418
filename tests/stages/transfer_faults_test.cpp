#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TransferTestSupport.h"
#include "peer/Peer.h"
#include "support/CapturingLogger.h"
#include "support/FakeSystemClock.h"
#include "support/LoopbackListener.h"

namespace Tavro {
namespace {

class TransferFaultsTest : public Testing::CapturingLoggerTest {};

// What the peer's fault switches do to a stage run through the suite: the connection fails, a
// transfer replaces it once (one connection), and the stage ends with the error, never hanging.
TEST_F(TransferFaultsTest, ErrorRepliesAndASilentServerEndTheStageWithItsCode)
{
    struct Case {
        const char* what;
        StageType type;
        std::set<std::string> errorOn;
        bool silent;
        bool encrypted;
        int code;
        std::string message;  // the start of it
    };
    const std::vector<Case> cases = {
        {"download, ERROR, plain", StageType::Download, {"DOWNLOAD"}, false, false, 3, "Protocol error"},
        {"download, ERROR, encrypted", StageType::Download, {"DOWNLOAD"}, false, true, 3, "Protocol error"},
        {"upload, ERROR, plain", StageType::Upload, {"UPLOAD"}, false, false, 4, "Protocol error"},
        {"upload, ERROR, encrypted", StageType::Upload, {"UPLOAD"}, false, true, 4, "Protocol error"},
        {"traceroute, ERROR",
         StageType::Traceroute,
         {"TRACEROUTE"},
         false,
         true,
         6,
         "ERROR TRACEROUTE refused"},
        {"download, silent", StageType::Download, {}, true, false, 3, "Cannot read from socket: "},
        {"upload, silent", StageType::Upload, {}, true, true, 3, "Cannot read from socket: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_log->clear();
        Peer::PeerOptions options;
        options.errorCommands = c.errorOn;
        options.silent = c.silent;
        auto peer = Testing::startLocalPeer(options);
        Config::Stage stage = Testing::transferStage(c.type);
        stage.host = "192.0.2.1";
        stage.networkTimeout = 1;
        Testing::SuiteRun run =
            Testing::startSuite(Testing::localSuiteConfig(peer->port(), {stage}), c.encrypted);
        ASSERT_TRUE(run.waitForEnd(1));
        EXPECT_TRUE(run.listener->completions().empty());
        ASSERT_EQ(run.listener->errors().size(), 1u);
        const Error error = run.listener->errors().front();
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message.rfind(c.message, 0), 0u) << error.message;
        const bool transfer = c.type == StageType::Download || c.type == StageType::Upload;
        EXPECT_EQ(m_log->contains("Connection 1 failed. Added connection and continuing test."), transfer);
        EXPECT_TRUE(Testing::releaseAndWait(run.suite));
    }
}

// A plain-text server that greets every connection and takes one transfer command, answers a
// download's with one transfer's bytes, and then neither reads nor sends again while the
// connection stays open. Connections that send no transfer command (the resolver's address check,
// the suite's packet-loss measurement) are closed.
class StallingServer {
public:
    explicit StallingServer(std::size_t downloadBytes) : m_downloadBytes(downloadBytes)
    {
        m_thread = std::thread([this] { serve(); });
    }

    ~StallingServer()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
        for (std::thread& connection : m_connections) {
            connection.join();
        }
    }

    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    std::uint16_t port() const { return m_listener.port(); }

    // The first word of the transfer command, once it arrived; empty when none did.
    std::string waitForCommand()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return !m_command.empty(); });
        return m_command;
    }

private:
    bool stopping()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_stop;
    }

    void serve()
    {
        while (!stopping()) {
            Testing::Fd connection = m_listener.accept(20);
            if (connection.get() >= 0) {
                m_connections.emplace_back(
                    [this](int fd) {
                        const Testing::Fd owned(fd);
                        handle(fd);
                    },
                    connection.release());
            }
        }
    }

    std::string readLine(int fd)
    {
        return Testing::readLineUnless(fd, [this] { return stopping(); });
    }

    void handle(int fd)
    {
        if (readLine(fd).rfind("HI", 0) != 0) {
            return;
        }
        const std::string hello = "HELLO 1.0 (1.0.0) stalling\n";
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        const std::string line = readLine(fd);
        const std::string command = line.substr(0, line.find(' '));
        if (command != "DOWNLOAD" && command != "UPLOAD") {
            return;
        }
        if (command == "DOWNLOAD") {
            const std::string payload(m_downloadBytes, 'x');
            ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_command = command;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_stop; });
    }

    Testing::Listener m_listener;
    std::size_t m_downloadBytes;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_command;
    bool m_stop = false;
    std::vector<std::thread> m_connections;  // used by the serving thread only
    std::thread m_thread;
};

// A transfer that stalls after its first transfer, whose bytes only started the stage's clock,
// measured nothing: the stage fails, as one whose connection times out does, and reports no figure
// of 0. The upload's first transfer fits in the socket buffers, so the client waits for the reply
// that never comes; the download's first block arrives whole, and the client waits for the next.
// The suite clock all but stands still (it creeps a microsecond per reading, so that the upload's
// first transfer, all of it start-up, still ends with a report) until the stage's clock has
// started, then moves past the stage's duration: nothing the connections do can count bytes after
// that.
TEST_F(TransferFaultsTest, ATransferThatMovedNothingInItsWholeDurationFails)
{
    constexpr std::int64_t kTransferBytes = 16 << 10;
    struct Case {
        const char* what;
        StageType type;
        const char* command;
        int code;
    };
    const std::vector<Case> cases = {
        {"upload: the server takes UPLOAD and never reads", StageType::Upload, "UPLOAD", 4},
        {"download: the server sends one block and then nothing", StageType::Download, "DOWNLOAD", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StallingServer server(kTransferBytes);
        auto systemClock = std::make_shared<Testing::CreepingClock>();
        systemClock->setMonotonicMicros(5'000'000);
        systemClock->setWallClockMicros(1'700'000'000'000'000);
        Config::Stage stage = Testing::transferStage(c.type, 1, 2);
        stage.packetSizeBytes = kTransferBytes;
        // Nothing times out while the test holds the clock.
        stage.networkTimeout = 60;
        Testing::SuiteRun run =
            Testing::startSuite(Testing::localSuiteConfig(server.port(), {stage}), false, nullptr,
                                std::make_shared<SuiteClock>(SuiteClock::Monotonic, systemClock));
        EXPECT_EQ(server.waitForCommand(), c.command);
        // The tick reports progress once the stage's clock has started.
        ASSERT_TRUE(Testing::waitUntil([&] { return !run.listener->progress().empty(); }));
        systemClock->advanceMicros(2'500'000);
        ASSERT_TRUE(run.waitForEnd(1));

        EXPECT_TRUE(run.listener->completions().empty())
            << "completed with " << run.listener->completions().front().m_bytes << " bytes";
        const std::vector<Error> errors = run.listener->errors();
        EXPECT_EQ(errors.size(), 1u);
        if (!errors.empty()) {
            EXPECT_EQ(errors.front().code, c.code);
            EXPECT_EQ(errors.front().message, "No data transferred");
        }
        EXPECT_TRUE(Testing::releaseAndWait(run.suite));
    }
}

}  // namespace
}  // namespace Tavro
