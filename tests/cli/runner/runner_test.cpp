/*
 * Checks two pieces of the CLI runner. The first is the host comparison used to pick a server by
 * its host text. The second is the listener that turns server-selection events into outputter
 * records, and that exits fatally when no server works.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/output/CLILogger.h"
#include "cli/runner/Runner.h"
#include "cli/support/RecordingOutputter.h"
#include "config/SuiteContext.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/FakeSystemClock.h"

namespace Tavro::Linkgauge {
namespace {

using ::Linkgauge::CliTest::RecordingOutputter;

TEST(Runner, HostsMatchWhenEqualIgnoringCaseAndOfTheSameLength)
{
    struct Case {
        const char* wanted;
        const char* candidate;
        bool matches;
    };
    const Case cases[] = {
        {"speed.example:8080", "speed.example:8080", true},
        {"SPEED.Example:8080", "speed.example:8080", true},
        {"speed.example", "speed.example:8080", false},  // a prefix is not the host
        {"speed.example:8080", "speed.example", false},
        {"", "", true},
        {"speed.example:8081", "speed.example:8080", false},
    };
    // Each row is compared as given. The rows pin the rule in the test's name: letters may differ
    // in case, but a different length or a different port never matches. Two empty texts match.
    for (const Case& c : cases) {
        EXPECT_EQ(Runner::serverMatchesHost(c.wanted, c.candidate), c.matches)
            << c.wanted << " / " << c.candidate;
    }
}

TEST(ServerSelectionListener, ForwardsEventsAndTheBestServerInMicroseconds)
{
    auto outputter = std::make_shared<RecordingOutputter>();
    ServerSelectionListener listener(outputter);
    const Server first(4, "", "127.0.0.1:9", 9);
    const Server second(5, "", "127.0.0.1:10", 10);
    listener.onSelectionStart(2);
    // The host latency passes through as a whole number. Record 1 carries 12345 microseconds
    // unchanged.
    listener.onHostEnd(first, 12'345);
    listener.onHostFail(second, Error(18, "refused"));

    SuiteContext context(nullptr, "");
    ServerSelectionResult result;
    result.servers.push_back(first);
    PingDetails ping;
    ping.server = first;
    // 12.3456789 ms times 1000 is 12345.6789 µs. Record 3 expects 12345, so the fraction is
    // dropped, not rounded.
    ping.latency = 12.3456789;  // milliseconds
    result.pings.push_back(ping);
    context.setServerSelectionResult(result);
    listener.onSelectionEnd(context);

    ASSERT_EQ(outputter->selections.size(), 4u);
    EXPECT_EQ(outputter->selections[0].event, "start");
    EXPECT_EQ(outputter->selections[0].serverId, 2);  // the candidate count
    EXPECT_EQ(outputter->selections[1].event, "hostEnd");
    EXPECT_EQ(outputter->selections[1].latencyMicros, 12'345);
    EXPECT_EQ(outputter->selections[2].event, "hostFail");
    EXPECT_EQ(outputter->selections[3].event, "end");
    EXPECT_EQ(outputter->selections[3].serverId, 4);
    EXPECT_EQ(outputter->selections[3].latencyMicros, 12'345);  // truncated

    // Without an outputter every event is dropped.
    ServerSelectionListener silent(nullptr);
    // There is nothing to check after these calls; without an outputter they must simply return.
    silent.onHostEnd(first, 1);
    silent.onSelectionEnd(context);
}

TEST(ServerSelectionListener, NoWorkingServerIsAFatalReport)
{
    // The threadsafe style re-runs the test binary in the child. The logger installed inside the
    // block is therefore the one that writes the expected line to standard error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ServerSelectionListener listener(std::make_shared<RecordingOutputter>());
    EXPECT_EXIT(
        {
            setGlobalLogger(CLI::installCliLogger(std::make_shared<Testing::FakeSystemClock>(),
                                                  std::make_shared<Posix::ThreadFactory>()));
            listener.onSelectionFailed(ServerSelectionResult());
        },
        ::testing::ExitedWithCode(2),
        "\\[error\\] Server Selection - Failed to find a working test server\\. \\(NoServers\\)");
}

}  // namespace
}  // namespace Tavro::Linkgauge
