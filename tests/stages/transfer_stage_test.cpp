/*
 * Table-driven tests check how transfer stages size their buffers and adapt their read or write
 * size, and when a stage hands moved bytes on to its listener. ProbeTransferStage records each
 * addBytes call and can advance the shared fake clock during a hand-over, so the HandOver helper's
 * interval timing can be traced step by step. The fixture builds a fresh suite, calculator, stats
 * and listener on a fake clock, and makeStage wires every stage to them. The last test gives real
 * download and upload stages one end of a socket pair and checks what finish reports and closes.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/Suite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/net/SocketFactory.h"
#include "stages/StageDownloadTCP.h"
#include "stages/StageUploadTCP.h"
#include "stages/TransferStage.h"
#include "stats/ConnectionStats.h"
#include "stats/StageStats.h"
#include "support/CapturingLogger.h"
#include "support/FakeSystemClock.h"
#include "support/LoopbackListener.h"
#include "support/StageTestSupport.h"

namespace Tavro {
namespace {

using Testing::FakeSystemClock;
using Testing::RecordingListener;

TEST(TransferStageSizes, TheBufferFollowsTheBlockSizeWithinItsBounds)
{
    struct Case {
        std::int64_t blockSize;
        std::size_t download;
        std::size_t upload;
    };
    // A block size of zero or less picks the defaults: 32768 for download, 327680 for upload. A
    // positive size is clamped to [1480, 1048576], so 1 becomes 1480 and 1048577 becomes 1048576.
    const std::vector<Case> cases = {
        {0, 32768, 327680},
        {-1, 32768, 327680},
        {1, 1480, 1480},
        {1480, 1480, 1480},
        {2000, 2000, 2000},
        {1048576, 1048576, 1048576},
        {1048577, 1048576, 1048576},
        {std::int64_t{1} << 40, 1048576, 1048576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize);
        EXPECT_EQ(StageDownloadTCP::bufferSizeFor(c.blockSize), c.download);
        EXPECT_EQ(StageUploadTCP::bufferSizeFor(c.blockSize), c.upload);
    }
}

TEST(TransferStageSizes, AReadOrWriteSizeShrinksWhenSlowAndGrowsOtherwiseWithinItsBounds)
{
    constexpr std::int64_t kInterval = 16666;
    struct Case {
        const char* what;
        std::size_t current;
        std::int64_t tookMicros;
        std::size_t bufferSize;
        double growFactor;
        std::size_t next;
    };
    // Only a time strictly above the interval counts as slow. In that case the size is divided by
    // 1.2 whatever the growth factor, so 4096 becomes 3413. Otherwise it is multiplied by the
    // factor and truncated: 4096 × 1.2 = 4915 and 4096 × 1.1 = 4505.
    const std::vector<Case> cases = {
        {"slower than an interval: shrinks by 1.2", 4096, kInterval + 1, 32768, 1.2, 3413},
        {"the shrink does not depend on the growth", 4096, kInterval + 1, 32768, 1.1, 3413},
        {"just one interval is not slow: grows", 4096, kInterval, 32768, 1.2, 4915},
        {"grows by the factor asked", 4096, 10, 327680, 1.1, 4505},
        {"growth stops at the buffer", 30000, 10, 32768, 1.2, 32768},
        {"at the buffer it stays", 32768, 10, 32768, 1.2, 32768},
        {"shrinking stops at 1480", 1500, kInterval * 10, 32768, 1.2, 1480},
        {"at 1480 it stays", 1480, kInterval * 10, 32768, 1.2, 1480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TransferStage::adaptedChunk(c.current, c.tookMicros, kInterval, c.bufferSize, c.growFactor),
                  c.next);
    }
}

// A transfer stage that records each hand-over and may let the clock run on while it takes one.
class ProbeTransferStage : public TransferStage {
public:
    using TransferStage::HandOver;
    using TransferStage::TransferStage;

    struct Call {
        bool final;
        std::int64_t bytes;
        bool operator==(const Call& other) const { return final == other.final && bytes == other.bytes; }
    };

    void run() override {}
    bool isTransferWanted() override { return true; }
    // Advancing the clock inside the hand-over makes the hand-over take time, so the test can show
    // that the next interval starts when the hand-over ends.
    void addBytes(bool final, std::int64_t bytes) override
    {
        calls.push_back({final, bytes});
        if (clock) {
            clock->advanceMicros(handOverMicros);
        }
    }

    std::vector<Call> calls;
    std::shared_ptr<FakeSystemClock> clock;
    std::int64_t handOverMicros = 0;
};

// Stages on a suite whose clock the test sets (nothing here connects to a server).
class TransferStageTest : public Testing::CapturingLoggerTest {
protected:
    void SetUp() override
    {
        CapturingLoggerTest::SetUp();
        makeSuite();
    }

    // A new suite, calculator, record and listener.
    void makeSuite()
    {
        m_listener = std::make_shared<RecordingListener>();
        m_suite = Testing::makeFakeClockSuite(m_clock);
        m_calculator = Testing::makeDownloadCalculator(m_suite);
        m_stats = std::make_shared<EngineStats::ThroughputStats>(m_suite->threadFactory());
    }

    template <typename StageClass>
    std::shared_ptr<StageClass> makeStage(StageType type)
    {
        return std::make_shared<StageClass>(m_suite, Testing::stageConfig(type), nullptr, m_calculator,
                                            m_stats, m_listener, StageStartTime());
    }

    // The fake clock moves only when a test advances it, so two reads without an advance match.
    std::int64_t nowMicros() { return m_clock->readMonotonicMicros(nullptr); }

    std::shared_ptr<FakeSystemClock> m_clock = std::make_shared<FakeSystemClock>();
    std::shared_ptr<Suite> m_suite;
    std::shared_ptr<ThroughputCalculator> m_calculator;
    std::shared_ptr<EngineStats::ThroughputStats> m_stats;
    std::shared_ptr<RecordingListener> m_listener;
};

TEST_F(TransferStageTest, MovedBytesAreHandedOverOncePerIntervalSinceTheLastHandOver)
{
    using Call = ProbeTransferStage::Call;
    auto stage = makeStage<ProbeTransferStage>(StageType::Download);
    stage->clock = m_clock;
    stage->handOverMicros = 40;  // a hand-over takes time of its own
    const std::int64_t interval = m_suite->config().updateIntervalMicros();
    ProbeTransferStage::HandOver handOver(*stage);
    EXPECT_EQ(handOver.intervalMicros(), interval);
    EXPECT_EQ(handOver.lastMicros(), nowMicros());

    struct Step {
        const char* what;
        std::int64_t advanceMicros;  // before the read or write is stamped
        std::int64_t bytes;
        bool handNow;
        bool handedOver;
        std::vector<Call> calls;  // all hand-overs so far
    };
    // The step times are built on this interval, so a different configured rate would invalidate
    // the whole table.
    ASSERT_EQ(interval, 16'666);
    // The first hand-over comes at exactly 16,666 µs after the start, so reaching the interval is
    // enough. That hand-over ends 40 µs later. The next steps add 10,000 + 6,640 = 16,640 µs after
    // it, so the bytes are kept. Another 26 µs reaches 16,666 µs, and 7 + 3 + 5 = 15 bytes are
    // handed over.
    const std::vector<Step> steps = {
        {"inside the interval: kept", 16'665, 100, false, false, {}},
        {"the interval since the start has passed", 1, 50, false, true, {{false, 150}}},
        {"a read soon after is kept", 10'000, 7, false, false, {{false, 150}}},
        {"the interval counts from the end of the last hand-over", 6'640, 3, false, false, {{false, 150}}},
        {"now it has passed", 26, 5, false, true, {{false, 150}, {false, 15}}},
        {"at once when asked", 1, 9, true, true, {{false, 150}, {false, 15}, {false, 9}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        m_clock->advanceMicros(step.advanceMicros);
        const std::int64_t stampedAt = nowMicros();
        EXPECT_EQ(handOver.stamp(), stampedAt);
        EXPECT_EQ(handOver.add(step.bytes, step.handNow), step.handedOver);
        EXPECT_EQ(stage->calls, step.calls);
        // After a hand-over the next read's time starts when the hand-over ended.
        EXPECT_EQ(handOver.lastMicros(), step.handedOver ? stampedAt + stage->handOverMicros : stampedAt);
    }

    // The 4 pending bytes are below the interval, so only handOverFinal delivers them, marked
    // final. A second call still reports a final hand-over, with 0 bytes.
    m_clock->advanceMicros(1);
    handOver.stamp();
    EXPECT_FALSE(handOver.add(4));
    handOver.handOverFinal();
    handOver.handOverFinal();
    const std::vector<Call> finals = {{true, 4}, {true, 0}};
    EXPECT_EQ(std::vector<Call>(stage->calls.end() - 2, stage->calls.end()), finals);
}

TEST_F(TransferStageTest, FinishReportsWhatIsPendingRecordsTheCloseAndOnlyTheUploadClosesItsSocket)
{
    struct Case {
        StageType type;
        bool socketStaysOpen;
    };
    const std::vector<Case> cases = {
        {StageType::Download, true},
        {StageType::Upload, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // Each case gets a new suite so that the listener's completions and the stats start empty.
        makeSuite();
        std::shared_ptr<TransferStage> stage =
            c.type == StageType::Download
                ? std::shared_ptr<TransferStage>(makeStage<StageDownloadTCP>(c.type))
                : makeStage<StageUploadTCP>(c.type);
        int ends[2] = {-1, -1};
        // A socket pair gives the stage a real descriptor without a server. serverEnd owns the
        // other end.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        Testing::Fd serverEnd(ends[1]);
        std::shared_ptr<ISocket> connection = SocketFactory().createSocketForDescriptor(ends[0]);
        stage->setSocket(connection);

        // A final hand-over of 1 byte starts the calculator before the pending bytes are added.
        stage->addBytes(true, 1);  // starts the calculator
        m_clock->advanceMicros(1'000'000);
        // What the accelerator counted and left for the end: finish reports it.
        stage->addPendingBytes(4'000);
        m_clock->advanceMicros(1);
        stage->finish();

        // The single completion and the connection total are both 4,000: only the pending bytes,
        // not the start-up byte. The close is recorded at the current clock time.
        ASSERT_EQ(m_listener->completions().size(), 1u);
        EXPECT_EQ(m_listener->completions()[0].m_bytes, 4'000);
        EXPECT_EQ(stage->connectionStats()->totalBytes(), 4'000);
        EXPECT_EQ(stage->connectionStats()->closedAt(), nowMicros());
        EXPECT_EQ(connection->isOpen(), c.socketStaysOpen);
        // The stage itself stays open: a second end report is still dropped as one.
        EXPECT_FALSE(stage->isClosed());
        // The stage is not closed, yet a repeated finish adds no second completion.
        stage->finish();
        EXPECT_EQ(m_listener->completions().size(), 1u);
        connection->close();
    }
}

}  // namespace
}  // namespace Tavro
