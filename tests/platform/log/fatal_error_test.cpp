/*
 * Death tests for reportFatalError. Each child installs a DefaultLogger, or no logger, and reports
 * a fatal error. The child must end with exit status 2, while the parent matches what the child
 * wrote to stderr. The expected text shows the category, then the message, then the exception name
 * in parentheses, for example "Configuration - No servers defined (NoServersException)".
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/log/DefaultLogger.h"
#include "platform/log/FatalError.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/PosixSystemClock.h"

namespace {

TEST(FatalErrorDeathTest, LogsCategoryMessageAndCodeThenExitsWithStatus2)
{
    // Threadsafe style re-runs the binary for the child, which matters most in the last test,
    // where the child starts threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The trailing "(error |  | " shows the line goes out at error level with empty function and
    // file parts.
    EXPECT_EXIT(
        {
            Tavro::setGlobalLogger(
                std::make_shared<Tavro::DefaultLogger>(std::make_shared<Tavro::Posix::SystemClock>(),
                                                       std::make_shared<Tavro::Posix::ThreadFactory>()));
            Tavro::reportFatalError("NoServersException", "No servers defined", "Configuration");
        },
        ::testing::ExitedWithCode(2),
        R"(: Configuration - No servers defined \(NoServersException\) \(error \|  \| )");
}

TEST(FatalErrorDeathTest, WithoutLoggerExitsWithStatus2Silently)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "^$" requires the child's stderr to be empty, so with no logger nothing at all is printed
    // before the exit.
    EXPECT_EXIT(
        {
            Tavro::setGlobalLogger(nullptr);
            Tavro::reportFatalError("ConfigurationError", "x", "Configuration");
        },
        ::testing::ExitedWithCode(2), "^$");
}

TEST(FatalErrorDeathTest, EndsTheProcessFromAnEngineThreadWhileOthersLog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Tavro::setGlobalLogger(
                std::make_shared<Tavro::DefaultLogger>(std::make_shared<Tavro::Posix::SystemClock>(),
                                                       std::make_shared<Tavro::Posix::ThreadFactory>()));
            std::vector<std::thread> chatter;
            for (int i = 0; i < 4; ++i) {
                // These threads log forever, so the child can only end by reportFatalError ending
                // the whole process from the reporter thread while the logger stays busy;
                // reporter.join never returns normally.
                chatter.emplace_back([] {
                    for (;;) {
                        TAVRO_LOG(Tavro::LogLevel::Debug, "busy");
                    }
                });
            }
            std::thread reporter(
                [] { Tavro::reportFatalError("InvalidServerId", "Invalid server id", "Server"); });
            reporter.join();
        },
        ::testing::ExitedWithCode(2), R"(Server - Invalid server id \(InvalidServerId\))");
}

}  // namespace
