/*
 * Checks that makeOutputter chooses a human-readable outputter from "--format", or from the
 * default name when that option is absent, and records it as the current outputter. It also checks
 * that the outputter draws progress according to "--progress" or, without that option, according
 * to whether standard output is a terminal, and that an unknown name ends the process with status
 * 1. Two further tests cover how BaseEventListener keeps a result id and how it lays out the
 * server list. The fixture installs the CLI logger before each test and clears the current
 * outputter after it, so every test starts with none.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/output/BaseEventListener.h"
#include "cli/output/CLILogger.h"
#include "cli/output/HumanReadableOutputter.h"
#include "cli/output/OutputterFactory.h"
#include "cli/service/ConfigurationRecord.h"
#include "cli/support/ParsedOptions.h"
#include "config/Server.h"
#include "config/StageType.h"
#include "platform/host/Terminal.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stats/Reading.h"
#include "support/FakeSystemClock.h"

namespace Tavro::Linkgauge {
namespace {

using ::Linkgauge::CliTest::ParsedOptions;

class OutputterFactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The "threadsafe" style starts a fresh process for each death test instead of forking
        // this one, which matters once the logger installed next holds a thread factory.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        CLI::installCliLogger(std::make_shared<Testing::FakeSystemClock>(),
                              std::make_shared<Posix::ThreadFactory>());
    }
    // makeOutputter records its result globally, so without this reset one test's outputter would
    // still be current when the next test checks it.
    void TearDown() override { setCurrentOutputter(nullptr); }

    // Whether the outputter made for these arguments draws a progress line.
    bool drawsProgress(std::vector<std::string> arguments, bool stdoutIsTerminal)
    {
        // For this scope only descriptor 1 can count as a terminal, and only when stdoutIsTerminal
        // is set.
        CLI::ScopedTerminalTest terminals([&](int fd) { return fd == 1 && stdoutIsTerminal; });
        ParsedOptions options("linkgauge", std::move(arguments));
        std::shared_ptr<IEventListener> outputter = makeOutputter(options.get(), "human-readable", &m_config);
        Reading reading;
        // A download reading at 50 %: any text captured while it is reported means a progress line
        // was drawn.
        reading.m_stageType = static_cast<std::int32_t>(StageType::Download);
        reading.m_progress = 0.5;
        ::testing::internal::CaptureStdout();
        outputter->onProgress(reading);
        return !::testing::internal::GetCapturedStdout().empty();
    }

    ConfigurationRecord m_config;
};

TEST_F(OutputterFactoryTest, HumanReadableNamesMakeTheCurrentOutputter)
{
    // Both spellings are accepted, and the default passed is "json", so a human-readable result
    // shows that the option overrides the default.
    for (const char* name : {"human-readable", "humanreadable"}) {
        ParsedOptions options("linkgauge", {std::string("--format=") + name});
        std::shared_ptr<IEventListener> outputter = makeOutputter(options.get(), "json", &m_config);
        EXPECT_NE(std::dynamic_pointer_cast<HumanReadableOutputter>(outputter), nullptr) << name;
        EXPECT_EQ(currentOutputter(), outputter);
        EXPECT_TRUE(outputter->wantsSmoothedProgress());
    }
    // Without "--format" the default name decides.
    ParsedOptions options("linkgauge", {});
    EXPECT_NE(std::dynamic_pointer_cast<HumanReadableOutputter>(
                  makeOutputter(options.get(), "human-readable", &m_config)),
              nullptr);
}

TEST_F(OutputterFactoryTest, ProgressFollowsTheOptionElseTheTerminal)
{
    // Without "--progress" the terminal check decides; "yes" or "no" wins over the terminal either
    // way.
    EXPECT_TRUE(drawsProgress({}, true));
    EXPECT_FALSE(drawsProgress({}, false));
    EXPECT_TRUE(drawsProgress({"--progress=yes"}, false));
    EXPECT_FALSE(drawsProgress({"--progress=no"}, true));
}

TEST_F(OutputterFactoryTest, UnknownFormatEndsWithStatusOneAndInstallsNothing)
{
    // "JSON" in upper case is rejected, so format names are matched by case. The pattern escapes
    // the brackets and the final dot, and ".*" lets the logger write anything before the second
    // "[error]".
    ParsedOptions upper("linkgauge", {"--format=JSON"});
    EXPECT_EXIT(
        makeOutputter(upper.get(), "human-readable", &m_config), ::testing::ExitedWithCode(1),
        "\\[error\\] Invalid output format specified: JSON\n.*\\[error\\] Valid output formats: legacy, "
        "human-readable, csv, tsv, json, jsonl, json-pretty\\.");
    // The failing call ran only in the death-test child, so the parent process still has no
    // current outputter.
    EXPECT_EQ(currentOutputter(), nullptr);
}

TEST(BaseEventListener, ResultIdIsKeptInLowerCaseUntilTheServiceNamesOne)
{
    ParsedOptions options("linkgauge", {});
    ConfigurationRecord config;
    HumanReadableOutputter outputter(&config, options.get(), false);
    outputter.setResultId("0F1E2D3C-AAAA-4BBB-8CCC-DDDDEEEEFFFF");
    // setResultId stores the id in lower case.
    EXPECT_EQ(outputter.resultId(), "0f1e2d3c-aaaa-4bbb-8ccc-ddddeeeeffff");
    EXPECT_FALSE(outputter.resultSaved());
    // The id the service names replaces the stored one exactly as given, upper case included, and
    // the share URL is kept next to it.
    outputter.onResultSaved("Result-ID-9", "https://results.test/r/9");
    EXPECT_TRUE(outputter.resultSaved());
    EXPECT_EQ(outputter.resultId(), "Result-ID-9");
    EXPECT_EQ(outputter.shareUrl(), "https://results.test/r/9");
}

TEST(BaseEventListener, ServerListColumnsShowSponsorNameAndCountry)
{
    // Title, blank line, column header, and a rule of 78 '=' signs.
    const std::string heading =
        "Closest servers:\n\n"
        "    ID  Name                           Location             Country\n" +
        std::string(78, '=') + "\n";
    EXPECT_EQ(BaseEventListener::serverListText({}), heading);

    Server near(12, "", "127.0.0.1:8080", 8080);
    near.sponsor = "Local";
    near.name = "Loopback";
    near.country = "Nowhere";
    Server wide(123456, "", "127.0.0.1:8081", 8081);
    wide.sponsor = "A sponsor whose name is longer than thirty";
    wide.name = "Far";
    wide.country = "Elsewhere";
    // IDs are right-aligned in six columns, so "12" is preceded by four spaces and "123456" fills
    // them all. A sponsor longer than its column is printed whole, followed by a single space,
    // which pushes the later columns to the right.
    EXPECT_EQ(BaseEventListener::serverListText({near, wide}),
              heading + "    12  Local                          Loopback             Nowhere\n" +
                  "123456  A sponsor whose name is longer than thirty Far                  Elsewhere\n");
}

}  // namespace
}  // namespace Tavro::Linkgauge
