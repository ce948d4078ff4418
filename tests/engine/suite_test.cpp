/*
 * Tests drive a Suite built from a local configuration, with a scripted stage factory and a
 * recording progress listener standing in for real stages, and they check its behaviour through
 * its return values, its callbacks and the texts caught by the fixture's capturing logger m_log.
 * Stage runs advance only when the test calls startNextStage again, usually from the listener's
 * completion callback, and each such test waits for every scripted stage to stop before it checks
 * the log and releases the suite. Other tests cover suite services without running any stage:
 * command encryptors, the kernel accelerator probe, random bytes, statistics JSON, server
 * endpoints and the factories that build a suite from a SuiteContext.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestStages.h"
#include "config/SuiteContext.h"
#include "engine/Suite.h"
#include "engine/ThreadedStage.h"
#include "engine/connect/SuiteServer.h"
#include "engine/protocol/CommandEncryptor.h"
#include "peer/Peer.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/log/DefaultLogger.h"
#include "platform/log/Logger.h"
#include "platform/net/KmodTransfer.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stats/LatencyKind.h"
#include "stats/LatencySampleSet.h"
#include "stats/StageStats.h"
#include "support/CapturingLogger.h"
#include "support/HttpTestSupport.h"
#include "support/StageTestSupport.h"

namespace Tavro {
namespace {

using namespace std::chrono_literals;
using Testing::RecordingListener;
using Testing::StageScript;
using Testing::TestStageFactory;

// The fixture adds only suiteOf; m_log comes from CapturingLoggerTest. Tests that need a reachable
// server pass a live peer's port in place of the default 9.
class SuiteTest : public Testing::CapturingLoggerTest {
protected:
    std::shared_ptr<Suite> suiteOf(const std::vector<Config::Stage>& stages, std::uint16_t port = 9)
    {
        return Testing::makeSuite(Testing::localSuiteConfig(port, stages));
    }
};

TEST_F(SuiteTest, RunsItsStagesInOrderAndNothingAfterTheLast)
{
    // One script is shared by every stage the factory makes, so its running counter covers all
    // three stages.
    auto script = std::make_shared<StageScript>();
    script->connect = false;
    auto factory = std::make_shared<TestStageFactory>(script);
    auto listener = std::make_shared<RecordingListener>();
    const std::vector<StageType> types = {StageType::Latency, StageType::PacketLoss, StageType::Traceroute};
    std::vector<Config::Stage> stages;
    for (StageType type : types) {
        stages.push_back(Testing::stageConfig(type));
    }
    auto suite = suiteOf(stages);
    suite->setProgressListener(listener);
    suite->setStageFactory(factory);
    EXPECT_EQ(suite->currentStageIndex(), -1);
    EXPECT_EQ(suite->currentStageType(), StageType::None);

    std::vector<std::pair<int, StageType>> seen;
    // The callback runs at the end of each stage and starts the next one from inside it, so the
    // three stages chain without the test thread. After the third stage, the callback's start is
    // already a start past the last stage.
    listener->setOnCompleted([&seen](const std::shared_ptr<Suite>& running) {
        seen.emplace_back(running->currentStageIndex(), running->currentStageType());
        running->startNextStage();
    });
    suite->startNextStage();
    // Three end reports arrive before the log is read, and the running counter must reach zero, so
    // that no stage thread is still writing when the checks run.
    ASSERT_TRUE(listener->waitForEndReports(3));
    ASSERT_TRUE(Testing::waitUntil([&] { return script->running.load() == 0; }));
    EXPECT_EQ(seen, (std::vector<std::pair<int, StageType>>{
                        {0, StageType::Latency}, {1, StageType::PacketLoss}, {2, StageType::Traceroute}}));

    // A fourth start does nothing and says nothing.
    const std::size_t logged = m_log->texts(LogLevel::Info).size();
    suite->startNextStage();
    EXPECT_EQ(m_log->texts(LogLevel::Info).size(), logged);
    EXPECT_EQ(suite->currentStageIndex(), 2);
    for (int stage = 1; stage <= 3; ++stage) {
        // Log texts number stages from 1 while the index counts from 0. The type is printed as its
        // integer value.
        EXPECT_TRUE(m_log->contains("Starting stage " + std::to_string(stage) + " of type " +
                                    std::to_string(static_cast<int>(types[stage - 1]))));
        EXPECT_TRUE(m_log->contains("Stage " + std::to_string(stage) + " completed"));
    }
    // Each stage type's final reading is kept.
    ASSERT_TRUE(suite->latestLatencyReading(StageType::PacketLoss).has_value());
    EXPECT_EQ(suite->latestLatencyReading(StageType::PacketLoss)->m_stageType, 7);
    EXPECT_FALSE(suite->latestLatencyReading(StageType::Download).has_value());
    // The suite is released and the test waits for it to finish, so no stage work outlives the
    // test.
    EXPECT_TRUE(Testing::releaseAndWait(suite));
}

TEST_F(SuiteTest, ALaterResultOfTheSameStageTypeReplacesTheEarlier)
{
    auto suite = suiteOf({Testing::stageConfig(StageType::Latency)});
    // Both readings differ only in their first argument, which the check at 221 reads back as
    // m_latencyMicros.
    Reading first(10'000, 0, 0, 0, 0, 1.0, 0, 0, Error());
    Reading second(20'000, 0, 0, 0, 0, 1.0, 0, 0, Error());
    suite->onStageResult(first);  // before the first stage: kept under type none
    EXPECT_FALSE(suite->latestLatencyReading(StageType::Latency).has_value());
    ASSERT_TRUE(suite->latestLatencyReading(StageType::None).has_value());
    // With no stage started, the second reading also lands under type none and replaces the first:
    // 20'000 is read, not 10'000.
    suite->onStageResult(second);
    EXPECT_EQ(suite->latestLatencyReading(StageType::None)->m_latencyMicros, 20'000);
}

TEST_F(SuiteTest, AStageWithoutAScaledStrategyCannotStart)
{
    Config::Stage stage = Testing::stageConfig(StageType::Download);
    // Only the Scaled entry is removed, so the failure must come from that scope.
    stage.connectionStrategies.erase(Config::ConnectionScope::Scaled);
    auto suite = suiteOf({stage});
    try {
        suite->startNextStage();
        FAIL() << "started without a scaled strategy";
    } catch (const std::logic_error& error) {
        // The whole message is compared, which ties the test to the exact text of the logic_error.
        EXPECT_STREQ(error.what(), "No connection strategy defined for scope scaled");
    }
    // The failed start leaves the index at -1, so a throw does not count as a stage begun.
    EXPECT_EQ(suite->currentStageIndex(), -1);
}

TEST_F(SuiteTest, ConnectionEncryptorsFollowTheSuitesMode)
{
    auto suite = suiteOf({});
    // A suite with no cipher set gives plain encryptors with a null cipher.
    EXPECT_FALSE(suite->createCommandEncryptor()->isEncrypted());
    EXPECT_EQ(suite->createCommandEncryptor()->cipher(), nullptr);

    auto cipher = std::make_shared<AESEncryptor>();
    suite->setCommandCipher(cipher);
    std::shared_ptr<CommandEncryptor> encrypted = suite->createCommandEncryptor();
    EXPECT_TRUE(encrypted->isEncrypted());
    // A newly made encryptor starts at rotation 0 and holds the very cipher object that was set.
    EXPECT_EQ(encrypted->rotation(), 0);
    EXPECT_EQ(encrypted->cipher(), cipher);

    suite->disableCommandEncryption();
    EXPECT_TRUE(encrypted->isEncrypted());  // made before: keeps its own mode
    std::shared_ptr<CommandEncryptor> plain = suite->createCommandEncryptor();
    EXPECT_FALSE(plain->isEncrypted());
    EXPECT_EQ(plain->cipher(), cipher);  // the cipher stays for a suite that is reset

    // A reset turns encryption back on and installs a cipher object other than the earlier one.
    suite->resetCommandCipher();
    EXPECT_TRUE(suite->createCommandEncryptor()->isEncrypted());
    EXPECT_NE(suite->createCommandEncryptor()->cipher(), cipher);
    EXPECT_EQ(suite->drawCommandRotation(), 0);  // rotation is never allowed by this program
}

// Locks like the POSIX factory, except that the one armed call of createLock waits for release:
// a way to hold the suite inside startNextStage with its lock taken.
class PausingThreadFactory : public Posix::ThreadFactory {
public:
    // Only the first createLock on the armed thread blocks. m_armed is cleared before the wait, so
    // every later call, that thread's included, goes straight to the POSIX lock. m_released never
    // goes back to false, so once release runs nothing blocks again.
    std::shared_ptr<ILock> createLock(LockLevel level) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_armed && std::this_thread::get_id() == m_pausedThread) {
            m_armed = false;
            m_paused = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
        }
        return Posix::ThreadFactory::createLock(level);
    }

    void arm(std::thread::id thread)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_armed = true;
        m_pausedThread = thread;
    }
    // Returns false if the armed call has not happened within 30 s, so a broken setup fails the
    // test instead of hanging it.
    bool waitPaused()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [this] { return m_paused; });
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    // One condition variable signals both changes: paused, for the test thread, and released, for
    // the paused thread.
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_paused = false;
    bool m_released = false;
    std::thread::id m_pausedThread;
};

TEST_F(SuiteTest, ConnectionEncryptorsAreMadeWithoutTheSuiteLock)
{
    // Stage objects are made while other locks are held (the packet-loss operation's); the
    // encryptor they get must not wait for a suite that is starting a stage.
    auto threads = std::make_shared<PausingThreadFactory>();
    auto script = std::make_shared<StageScript>();
    script->connect = false;
    script->idle = true;
    auto suite = std::make_shared<Suite>(
        Testing::localSuiteConfig(9, {Testing::stageConfig(StageType::Latency)}),
        std::make_shared<SocketFactory>(), Testing::realSuiteClock(), threads, nullptr);
    suite->setStageFactory(std::make_shared<TestStageFactory>(script));
    suite->setCommandCipher(std::make_shared<AESEncryptor>());

    // The thread is armed before its id is published, so waitPaused cannot miss the pause.
    std::promise<std::thread::id> starterId;
    std::thread starter([&] {
        threads->arm(std::this_thread::get_id());
        starterId.set_value(std::this_thread::get_id());
        suite->startNextStage();  // pauses with the suite lock held
    });
    starterId.get_future().wait();
    ASSERT_TRUE(threads->waitPaused());
    // The encryptor is made on a third thread while the starter is held inside startNextStage; if
    // it needed the suite lock, it would not finish within the 30 s wait.
    auto made = std::async(std::launch::async, [&] { return suite->createCommandEncryptor(); });
    const bool madeInTime = made.wait_for(30s) == std::future_status::ready;
    // Release comes before any assertion, because the starter would otherwise block forever and
    // join would hang.
    threads->release();
    starter.join();
    ASSERT_TRUE(madeInTime);
    EXPECT_TRUE(made.get()->isEncrypted());
    // The started stage is cancelled so that the release below can complete.
    suite->cancelCurrentStage();
    EXPECT_TRUE(Testing::releaseAndWait(suite));
}

// open returns the configured descriptor and ioctl the configured level for any request, while
// read always fails. close records each descriptor so the test can check which ones were closed.
class FakeKmodDevice : public IKmodDevice {
public:
    explicit FakeKmodDevice(int openResult, int apiLevel) : m_openResult(openResult), m_apiLevel(apiLevel) {}
    int open(const char*, int) override { return m_openResult; }
    int ioctl(int, unsigned long, void*) override { return m_apiLevel; }
    ssize_t read(int, void*, std::size_t) override { return -1; }
    int close(int fd) override
    {
        closed.push_back(fd);
        return 0;
    }
    std::vector<int> closed;

private:
    int m_openResult;
    int m_apiLevel;
};

TEST_F(SuiteTest, ProbesTheAcceleratorOnceAndClosesTheDescriptor)
{
    struct Case {
        const char* what;
        int openResult;
        int apiLevel;
        bool present;
        std::vector<int> closed;
    };
    // The module counts as present only when open returns a descriptor, 0 included, and ioctl
    // reports kApiLevel. A wrong level still closes the descriptor, and a failed open (-1) closes
    // nothing.
    const std::vector<Case> cases = {
        {"a module of the expected level", 7, KmodTransfer::kApiLevel, true, {7}},
        {"descriptor 0 is a descriptor too", 0, KmodTransfer::kApiLevel, true, {0}},
        {"another level", 7, 101, false, {7}},
        {"no device", -1, KmodTransfer::kApiLevel, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the log per case keeps an earlier case's detection message out of this one's
        // check.
        m_log->clear();
        auto device = std::make_shared<FakeKmodDevice>(c.openResult, c.apiLevel);
        Suite suite(Testing::localSuiteConfig(9), std::make_shared<SocketFactory>(),
                    Testing::realSuiteClock(), std::make_shared<Posix::ThreadFactory>(), nullptr, device);
        // The answer is checked right after construction, and the closed list holds at most one
        // descriptor, so the probe does not repeat.
        EXPECT_EQ(suite.isKmodPresent(), c.present);
        EXPECT_EQ(device->closed, c.closed);
        EXPECT_EQ(m_log->contains("Detected kernel accelerator module.", LogLevel::Info), c.present);
    }
}

TEST_F(SuiteTest, RandomSources)
{
    auto suite = suiteOf({});
    for (int i = 0; i < 200; ++i) {
        // With the bounds given as 9, 3, each of 200 draws still falls within 3..9. Equal bounds,
        // as at 391, return that value.
        const int drawn = suite->randomInt(9, 3);  // bounds swapped
        ASSERT_GE(drawn, 3);
        ASSERT_LE(drawn, 9);
    }
    EXPECT_EQ(suite->randomInt(5, 5), 5);
    const std::uint8_t* payload = suite->takeRandomBytes(65536);
    ASSERT_NE(payload, nullptr);
    // All 65536 bytes taken are nonzero.
    EXPECT_EQ(std::count(payload, payload + 65536, 0), 0);
    // A request one byte larger than the pool gets nullptr, not a partial block.
    EXPECT_EQ(suite->takeRandomBytes(Suite::kRandomPoolBytes + 1), nullptr);
}

TEST_F(SuiteTest, ThePayloadPoolIsMadeOnceByTheFirstAskAndNotBefore)
{
    // Most suites never send payload (each candidate of a server selection is one): they hold no
    // pool. Connections that ask at the same moment share the one pool made.
    auto suite = suiteOf({Testing::stageConfig(StageType::Upload)});
    EXPECT_FALSE(suite->hasRandomPool());
    constexpr std::size_t kTake = 4096;
    std::vector<const std::uint8_t*> taken(8, nullptr);
    std::vector<std::thread> threads;
    // Eight threads ask at once, so pool creation races; all must get memory.
    for (std::size_t i = 0; i < taken.size(); ++i) {
        threads.emplace_back([&, i] { taken[i] = suite->takeRandomBytes(kTake); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(suite->hasRandomPool());
    ASSERT_EQ(std::count(taken.begin(), taken.end(), nullptr), 0);
    const auto [lowest, highest] = std::minmax_element(taken.begin(), taken.end());
    // If all pointers come from one pool of kRandomPoolBytes, each 4096-byte block starts within
    // the first kRandomPoolBytes - 4096 bytes, and that bounds their spread.
    EXPECT_LE(static_cast<std::size_t>(*highest - *lowest), Suite::kRandomPoolBytes - kTake);
}

TEST_F(SuiteTest, LatencyWindowsAreKeptOnlyWhenSamplesAreReported)
{
    // Two default measurements are passed both times; only reportSamples differs between the
    // passes.
    std::deque<EngineStats::LoadedLatency::AggregatedMeasurement> windows(2);
    for (bool report : {false, true}) {
        Config::Suite config = Testing::localSuiteConfig(9);
        Config::LoadedLatencySettings loadedLatency;
        loadedLatency.reportSamples = report;
        config.setLoadedLatency(loadedLatency);
        auto suite = Testing::makeSuite(config);
        suite->addLatencyStats(2, windows);
        EXPECT_EQ(suite->suiteStats()->graphSamplesJson().empty(), !report);
    }
}

TEST_F(SuiteTest, ProbesTheLocalInterfaceOfTheRouteToTheServer)
{
    // Port 0 lets the system choose a free port, which peer.port() then reports.
    Peer::PeerOptions options;
    options.listen = {"127.0.0.1:0"};
    Peer::Peer peer(options);
    std::string error;
    ASSERT_TRUE(peer.start(error)) << error;
    EXPECT_EQ(
        suiteOf({Testing::stageConfig(StageType::Latency)}, peer.port())->probeLocalInterface().internalIp,
        "127.0.0.1");
    peer.stop();

    // Nothing listens: the address check fails and the texts stay empty.
    const Linkgauge::Test::RefusingPort refusing;
    const LocalInterface none = suiteOf({}, refusing.port())->probeLocalInterface();
    EXPECT_TRUE(none.internalIp.empty());
    EXPECT_TRUE(none.name.empty());
}

TEST_F(SuiteTest, MadeFromTheEngineContext)
{
    SuiteContext context(nullptr, "");
    context.m_config.setStages({Testing::stageConfig(StageType::Latency)});
    // Two creations from one context get different non-empty test ids but share its clock and
    // thread factory.
    auto fromContext = Suite::create(context);
    auto again = Suite::create(context);
    EXPECT_EQ(fromContext->stages().size(), 1u);
    EXPECT_FALSE(fromContext->config().testId().empty());
    EXPECT_NE(fromContext->config().testId(), again->config().testId());
    EXPECT_EQ(fromContext->clock(), context.clock());
    EXPECT_EQ(fromContext->threadFactory(), context.threadFactory());

    Config::Suite given = Testing::localSuiteConfig(9, {}, "GIVEN-ID");
    // A configuration passed in keeps its own test id.
    EXPECT_EQ(Suite::create(context, given)->config().testId(), "GIVEN-ID");
}

TEST_F(SuiteTest, StageStatisticsAndTheirJsonText)
{
    Config::Suite config = Testing::localSuiteConfig(9);
    Config::LoadedLatencySettings loadedLatency;
    loadedLatency.reportSamples = true;
    config.setLoadedLatency(loadedLatency);
    auto suite = Testing::makeSuite(config);

    // Nothing yet: every text is an empty object.
    EXPECT_EQ(nlohmann::json::parse(suite->statsJson()), nlohmann::json::object());
    for (StageType type : {StageType::Latency, StageType::Download, StageType::LoadedLatencyTcp}) {
        EXPECT_FALSE(suite->stageStats(type));
        EXPECT_EQ(nlohmann::json::parse(suite->stageStatsJson(type)), nlohmann::json::object());
    }

    // Stats made through suiteStats under the Latency type are the very object that stageStats
    // returns at 493.
    std::shared_ptr<EngineStats::LatencyStats> latency =
        suite->suiteStats()->createLatencyStats(static_cast<int>(StageType::Latency));
    latency->addPing(12.5);
    latency->addPing(7.25);
    EngineStats::LatencyStatistics statistics;
    statistics.min = 3.0;
    statistics.max = 9.0;
    // The TcpDownload window appears in the LoadedLatencyTcp stage text under
    // /loadedLatency/tcpDownload, and in the full text under /download/latency/tcp/graphSamples.
    suite->addLatencyStats(EngineStats::TcpDownload,
                           {EngineStats::LoadedLatency::AggregatedMeasurement(4, 1000, 2000, statistics)});

    EXPECT_EQ(suite->stageStats(StageType::Latency), latency);
    EXPECT_FALSE(suite->stageStats(StageType::Upload));
    struct Case {
        StageType type;
        nlohmann::json::json_pointer path;  // into the stage's text
        nlohmann::json expected;            // empty: the text is an empty object
    };
    const std::vector<Case> cases = {
        {StageType::Latency, nlohmann::json::json_pointer("/latency/pings"), nlohmann::json{12.5, 7.25}},
        {StageType::LoadedLatencyTcp, nlohmann::json::json_pointer("/loadedLatency/tcpDownload/0/count"), 4},
        {StageType::Upload, nlohmann::json::json_pointer(), nlohmann::json()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const nlohmann::json text = nlohmann::json::parse(suite->stageStatsJson(c.type));
        // A null expectation stands for a stage with no statistics, whose text is an empty object.
        // Otherwise the text must hold exactly one key.
        if (c.expected.is_null()) {
            EXPECT_EQ(text, nlohmann::json::object());
        } else {
            ASSERT_EQ(text.size(), 1u);
            EXPECT_EQ(text.at(c.path), c.expected);
        }
    }
    // The whole statistics: the stage under its name, the graph samples under their path.
    const nlohmann::json all = nlohmann::json::parse(suite->statsJson());
    EXPECT_EQ(all.at("/latency/pings"_json_pointer), (nlohmann::json{12.5, 7.25}));
    EXPECT_EQ(all.at("/download/latency/tcp/graphSamples/0/count"_json_pointer), 4);
}

TEST_F(SuiteTest, AServerEndpointOfItsOwnOutsideTheResolverCache)
{
    Peer::PeerOptions options;
    options.listen = {"127.0.0.1:0"};
    Peer::Peer peer(options);
    std::string error;
    ASSERT_TRUE(peer.start(error)) << error;
    auto suite = suiteOf({}, peer.port());
    const Server server = suite->config().servers().front();

    // Each call makes a new endpoint object, unresolved at first. Resolving one against the live
    // peer leaves the other Unresolved.
    std::shared_ptr<SuiteServer> first = suite->createSuiteServer(server);
    std::shared_ptr<SuiteServer> second = suite->createSuiteServer(server);
    ASSERT_TRUE(first);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->server().port, peer.port());
    EXPECT_EQ(first->state(), SuiteServer::Unresolved);
    EXPECT_EQ(first->resolve(), SuiteServer::Resolved);
    EXPECT_EQ(second->state(), SuiteServer::Unresolved);  // each resolves on its own
}

TEST_F(SuiteTest, TheSecondFactoryInstallsADefaultLoggerOnlyWhenThereIsNone)
{
    SuiteContext context(nullptr, "");
    // The installed global logger must exist, and createWithDefaultLogger must leave it in place.
    const std::shared_ptr<ILogger> installed = globalLogger();
    ASSERT_TRUE(installed);
    EXPECT_TRUE(Suite::createWithDefaultLogger(context));
    EXPECT_EQ(globalLogger(), installed);

    // With no global logger, the factory installs a DefaultLogger. The earlier logger is restored
    // before any check, so later tests see it whatever the outcome.
    setGlobalLogger(nullptr);
    auto suite = Suite::createWithDefaultLogger(context);
    const std::shared_ptr<ILogger> made = globalLogger();
    setGlobalLogger(installed);
    EXPECT_TRUE(suite);
    EXPECT_TRUE(std::dynamic_pointer_cast<DefaultLogger>(made));
}

}  // namespace
}  // namespace Tavro
