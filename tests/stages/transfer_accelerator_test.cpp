/*
 * Checks that the TCP download and upload stages hand their transfer to a kernel transfer device
 * when it takes one, and use the socket when it refuses. FakeDevice stands in for the device: it
 * always answers the API-level query, records the request when it takes transfers, and reports a
 * fixed count on every read. AcceleratedStage wraps either stage type so that its KmodTransfer
 * uses that device and polls every millisecond. Accelerated runs are cancelled after 40 device
 * reads. The test then compares the recorded request, and the bytes handed to the calculator, with
 * the reads counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TransferTestSupport.h"
#include "engine/protocol/CommandEncryptor.h"
#include "peer/Peer.h"
#include "platform/net/KmodTransfer.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stages/StageDownloadTCP.h"
#include "stages/StageUploadTCP.h"
#include "stats/StageStats.h"
#include "support/CapturingLogger.h"

namespace Tavro {
namespace {

using Testing::RecordingListener;

// The accelerator device: it answers the API level; it takes a transfer only when asked to, and
// then reports a fixed byte count at every progress read.
class FakeDevice : public IKmodDevice {
public:
    // With 40 reads, the stage receives 4,000,000 bytes from the device.
    static constexpr std::uint64_t kBytesPerRead = 100000;

    explicit FakeDevice(bool takesTransfers) : m_takesTransfers(takesTransfers) {}

    // A fixed descriptor; no real file is opened.
    int open(const char*, int) override { return 42; }
    int ioctl(int, unsigned long request, void* argument) override
    {
        // The API-level query is answered even by a refusing device, so the suite still sees the
        // device as present.
        if (request == KmodTransfer::kApiLevelRequest) {
            return KmodTransfer::kApiLevel;
        }
        // A refusing device fails every other request with -1, and the stage then moves its data
        // through the socket.
        if (!m_takesTransfers) {
            return -1;
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        // The request is copied under the mutex because the test reads it through request() from
        // its own thread.
        m_request = *static_cast<const KmodTransferRequest*>(argument);
        return 0;
    }
    ssize_t read(int, void* buffer, std::size_t length) override
    {
        // Every read reports the same count as raw bytes, whatever the stage asked for.
        const std::uint64_t moved = kBytesPerRead;
        std::memcpy(buffer, &moved, std::min(length, sizeof moved));
        ++reads;
        return static_cast<ssize_t>(sizeof moved);
    }
    int close(int) override { return 0; }

    std::optional<KmodTransferRequest> request() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_request;
    }

    // Atomic because the stage thread counts reads while the test thread polls them.
    std::atomic<int> reads{0};

private:
    bool m_takesTransfers;
    // Mutable so that the const request() can lock it.
    mutable std::mutex m_mutex;
    std::optional<KmodTransferRequest> m_request;
};

// A transfer stage whose accelerator is the fake device, polled every millisecond.
template <typename Base>
class AcceleratedStage : public Base {
public:
    AcceleratedStage(std::shared_ptr<FakeDevice> device, std::shared_ptr<Suite> suite,
                     const Config::Stage& config, std::shared_ptr<ConnectionResolver> resolver,
                     std::shared_ptr<ThroughputCalculator> calculator,
                     std::shared_ptr<IProgressListener> listener)
        : Base(std::move(suite), config, std::move(resolver), std::move(calculator),
               std::make_shared<EngineStats::ThroughputStats>(std::make_shared<Posix::ThreadFactory>()),
               std::move(listener), StageStartTime()),
          m_device(std::move(device))
    {
    }

protected:
    std::unique_ptr<KmodTransfer> makeKmodTransfer(std::vector<std::uint8_t> command,
                                                   std::uint64_t transferSize, std::uint64_t chunkSize,
                                                   int socketFd) override
    {
        // The wait callback ignores its argument and sleeps 1 ms, so the 40 reads the test waits
        // for arrive quickly.
        return std::make_unique<KmodTransfer>(
            this, std::move(command), transferSize, chunkSize, socketFd, m_device,
            [](std::uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }

private:
    std::shared_ptr<FakeDevice> m_device;
};

class TransferAcceleratorTest : public Testing::CapturingLoggerTest {};

TEST_F(TransferAcceleratorTest, TheAcceleratorCarriesTheTransferOrTheSocketTakesOver)
{
    struct Case {
        const char* what;
        StageType type;
        bool takesTransfers;
        std::string command;  // the request line handed to the device
        std::uint64_t chunkSize;
    };
    const std::vector<Case> cases = {
        {"download, accelerated", StageType::Download, true, "DOWNLOAD 4194304\n", 32768},
        {"upload, accelerated", StageType::Upload, true, "UPLOAD 4194304 15000 16\n", 327680},
        {"download, refused", StageType::Download, false, "", 0},
        {"upload, refused", StageType::Upload, false, "", 0},
    };
    auto peer = Testing::startLocalPeer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = std::make_shared<FakeDevice>(c.takesTransfers);
        const Config::Stage config = Testing::transferStage(c.type, 1, c.takesTransfers ? 15 : 1);
        auto suite = std::make_shared<Suite>(Testing::localSuiteConfig(peer->port(), {config}),
                                             std::make_shared<SocketFactory>(), Testing::realSuiteClock(),
                                             std::make_shared<Posix::ThreadFactory>(), nullptr, device);
        // This holds only because the device answers the API-level query.
        ASSERT_TRUE(suite->isKmodPresent());
        auto calculator =
            std::make_shared<Testing::RecordingCalculator>(suite, config.testDurationSeconds, c.type);
        auto listener = std::make_shared<RecordingListener>();
        auto resolver = suite->createConnectionResolver(suite->config().servers(), config,
                                                        Config::ConnectionScope::Initial);
        std::shared_ptr<Stage> stage;
        if (c.type == StageType::Download) {
            stage = std::make_shared<AcceleratedStage<StageDownloadTCP>>(device, suite, config, resolver,
                                                                         calculator, listener);
        } else {
            stage = std::make_shared<AcceleratedStage<StageUploadTCP>>(device, suite, config, resolver,
                                                                       calculator, listener);
        }
        std::thread thread([stage] { stage->run(); });
        if (c.takesTransfers) {
            // An accelerated run is ended here by cancel() once at least 40 counts have been
            // reported. The refused cases end by themselves.
            ASSERT_TRUE(Testing::waitUntil([&] { return device->reads.load() >= 40; }));
            stage->cancel();
        }
        thread.join();

        EXPECT_TRUE(listener->errors().empty()) << listener->errors().front().message;
        // The accelerated transfer finishes the stage itself; the socket path finishes as usual.
        EXPECT_EQ(listener->completions().size(), 1u);
        const std::optional<KmodTransferRequest> request = device->request();
        // A request is recorded only when the device accepted the transfer.
        ASSERT_EQ(request.has_value(), c.takesTransfers);
        if (!c.takesTransfers) {
            // With the device refusing, every counted byte came from the peer over the socket.
            EXPECT_GT(calculator->handed(), 0);  // the peer's bytes, through the socket
            continue;
        }
        // Plain text: the command is the request line as it goes out.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(request->command), request->commandLength),
                  c.command);
        EXPECT_EQ(request->transferSize, 4194304u);
        // The chunk size differs by direction: 32768 for a download, 327680 for an upload.
        EXPECT_EQ(request->chunkSize, c.chunkSize);
        EXPECT_GE(request->socket, 0);
        // Every count the device reported went into the stage's pending bytes and was handed on,
        // the last ones by the finish; an upload also counts the request line the device sent.
        const std::int64_t line =
            c.type == StageType::Upload ? static_cast<std::int64_t>(c.command.size()) : 0;
        // Example: an upload after 40 reads gives 40 × 100000 plus the 24 bytes of "UPLOAD 4194304
        // 15000 16\n", which is 4,000,024. A download gives exactly 4,000,000.
        EXPECT_EQ(calculator->handed(),
                  device->reads.load() * static_cast<std::int64_t>(FakeDevice::kBytesPerRead) + line);
    }
}

}  // namespace
}  // namespace Tavro
