/*
 * Drives KmodTransfer against two fakes. FakeDevice scripts the open result, its answers to ioctl,
 * and a queue of 8-byte progress reads. FakeStage says how many times the transfer is still wanted
 * and collects pending bytes, errors and finish calls. A run checks the stage type and socket
 * descriptor, opens the device and checks its API level, then starts the transfer with one
 * 304-byte request. For each yes from the stage it makes one recorded 100000-microsecond sleep and
 * one read, adding the read counter to pending bytes. At the end it closes the device. The sleep
 * function is injected, so no real time passes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>

#include "platform/net/KmodTransfer.h"
#include "platform/net/TransferFlag.h"
#include "support/CapturingLogger.h"

using Tavro::KmodTransfer;

namespace {

// A stand-in for the module: scripted API level, start result and progress reads; it records
// every call and keeps a copy of each transfer request.
class FakeDevice : public Tavro::IKmodDevice {
public:
    // open hands out 7; ioctl, read and close each expect that descriptor back, and a negative
    // value stands for a failed open with ENOENT.
    int openResult = 7;
    // 102 matches the level the transfer accepts; other values exercise the version check.
    int apiLevel = 102;
    int apiErrno = 0;
    int startResult = 0;
    int startErrno = 0;
    struct Read {
        ssize_t result;
        uint64_t counter;
        int error;
    };
    std::deque<Read> reads;
    std::function<void()> onRead;  // runs before each progress read

    std::vector<std::string> calls;
    // Each start request is copied whole at ioctl time, so its layout can be checked after the
    // run.
    std::vector<std::array<uint8_t, 304>> requests;
    std::vector<unsigned long> requestNumbers;
    std::vector<int> closed;

    int open(const char* path, int flags) override
    {
        calls.push_back("open");
        EXPECT_STREQ(path, "/dev/linkgauge");
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
        if (openResult < 0) {
            errno = ENOENT;
        }
        return openResult;
    }
    int ioctl(int fd, unsigned long request, void* argument) override
    {
        calls.push_back("ioctl");
        EXPECT_EQ(fd, openResult);
        requestNumbers.push_back(request);
        // The API-level query is told apart by its request number; every other request counts as a
        // start and has 304 bytes of its argument copied.
        if (request == KmodTransfer::kApiLevelRequest) {
            errno = apiErrno;
            return apiLevel;
        }
        std::array<uint8_t, 304> copy;
        std::memcpy(copy.data(), argument, copy.size());
        requests.push_back(copy);
        errno = startErrno;
        return startResult;
    }
    ssize_t read(int fd, void* buffer, std::size_t length) override
    {
        calls.push_back("read");
        EXPECT_EQ(fd, openResult);
        // A progress read is always 8 bytes, the size of the uint64_t counter.
        EXPECT_EQ(length, 8u);
        if (onRead) {
            onRead();
        }
        // An empty queue fails with EIO, so a test that scripts too few reads sees an error
        // instead of looping.
        if (reads.empty()) {
            errno = EIO;
            return -1;
        }
        const Read next = reads.front();
        reads.pop_front();
        // The counter is copied only for a positive result; errno is set from the script either
        // way.
        if (next.result > 0) {
            std::memcpy(buffer, &next.counter, sizeof next.counter);
        }
        errno = next.error;
        return next.result;
    }
    int close(int fd) override
    {
        calls.push_back("close");
        closed.push_back(fd);
        return 0;
    }
};

// The stage side: wants the transfer for a set number of checks.
class FakeStage : public Tavro::IKmodTransferStage {
public:
    int type = 3;
    uint8_t flags = 0;
    int runningChecks = 0;  // how many isTransferWanted calls answer true
    uint64_t pending = 0;
    std::vector<uint64_t> pendingAtAddBytes;
    std::vector<Tavro::Error> errors;
    int finished = 0;

    int stageType() override { return type; }
    uint8_t transferFlags() override { return flags; }
    // Post-decrement: with runningChecks 3, the first three calls say yes and every later call
    // says no, because the counter goes negative.
    bool isTransferWanted() override { return runningChecks-- > 0; }
    void addPendingBytes(uint64_t count) override { pending += count; }
    void addBytes(bool final, int64_t bytes) override
    {
        EXPECT_FALSE(final);
        EXPECT_EQ(bytes, 0);
        // Records pending as it stood at each addBytes call, which shows how much had built up by
        // each progress report.
        pendingAtAddBytes.push_back(pending);
    }
    void notifyError(const Tavro::Error& error) override { errors.push_back(error); }
    void finish() override { ++finished; }
};

// Reads a T at a byte offset with memcpy, which needs no alignment and uses the host's byte order.
template <typename T>
T fieldAt(const std::array<uint8_t, 304>& request, std::size_t offset)
{
    T value;
    std::memcpy(&value, request.data() + offset, sizeof value);
    return value;
}

class KmodTransferTest : public Tavro::Testing::CapturingLoggerTest {
protected:
    std::unique_ptr<KmodTransfer> makeTransfer(std::vector<uint8_t> command, int socketFd = 12)
    {
        // 1'000'000'000 ends up at offset 264 of the request and 65536 at offset 280; the sleep
        // function only records the microseconds it is asked for.
        return std::make_unique<KmodTransfer>(&m_stage, std::move(command), 1'000'000'000ULL, 65536, socketFd,
                                              m_device,
                                              [this](uint32_t micros) { m_sleeps.push_back(micros); });
    }

    std::vector<uint8_t> command(const std::string& text) { return {text.begin(), text.end()}; }

    FakeStage m_stage;
    std::shared_ptr<FakeDevice> m_device = std::make_shared<FakeDevice>();
    std::vector<uint32_t> m_sleeps;
};

TEST_F(KmodTransferTest, RequestLayout)
{
    using namespace Tavro::Config;
    struct Case {
        uint8_t flags;
        int type;
        uint32_t socketFlags;
        int32_t priority;
        int32_t policy;
        unsigned long request;
    };
    // Type 3 picks the download request and type 4 the upload request. WaitAll gives 0x100 and
    // MsgMore gives 0x8000, but with both set only 0x8000 remains. Trunc and NoDelay add no socket
    // flags. SchedRt sets priority 5 and policy 2; without it they are 0 and -1.
    const Case cases[] = {
        {0, 3, 0, 0, -1, KmodTransfer::kDownloadRequest},
        {WaitAll, 3, 0x100, 0, -1, KmodTransfer::kDownloadRequest},
        {MsgMore, 4, 0x8000, 0, -1, KmodTransfer::kUploadRequest},
        {WaitAll | MsgMore, 4, 0x8000, 0, -1, KmodTransfer::kUploadRequest},
        {SchedRt | Trunc | NoDelay, 3, 0, 5, 2, KmodTransfer::kDownloadRequest},
        {SchedRt | WaitAll, 4, 0x100, 5, 2, KmodTransfer::kUploadRequest},
    };
    for (const Case& c : cases) {
        m_device = std::make_shared<FakeDevice>();
        m_stage = FakeStage();
        m_stage.type = c.type;
        m_stage.flags = c.flags;
        // Socket descriptor 0 is passed to show that 0 counts as valid; it appears at offset 288.
        auto transfer = makeTransfer(command("DOWNLOAD 1000000000\n"), 0);
        ASSERT_TRUE(transfer->run()) << int(c.flags);
        ASSERT_EQ(m_device->requests.size(), 1u);
        EXPECT_EQ(m_device->requestNumbers.back(), c.request);
        const auto& r = m_device->requests[0];
        // Bytes 0–255 hold the command, padded with zeros; 256 holds its length, 264 the byte
        // count, 272 the socket flags, 280 the 65536, 288 the socket, 292 the priority and 296 the
        // policy, while 276 and 300 stay zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()), 20), "DOWNLOAD 1000000000\n");
        EXPECT_TRUE(std::all_of(r.begin() + 20, r.begin() + 256, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(fieldAt<uint64_t>(r, 256), 20u);
        EXPECT_EQ(fieldAt<uint64_t>(r, 264), 1'000'000'000u);
        EXPECT_EQ(fieldAt<uint32_t>(r, 272), c.socketFlags) << int(c.flags);
        EXPECT_EQ(fieldAt<uint32_t>(r, 276), 0u);
        EXPECT_EQ(fieldAt<uint64_t>(r, 280), 65536u);
        EXPECT_EQ(fieldAt<int32_t>(r, 288), 0) << "socket descriptor 0 is valid";
        EXPECT_EQ(fieldAt<int32_t>(r, 292), c.priority) << int(c.flags);
        EXPECT_EQ(fieldAt<int32_t>(r, 296), c.policy) << int(c.flags);
        EXPECT_EQ(fieldAt<uint32_t>(r, 300), 0u);
    }
}

TEST_F(KmodTransferTest, ReportsByteDeltasUntilTheStageStops)
{
    m_stage.runningChecks = 3;
    m_device->reads = {{8, 1000, 0}, {8, 0, 0}, {8, 250, 0}};
    auto transfer = makeTransfer(command("UPLOAD 5\n"));
    m_stage.type = 4;
    ASSERT_TRUE(transfer->run());

    // Each counter is added as it arrives: 1000, then 1000 + 0, then 1000 + 250 = 1250; the zero
    // read still produces a report.
    EXPECT_EQ(m_stage.pendingAtAddBytes, (std::vector<uint64_t>{1000, 1000, 1250}));
    EXPECT_EQ(m_stage.finished, 1);
    EXPECT_TRUE(m_stage.errors.empty());
    // One sleep for each of the stage's three yes answers.
    EXPECT_EQ(m_sleeps, (std::vector<uint32_t>{100000, 100000, 100000}));
    // The first ioctl is the API-level query and the second is the start; the device is closed
    // once, after the last read.
    EXPECT_EQ(m_device->calls,
              (std::vector<std::string>{"open", "ioctl", "ioctl", "read", "read", "read", "close"}));
    EXPECT_EQ(m_device->requestNumbers.front(), KmodTransfer::kApiLevelRequest);
}

TEST_F(KmodTransferTest, StageStoppedBeforeTheFirstReadStillFinishesOnce)
{
    m_stage.runningChecks = 0;
    auto transfer = makeTransfer(command("DOWNLOAD 1\n"));
    ASSERT_TRUE(transfer->run());
    EXPECT_EQ(m_stage.finished, 1);
    EXPECT_TRUE(m_sleeps.empty());
    EXPECT_EQ(std::count(m_device->calls.begin(), m_device->calls.end(), "read"), 0);
    // 7 is FakeDevice's default open result.
    EXPECT_EQ(m_device->closed, (std::vector<int>{7}));
    // Destroying the transfer after run must not close the device a second time.
    transfer.reset();
    EXPECT_EQ(m_device->closed.size(), 1u) << "closed once, not again by the destructor";
}

TEST_F(KmodTransferTest, FailedProgressReadBecomesAStageError)
{
    m_stage.runningChecks = 10;
    // One good read, then a read that fails with EFAULT.
    m_device->reads = {{8, 64, 0}, {-1, 0, EFAULT}};
    auto transfer = makeTransfer(command("DOWNLOAD 1\n"));
    // run still returns true because the transfer had started; the read failure goes to the stage
    // instead.
    ASSERT_TRUE(transfer->run()) << "the transfer had started";
    ASSERT_EQ(m_stage.errors.size(), 1u);
    const Tavro::Error& error = m_stage.errors[0];
    EXPECT_EQ(error.code, Tavro::ErrorCode::SystemError);
    // The outer error carries sub-code -1 and the message, while the errno is kept in the cause.
    EXPECT_EQ(error.subCode, -1);
    EXPECT_EQ(error.message, "read failed");
    ASSERT_NE(error.cause, nullptr);
    EXPECT_EQ(error.cause->code, Tavro::ErrorCode::SystemError);
    EXPECT_EQ(error.cause->subCode, EFAULT);
    // After a read error the stage is not finished, though the device is still closed once.
    EXPECT_EQ(m_stage.finished, 0);
    EXPECT_EQ(m_device->closed.size(), 1u);

    // A read that ends because the stage stopped meanwhile is no error.
    m_device = std::make_shared<FakeDevice>();
    m_stage = FakeStage();
    m_stage.runningChecks = 1;
    // A read result of 0 with errno 0 ends the loop with neither an error nor a finish call.
    m_device->reads = {{0, 0, 0}};
    auto stopped = makeTransfer(command("DOWNLOAD 1\n"));
    ASSERT_TRUE(stopped->run());
    EXPECT_TRUE(m_stage.errors.empty());
    EXPECT_EQ(m_stage.finished, 0);
}

TEST_F(KmodTransferTest, CommandLimitIs256Bytes)
{
    // 256 bytes fill the command area exactly, up to index 255; 257 is refused before the device
    // is touched.
    auto fits = makeTransfer(std::vector<uint8_t>(256, 'A'));
    ASSERT_TRUE(fits->run());
    EXPECT_EQ(fieldAt<uint64_t>(m_device->requests.back(), 256), 256u);
    EXPECT_EQ(m_device->requests.back()[255], 'A');

    m_device->calls.clear();
    auto tooLarge = makeTransfer(std::vector<uint8_t>(257, 'A'));
    EXPECT_FALSE(tooLarge->run());
    EXPECT_TRUE(m_log->contains("Command too large.", Tavro::LogLevel::Warning));
    EXPECT_TRUE(m_device->calls.empty());
}

TEST_F(KmodTransferTest, AnInstanceRunsOnce)
{
    auto transfer = makeTransfer(command("DOWNLOAD 1\n"));
    ASSERT_TRUE(transfer->run());
    m_device->calls.clear();
    // The second run is refused with a warning, and the finish count stays at 1.
    EXPECT_FALSE(transfer->run());
    EXPECT_TRUE(m_log->contains("Reusing active/previously active instance not supported.",
                                Tavro::LogLevel::Warning));
    EXPECT_TRUE(m_device->calls.empty()) << "a refused run does not touch the device";
    EXPECT_EQ(m_stage.finished, 1);
}

TEST_F(KmodTransferTest, PreconditionsRefuseTheRun)
{
    struct Case {
        int type;
        int socketFd;
        std::string message;
    };
    // Only types 3 and 4 are accepted, so 2 and 5 on either side are refused, as is socket -1;
    // each refusal logs its own warning and makes no device call.
    const Case cases[] = {
        {2, 12, "Invalid kernel acceleration stage type."},
        {5, 12, "Invalid kernel acceleration stage type."},
        {3, -1, "Missing socket file descriptor."},
    };
    for (const Case& c : cases) {
        m_log->clear();
        m_device->calls.clear();
        m_stage.type = c.type;
        auto transfer = makeTransfer(command("DOWNLOAD 1\n"), c.socketFd);
        EXPECT_FALSE(transfer->run()) << c.message;
        EXPECT_EQ(m_log->texts(Tavro::LogLevel::Warning), std::vector<std::string>{c.message});
        EXPECT_TRUE(m_device->calls.empty());
    }
}

TEST_F(KmodTransferTest, StartFailureClosesTheDevice)
{
    m_device->startResult = -1;
    m_device->startErrno = ENOTTY;
    auto transfer = makeTransfer(command("DOWNLOAD 1\n"));
    EXPECT_FALSE(transfer->run());
    // The log line shows the ioctl's return value and the errno as a number.
    EXPECT_TRUE(m_log->contains("Kernel module ioctl failed (-1): 25", Tavro::LogLevel::Warning));
    EXPECT_EQ(m_device->closed, (std::vector<int>{7}));
    // A failed start closes the device and does not finish the stage.
    EXPECT_EQ(m_stage.finished, 0);
}

TEST_F(KmodTransferTest, OpenDeviceChecksTheApiLevel)
{
    struct Case {
        int openResult;
        int apiLevel;
        int apiErrno;
        int expected;
        std::string message;  // empty: no log line
    };
    // openDevice returns the descriptor only when the level is exactly 102. A failed open returns
    // -1 without logging. A wrong level, or a failed query (logged with the errno's text), returns
    // -1 after closing the descriptor it had opened.
    const Case cases[] = {
        {7, 102, 0, 7, ""},
        {0, 102, 0, 0, ""},  // descriptor 0 is valid
        {-1, 102, 0, -1, ""},
        {7, 101, 0, -1, "Kernel module version 101, expected 102."},
        {7, 103, 0, -1, "Kernel module version 103, expected 102."},
        {7, -1, ENOTTY, -1, "Failed to query kernel module api level (-1): Inappropriate ioctl for device"},
    };
    for (const Case& c : cases) {
        FakeDevice device;
        device.openResult = c.openResult;
        device.apiLevel = c.apiLevel;
        device.apiErrno = c.apiErrno;
        m_log->clear();
        EXPECT_EQ(KmodTransfer::openDevice(device), c.expected) << c.apiLevel;
        if (c.message.empty()) {
            EXPECT_EQ(m_log->count(), 0u);
        } else {
            EXPECT_EQ(m_log->texts(Tavro::LogLevel::Warning), std::vector<std::string>{c.message});
        }
        // A close is expected only when the open succeeded and the device was then rejected.
        const bool shouldClose = c.openResult >= 0 && c.expected < 0;
        EXPECT_EQ(device.closed.size(), shouldClose ? 1u : 0u) << c.apiLevel;
    }

    // A run against a module of the wrong level does not start.
    m_device->apiLevel = 103;
    // With a rejected level, run returns false before any start request is sent.
    auto transfer = makeTransfer(command("DOWNLOAD 1\n"));
    EXPECT_FALSE(transfer->run());
    EXPECT_TRUE(m_device->requests.empty());
}

TEST(KmodTransferDevice, AbsentOnThisHost)
{
    Tavro::Testing::ScopedCapturingLogger log;
    // The test expects the device to be missing here, giving -1 with nothing logged, like the
    // scripted failed open.
    EXPECT_EQ(KmodTransfer::openDevice(), -1);
    EXPECT_EQ(log->count(), 0u);
}

}  // namespace
