#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/options/Options.h"
#include "cli/output/CLILogger.h"
#include "cli/output/HumanReadableOutputter.h"
#include "cli/runner/TCPTest.h"
#include "cli/service/ConfigurationRecord.h"
#include "cli/support/ParsedOptions.h"
#include "cli/support/ProgramProcesses.h"
#include "cli/support/RecordingOutputter.h"
#include "config/SuiteContext.h"
#include "engine/Suite.h"
#include "engine/TestStages.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixThreadFactory.h"
#include "result/TestResult.h"
#include "support/FakeSystemClock.h"
#include "support/StageTestSupport.h"

namespace Tavro::Linkgauge {
namespace {

using ::Linkgauge::CliTest::ParsedOptions;
using ::Linkgauge::CliTest::RecordingOutputter;

Reading readingOf(StageType type, std::int64_t speed, std::int32_t side = 1)
{
    Reading reading;
    reading.m_stageType = static_cast<std::int32_t>(type);
    reading.m_speed = speed;
    reading.m_bytes = speed * 2;
    reading.m_elapsedMicros = 2'000'000;
    reading.m_connectionCount = 300;  // narrowed to 8 bits in the result
    reading.m_side = side;
    return reading;
}

// Calls the listener directly. The suite has no stages, so every completion is the last one.
class ProgressListenerTest : public ::testing::Test {
protected:
    std::shared_ptr<Suite> m_suite = Testing::makeSuite(Testing::localSuiteConfig(9));
    std::shared_ptr<ISemaphore> m_done = Posix::ThreadFactory().createSemaphore(0);
    std::shared_ptr<RecordingOutputter> m_outputter = std::make_shared<RecordingOutputter>();
    Result::TestResult m_result;
    TCPTest::ProgressListener m_listener{m_outputter, &m_result, m_done};
};

TEST_F(ProgressListenerTest, UploadFillsTheMeasuredSideFromTheReadingAndTheOtherFromItsSnapshot)
{
    struct Case {
        std::int32_t side;
        bool snapshot;
        std::int64_t client;  // expected speeds
        std::int64_t server;
    };
    const Case cases[] = {
        {0, true, 222, 111},  // measured by the server, the client's figure in the snapshot
        {1, true, 111, 222},
        {1, false, 111, 0},
    };
    for (const Case& c : cases) {
        m_result = Result::TestResult();
        Reading reading = readingOf(StageType::Upload, 111, c.side);
        if (c.snapshot) {
            reading.setSnapshot(readingOf(StageType::Upload, 222, 1 - c.side));
        }
        m_listener.onStageCompleted(m_suite, reading);
        EXPECT_EQ(m_result.uploadMeasureMethod, c.side);
        EXPECT_EQ(m_result.clientUpload.speed, c.client) << c.side;
        EXPECT_EQ(m_result.serverUpload.speed, c.server) << c.side;
        EXPECT_EQ(m_result.uploadKbps(), 111 / 125);
    }
    EXPECT_EQ(m_result.clientUpload.bytes, 222);
    EXPECT_EQ(m_result.clientUpload.connections, 300 % 256);
    EXPECT_EQ(m_outputter->completed.size(), 3u);
}

TEST_F(ProgressListenerTest, LatencyInMillisecondsAndPacketCountsWithoutFiguresStayMinusOne)
{
    Reading latency(12'345, 12'000, 0, 0, 1'000'000, 1.0, 1'500, 0, Error());
    m_listener.onStageCompleted(m_suite, latency);
    EXPECT_DOUBLE_EQ(m_result.latency.latency, 12.345);
    EXPECT_DOUBLE_EQ(m_result.latency.jitter, 1.5);
    EXPECT_EQ(m_result.latency.elapsedMicros, 1'000'000);

    Reading download = readingOf(StageType::Download, 1'000'000);
    m_listener.onStageCompleted(m_suite, download);
    EXPECT_EQ(m_result.download.speed, 1'000'000);
    EXPECT_EQ(m_result.packetLoss.sent, -1);
    EXPECT_EQ(m_result.packetLoss.received, -1);
    EXPECT_FALSE(m_result.packetLoss.isAvailable());

    download.m_packetsSent = 40'000;  // beyond 16 bits, kept whole
    download.m_packetsReceived = 39'000;
    download.m_packetsDuplicated = 0;
    download.m_packetMaxId = 39'999;
    m_listener.onStageCompleted(m_suite, download);
    EXPECT_EQ(m_result.packetLoss.sent, 40'000);
    EXPECT_DOUBLE_EQ(m_result.packetLoss.lossPercent, 2.5);

    // Other stages store nothing but reach the outputter.
    const Result::TestResult before = m_result;
    m_listener.onStageCompleted(m_suite, readingOf(StageType::PacketLoss, 5));
    EXPECT_EQ(m_result.download.speed, before.download.speed);
    EXPECT_EQ(m_outputter->completed.size(), 4u);
    // Each of the completions was the last stage's: the semaphore was posted every time.
    EXPECT_EQ(m_done->value(), 4);
    EXPECT_EQ(m_result.suiteStats, m_suite->suiteStats());
}

TEST_F(ProgressListenerTest, ConnectionFactsGoToTheStartRecordAndTheOutputter)
{
    InterfaceInfo info;
    info.internalIp = "127.0.0.1";
    info.name = "lo";
    info.macAddr = "00:00:00:00:00:00";
    info.externalIp = "192.0.2.9";
    m_listener.onConnectionInfo(m_suite, "127.0.0.1", info);
    EXPECT_EQ(m_result.start.interfaceInfo, info);
    EXPECT_EQ(m_result.start.interfaceInfo.macAddr, "00:00:00:00:00:00");
    EXPECT_EQ(m_result.configLoad.serverIp, "127.0.0.1");
    EXPECT_EQ(m_outputter->testStarts, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(m_outputter->interfaceInfo, info);
}

TEST_F(ProgressListenerTest, ReportsFromTwoThreadsAtOnceLeaveOneWholeRecord)
{
    // Events come on engine threads and a held completion on the smoothing listener's own: two
    // reports may meet. No outputter here, so that nothing else orders the two threads.
    TCPTest::ProgressListener listener(nullptr, &m_result, m_done);
    InterfaceInfo infos[2];
    infos[0].internalIp = "127.0.0.1";
    infos[0].name = "lo";
    infos[0].externalIp = "192.0.2.1";
    infos[1].internalIp = "127.0.0.2";
    infos[1].name = "a-longer-interface-name-than-fits-inline";
    infos[1].externalIp = "198.51.100.255";
    const std::string servers[2] = {"127.0.0.1", "127.0.0.100-with-a-long-tail-that-is-allocated"};
    std::atomic<int> ready{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 2; ++t) {
        reporters.emplace_back([&, t] {
            ++ready;
            while (ready.load() < 2) {
            }
            for (int i = 0; i < 200; ++i) {
                listener.onConnectionInfo(m_suite, servers[t], infos[t]);
            }
        });
    }
    for (std::thread& reporter : reporters) {
        reporter.join();
    }
    const int last = m_result.configLoad.serverIp == servers[0] ? 0 : 1;
    EXPECT_EQ(m_result.configLoad.serverIp, servers[last]);
    EXPECT_EQ(m_result.start.interfaceInfo, infos[last]);
}

// Whole suites on engine threads with the test stages, against linkgauge-peer in a process of its
// own (a process that ends from an engine thread leaves no server threads of its own behind). A
// death test's child runs the test again from its start: it finds the parent's peer in the
// environment instead of starting one that would outlive it.
constexpr const char* kSharedPeerPort = "LINKGAUGE_TEST_SHARED_PEER_PORT";

class TCPTestRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* shared = std::getenv(kSharedPeerPort)) {
            m_port = static_cast<std::uint16_t>(std::atoi(shared));
            return;
        }
        m_peer = std::make_unique<::Linkgauge::CliTest::PeerProcess>(
            std::vector<std::string>{"--listen", "127.0.0.1:0"});
        const std::string& endpoint = m_peer->endpoints().at(0);
        m_port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
        ::setenv(kSharedPeerPort, std::to_string(m_port).c_str(), 1);
    }
    void TearDown() override
    {
        if (m_peer) {
            ::unsetenv(kSharedPeerPort);
        }
    }

    // latency, download, upload against the peer, the transfers for one second each
    void configure(SuiteContext& context)
    {
        std::vector<Config::Stage> stages;
        for (StageType type : {StageType::Latency, StageType::Download, StageType::Upload}) {
            Config::Stage stage = Testing::stageConfig(type);
            stage.testDurationSeconds = 1;
            stages.push_back(stage);
        }
        context.m_config = Testing::localSuiteConfig(m_port, stages);
        ServerSelectionResult selection;
        selection.servers.push_back(context.m_config.server());
        context.setServerSelectionResult(selection);
    }

    // Inside a death test: the test's run with the CLI logger and the human-readable outputter
    // installed, as the program has them. A stage error ends the process from an engine thread.
    void runWithHumanReadableOutput(SuiteContext& context)
    {
        auto logger = CLI::installCliLogger(std::make_shared<Testing::FakeSystemClock>(),
                                            std::make_shared<Posix::ThreadFactory>());
        setGlobalLogger(logger);
        static ParsedOptions& options = *new ParsedOptions("linkgauge", {});
        static ConfigurationRecord& record = *new ConfigurationRecord();
        auto outputter = std::make_shared<HumanReadableOutputter>(&record, options.get(), false);
        setCurrentOutputter(outputter);
        Result::TestResult result;
        TCPTest::run(outputter, context, &result, "RUN-ID", nullptr,
                     std::make_shared<Testing::TestStageFactory>(m_script));
    }

    std::unique_ptr<::Linkgauge::CliTest::PeerProcess> m_peer;
    std::uint16_t m_port = 0;
    std::shared_ptr<Testing::StageScript> m_script = std::make_shared<Testing::StageScript>();
};

TEST_F(TCPTestRunTest, RunsEveryStageInTurnAndReturnsAfterTheLast)
{
    SuiteContext context(nullptr, "");
    configure(context);
    m_script->latencyMicros = 4'000;
    m_script->spinUntilDone = true;
    auto outputter = std::make_shared<RecordingOutputter>();
    Result::TestResult result;
    ASSERT_EQ(TCPTest::run(outputter, context, &result, "RUN-ID", nullptr,
                           std::make_shared<Testing::TestStageFactory>(m_script)),
              0);

    ASSERT_EQ(outputter->completed.size(), 3u);
    EXPECT_EQ(outputter->completed[0].m_stageType, static_cast<std::int32_t>(StageType::Latency));
    EXPECT_EQ(outputter->completed[1].m_stageType, static_cast<std::int32_t>(StageType::Download));
    EXPECT_EQ(outputter->completed[2].m_stageType, static_cast<std::int32_t>(StageType::Upload));
    EXPECT_DOUBLE_EQ(result.latency.latency, 4.0);
    EXPECT_GT(result.download.bytes, 0);
    EXPECT_GT(result.clientUpload.bytes, 0);
    EXPECT_NE(result.suiteStats, nullptr);
    EXPECT_EQ(result.end.interfaceInfo.internalIp, "127.0.0.1");
    EXPECT_FALSE(outputter->progress.empty());

    EXPECT_EQ(TCPTest::run(outputter, context, nullptr, "RUN-ID", nullptr), 1);
}

TEST_F(TCPTestRunTest, StageErrorPrintsTheMessageAndEndsWithTwoFromTheEngineThread)
{
    SuiteContext context(nullptr, "");
    configure(context);
    m_script->latencyMicros = 4'000;
    m_script->failEveryConnection = true;
    EXPECT_EXIT(
        {
            runWithHumanReadableOutput(context);
            std::exit(0);  // not reached: the error ends the process first
        },
        ::testing::ExitedWithCode(2), "\\[error\\] .*failed");
}

TEST_F(TCPTestRunTest, StageErrorBeforeTheFirstProgressNamesTheStageThatFailed)
{
    // The download fails before any reading of it was reported: the outputter learns the stage
    // from the suite.
    SuiteContext context(nullptr, "");
    configure(context);
    std::vector<Config::Stage> stages = context.m_config.stages();
    stages.erase(stages.begin());  // no idle latency: the download runs first
    context.m_config = Testing::localSuiteConfig(m_port, stages);
    m_script->failEveryConnection = true;
    EXPECT_EXIT(
        {
            ::dup2(2, 1);  // the failure line on the stream the death test reads
            runWithHumanReadableOutput(context);
            std::exit(0);
        },
        ::testing::ExitedWithCode(2), "\r    Download: FAILED +\n\\[error\\] ");
}

}  // namespace
}  // namespace Tavro::Linkgauge
