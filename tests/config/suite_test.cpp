/*
 * Tests Config::Suite on its own: the default and single-server constructors, construction from
 * settings pieces, and the setters. fromPieces builds a suite from an engine block and otherwise
 * empty nodes, which is how stage order, the placeholder server and the generated test id are
 * checked. Whole suites are compared through dumpSuite, so a copy must match field by field.
 */
#include "config/Suite.h"

#include "support/SuiteDump.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace Tavro::Config {
namespace {

std::vector<StageType> stageTypes(const Suite& suite)
{
    std::vector<StageType> types;
    for (const Stage& stage : suite.stages()) {
        types.push_back(stage.type);
    }
    return types;
}

// Each OptionalNode() is an absent node, so every block but the engine takes its defaults; both
// transfer stages read the engine, so its settings reach them.
Suite fromPieces(const EngineSettings& engine)
{
    return Suite(engine, DynamicSettings(), ServerSelectionSettings(), Latency(OptionalNode()),
                 PacketLoss(OptionalNode()), Stage::readTransfer(OptionalNode(), StageType::Upload, engine),
                 Stage::readTransfer(OptionalNode(), StageType::Download, engine));
}

TEST(ConfigSuite, DefaultAndSingleServerConstructors)
{
    const Suite suite;
    EXPECT_TRUE(suite.stages().empty());
    EXPECT_TRUE(suite.servers().empty());
    EXPECT_TRUE(suite.testId().empty());
    EXPECT_EQ(suite.bindSpec().kind, BindSpecKind::None);
    EXPECT_TRUE(suite.bindSpec().text.empty());
    EXPECT_FALSE(suite.isCommandRotationEnabled());
    EXPECT_EQ(suite.updatesPerSecond(), 60);
    // The interval is a second in microseconds divided by the rate, truncated: 1000000 / 60 gives
    // 16666.
    EXPECT_EQ(suite.updateIntervalMicros(), 16666);
    EXPECT_EQ(suite.packetLoss().type, StageType::PacketLoss);
    EXPECT_EQ(suite.packetLoss().pingCount, 500);
    EXPECT_EQ(suite.packetLoss().packetLossDelayMicroseconds, 50000);
    EXPECT_EQ(suite.packetLoss().testDurationSeconds, 15);
    EXPECT_DOUBLE_EQ(suite.packetLoss().packetLossSendCutoffPercentage, 0.5);

    // Holds only the given server and no stages.
    const Suite single(Server(5, "", "h", 8080));
    ASSERT_EQ(single.servers().size(), 1u);
    EXPECT_EQ(single.server().id, 5);
    EXPECT_TRUE(single.stages().empty());
}

TEST(ConfigSuite, FromPiecesOrdersStagesAndHoldsAPlaceholderServer)
{
    EngineSettings engine;
    const Suite downloadFirst = fromPieces(engine);
    EXPECT_EQ(stageTypes(downloadFirst),
              (std::vector<StageType>{StageType::Latency, StageType::Download, StageType::Upload}));
    ASSERT_EQ(downloadFirst.servers().size(), 1u);
    EXPECT_EQ(Testing::dumpServer(downloadFirst.server()), Testing::dumpServer(Server()));
    EXPECT_EQ(downloadFirst.testId().size(), 36u);

    engine.isUploadFirst = true;
    const Suite uploadFirst = fromPieces(engine);
    EXPECT_EQ(stageTypes(uploadFirst),
              (std::vector<StageType>{StageType::Latency, StageType::Upload, StageType::Download}));
    EXPECT_NE(uploadFirst.testId(), downloadFirst.testId());
}

TEST(ConfigSuite, Accessors)
{
    Suite suite = fromPieces(EngineSettings());
    // A zero rate is not taken; the rate stays 60.
    suite.setUpdatesPerSecond(0);
    EXPECT_EQ(suite.updatesPerSecond(), 60);
    suite.setUpdatesPerSecond(10);
    EXPECT_EQ(suite.updateIntervalMicros(), 100000);
    suite.setUpdatesPerSecond(255);
    // 1000000 / 255 is 3921.57, truncated to 3921.
    EXPECT_EQ(suite.updateIntervalMicros(), 3921);

    // The upload stage that did not set the key is not client-primary; a missing stage type is.
    EXPECT_EQ(suite.clientPrimaryMeasureMethod(StageType::Upload), 0);
    EXPECT_EQ(suite.clientPrimaryMeasureMethod(StageType::Download), 1);
    // Keeping only the first stage, the latency one, removes the upload stage, so its lookup falls
    // to the missing-type answer.
    suite.setStages({suite.stages().front()});
    EXPECT_EQ(suite.clientPrimaryMeasureMethod(StageType::Upload), 1);
    suite.addStage(PacketLoss(1, 2, 3, 0.1));
    EXPECT_EQ(suite.stages().size(), 2u);

    suite.setServers({Server(1, "", "a", 1), Server(2, "", "b", 2)});
    EXPECT_EQ(suite.server().id, 1);
    // setServer replaces the whole list with one entry, while server() reads the list's first
    // entry.
    suite.setServer(Server(3, "", "c", 3));
    ASSERT_EQ(suite.servers().size(), 1u);
    EXPECT_EQ(suite.server().id, 3);

    suite.setBindSpec(BindSpec{BindSpecKind::Interface, "eth1"});
    suite.setTestId("ID");
    suite.setCommandRotationEnabled(true);
    LoadedLatencySettings loaded;
    loaded.enableUdp = true;
    suite.setLoadedLatency(loaded);
    suite.engine().threadCount = 6;

    // A copy keeps every field.
    const Suite copy = suite;
    EXPECT_EQ(Testing::dumpSuite(copy), Testing::dumpSuite(suite));
    EXPECT_EQ(copy.testId(), "ID");
    EXPECT_EQ(copy.bindSpec().text, "eth1");
    EXPECT_EQ(copy.engine().threadCount, 6);
    EXPECT_TRUE(copy.isCommandRotationEnabled());
    EXPECT_TRUE(copy.loadedLatency().enableUdp);
}

}  // namespace
}  // namespace Tavro::Config
