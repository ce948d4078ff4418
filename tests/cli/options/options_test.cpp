/*
 * Tests the program's Options through a helper built from a flavour name and an argument list. It
 * covers defaults and derived values such as updates per second, server choice and speed unit. It
 * also covers the option table each flavour gets, the internal flavour's overrides and extra
 * settings, connection range text, and the exit codes for bad overrides and supplemental JSON.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/options/Options.h"
#include "cli/support/ParsedOptions.h"
#include "support/HttpTestSupport.h"

namespace Tavro::Linkgauge {
namespace {

using ::Linkgauge::CliTest::ParsedOptions;

TEST(Options, DefaultsWithoutArguments)
{
    ParsedOptions options("linkgauge", {});
    EXPECT_EQ(options->progress(), -1);
    // 0 here means no interval was given. A given but non-numeric interval yields 60 instead, as
    // the next test shows.
    EXPECT_EQ(options->progressUpdatesPerSecond(), 0);
    EXPECT_EQ(options->outputFormat("human-readable"), "human-readable");
    EXPECT_EQ(options->bindSpec(), BindSpec{});
    EXPECT_EQ(options->serverSelectionCriteria().id, -1);
    EXPECT_EQ(options->serverSelectionCriteria().host, "");
    EXPECT_EQ(options->speedUnit().precision(), 2);
    EXPECT_EQ(options->speedUnit().scale(), CLI::Mega);
    EXPECT_FALSE(options->listServers());
    EXPECT_FALSE(options->acceptGdpr());
    EXPECT_FALSE(options->isListenMode());
    EXPECT_TRUE(options->overrides().empty());
    EXPECT_EQ(options->configUrl(), "");
}

TEST(Options, ProgressUpdateIntervalBecomesUpdatesPerSecond)
{
    struct Case {
        const char* argument;
        int perSecond;
    };
    // The interval is held to 100 through 1000 milliseconds, then 1000 is divided by it with
    // integer division. So 300 gives 3, 250 gives 4, 50 is raised to 100 and gives 10, and 5000 is
    // lowered to 1000 and gives 1.
    for (const Case& c :
         {Case{"--progress-update-interval=50", 10}, Case{"--progress-update-interval=100", 10},
          Case{"--progress-update-interval=300", 3}, Case{"--progress-update-interval=1000", 1},
          Case{"--progress-update-interval=5000", 1}, Case{"--progress-update-interval=abc", 60},
          Case{"--pro-upd=250", 4}}) {
        SCOPED_TRACE(c.argument);
        ParsedOptions options("linkgauge", {c.argument});
        EXPECT_EQ(options->progressUpdatesPerSecond(), c.perSecond);
    }
}

TEST(Options, ServerChoiceByIdOrHost)
{
    {
        ParsedOptions options("linkgauge", {"--server-id", "1234"});
        EXPECT_EQ(options->serverSelectionCriteria().id, 1234);
        EXPECT_EQ(options->serverSelectionCriteria().host, "");
    }
    {
        ParsedOptions options("linkgauge", {"-o", "speed.example"});
        EXPECT_EQ(options->serverSelectionCriteria().id, -1);
        EXPECT_EQ(options->serverSelectionCriteria().host, "speed.example");
    }
    {
        // Not an integer: no choice at all.
        ParsedOptions options("linkgauge", {"--serverid=12x"});
        EXPECT_EQ(options->serverSelectionCriteria().id, -1);
        EXPECT_EQ(options->serverSelectionCriteria().host, "");
    }
}

TEST(Options, SettingsReachTheirGetters)
{
    // -B selects binary bytes with automatic scaling, -P5 sets precision 5, and -vv sets verbosity
    // 2. -I binds to an interface, while --ip below binds to an address.
    ParsedOptions options("linkgauge", {"-L", "--selection-details", "--output-header", "--accept-gdpr",
                                        "--delta-perf", "-p", "no", "-f", "jsonl", "--ca-certificate",
                                        "/etc/ca.pem", "-I", "eth1", "-P5", "-B", "-vv"});
    EXPECT_TRUE(options->listServers());
    EXPECT_TRUE(options->selectionDetails());
    EXPECT_TRUE(options->outputHeader());
    EXPECT_TRUE(options->acceptGdpr());
    EXPECT_TRUE(options->deltaPerf());
    EXPECT_EQ(options->progress(), 0);
    EXPECT_EQ(options->outputFormat("human-readable"), "jsonl");
    EXPECT_EQ(options->caCertificate(), "/etc/ca.pem");
    EXPECT_EQ(options->bindSpec(), (BindSpec{BindSpecKind::Interface, "eth1"}));
    EXPECT_EQ(options->speedUnit().precision(), 5);
    EXPECT_EQ(options->speedUnit().system(), CLI::Binary);
    EXPECT_EQ(options->speedUnit().base(), CLI::Bytes);
    EXPECT_EQ(options->speedUnit().scale(), CLI::Auto);
    EXPECT_EQ(options->verbosity(), 2);

    ParsedOptions byAddress("linkgauge", {"--ip", "192.0.2.7"});
    EXPECT_EQ(byAddress->bindSpec(), (BindSpec{BindSpecKind::Address, "192.0.2.7"}));
}

TEST(Options, FlavourDecidesTheTable)
{
    auto longNames = [](const Options& options) {
        std::vector<std::string> names;
        for (const auto& record : options.optionTable()) {
            // Records without a long name are counted under their letter, so short-only options
            // are included in the sizes.
            names.push_back(record.longName != nullptr ? record.longName
                                                       : std::string(1, char(record.shortName)));
        }
        return names;
    };
    ParsedOptions linkgauge("linkgauge", {});
    EXPECT_EQ(longNames(*linkgauge).back(), "accept-gdpr");
    // The program's flavour has 24 entries, ending with accept-gdpr. The next flavour has 23, and
    // the internal one has no accept-gdpr but does have config-url.
    EXPECT_EQ(longNames(*linkgauge).size(), 24u);

    ParsedOptions other("speedcheck", {});
    EXPECT_EQ(longNames(*other).size(), 23u);

    ParsedOptions internal("tavro", {});
    const auto names = longNames(*internal);
    EXPECT_EQ(std::count(names.begin(), names.end(), "accept-gdpr"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "config-url"), 1);
    EXPECT_EQ(names[23], "trace-level");
    EXPECT_EQ(names.back(), "upload-conn-range");
}

TEST(Options, InternalSetFillsOverridesAndItsOwnSettings)
{
    // Overrides from -O and --option are split at the first colon, so "a:b:c" gives a with value
    // "b:c". A range "2-8" gives minConnDownload 2 and maxConnDownload 8. "3" gives both upload
    // values 3, but minConnUpload ends up 9 from the last -O. A non-numeric --max-transfer-updates
    // yields 10.
    ParsedOptions options("tavro", {"-O", "engine.threads:4", "--option=a:b:c", "--download-conn-range",
                                    "2-8", "--upload-conn-range=3", "--config-url", "file.json",
                                    "--max-transfer-updates=x", "--stage-timestamps", "--tcp-info",
                                    "--supplemental-data", R"({"k":{"n":1}})", "-O", "minConnUpload:9"});
    EXPECT_EQ(options->overrides(), (std::map<std::string, std::string>{{"a", "b:c"},
                                                                        {"engine.threads", "4"},
                                                                        {"maxConnDownload", "8"},
                                                                        {"maxConnUpload", "3"},
                                                                        {"minConnDownload", "2"},
                                                                        {"minConnUpload", "9"}}));
    EXPECT_EQ(options->configUrl(), "file.json");
    EXPECT_EQ(options->maxTransferUpdates(), 10);
    EXPECT_TRUE(options->stageTimestamps());
    EXPECT_TRUE(options->tcpInfo());
    ASSERT_TRUE(options->supplementalData().has_value());
    EXPECT_EQ(options->supplementalData()->get<int>("k.n"), 1);

    ::Linkgauge::Test::TemporaryFile file(R"({"from":"file"})");
    // --supplemental-data also accepts a path to a JSON file. An unreadable range such as "8-x"
    // adds no overrides at all.
    ParsedOptions fromFile(
        "tavro", {"--supplemental-data=" + file.path(), "--download-conn-range=8-x", "--listen=9000"});
    EXPECT_EQ(fromFile->supplementalData()->get<std::string>("from"), "file");
    EXPECT_TRUE(fromFile->overrides().empty());
    EXPECT_TRUE(fromFile->isListenMode());
    EXPECT_EQ(fromFile->listenPort(), 9000);
}

TEST(Options, ConnectionRangeText)
{
    // A single number n gives {n, n}. Anything other than digits or digits-dash-digits gives {0,
    // 0}, including signs, spaces, extra parts and numbers too big for int.
    EXPECT_EQ(Options::parseConnectionRange("2-8"), (std::pair<int, int>{2, 8}));
    EXPECT_EQ(Options::parseConnectionRange("5"), (std::pair<int, int>{5, 5}));
    EXPECT_EQ(Options::parseConnectionRange("0-3"), (std::pair<int, int>{0, 3}));
    for (const char* text : {"", "-", "2-", "-8", "a-b", "2-8-9", "+2", " 2", "99999999999"}) {
        EXPECT_EQ(Options::parseConnectionRange(text), (std::pair<int, int>{0, 0})) << text;
    }
}

TEST(OptionsDeathTest, InternalSetRefusesBadOverridesAndSupplementalJson)
{
    // The threadsafe style starts the test binary again for each death check instead of only
    // forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty key or an empty value ends the process with 111. JSON followed by extra text ends
    // it with 106.
    EXPECT_EXIT(ParsedOptions("tavro", {"-O", ":value"}), ::testing::ExitedWithCode(111), "");
    EXPECT_EXIT(ParsedOptions("tavro", {"-O", "key:"}), ::testing::ExitedWithCode(111), "");
    EXPECT_EXIT(ParsedOptions("tavro", {"--supplemental-data", R"({"a":1} trailing)"}),
                ::testing::ExitedWithCode(106), "");
}

}  // namespace
}  // namespace Tavro::Linkgauge
