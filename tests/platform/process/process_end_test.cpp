#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/process/ProcessEnd.h"

namespace {

enum class Stdout { Null, Full, Closed };

struct EndCase {
    const char* name;
    Stdout out;
    bool writes;  // whether something is written to standard output (stdio and iostream) first
    int status;
    int expectedStatus;
    const char* expectedError;  // standard error, as a regular expression
};

// Runs in the death test's child: standard output as the case wants it, nothing of the test
// program's own output left in its buffer.
void prepareStandardOutput(Stdout out, bool writes)
{
    std::fflush(stdout);
    if (out == Stdout::Closed) {
        ::close(1);
    } else {
        const int device = ::open(out == Stdout::Full ? "/dev/full" : "/dev/null", O_WRONLY);
        ::dup2(device, 1);
        ::close(device);
    }
    if (writes) {
        std::fputs("result line\n", stdout);
        std::cout << "more of the result\n";
    }
}

TEST(ProcessEndDeathTest, StatusZeroEndsWithOutputFailureWhenStandardOutputLostText)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EndCase cases[] = {
        {"written output, status 0", Stdout::Null, true, 0, 0, "^$"},
        {"nothing written to a full device", Stdout::Full, false, 0, 0, "^$"},
        {"full device, status 0", Stdout::Full, true, 0, 2,
         "^Error: cannot write to standard output: No space left on device\n$"},
        {"closed output, status 0", Stdout::Closed, true, 0, 2,
         "^Error: cannot write to standard output: Bad file descriptor\n$"},
        // A failure's own status stands, and a run that failed anyway says nothing of its output.
        {"full device, failure status", Stdout::Full, true, 106, 106, "^$"},
        {"closed output, failure status", Stdout::Closed, true, 1, 1, "^$"},
    };
    for (const EndCase& c : cases) {
        EXPECT_EXIT(
            {
                prepareStandardOutput(c.out, c.writes);
                Tavro::endProcess(c.status);
            },
            ::testing::ExitedWithCode(c.expectedStatus), c.expectedError)
            << c.name;
    }
}

TEST(ProcessEndDeathTest, LostOutputWritesOneLineWithTheCauseAndEndsWithOutputFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Tavro::endProcessForLostOutput(EPIPE), ::testing::ExitedWithCode(Tavro::kOutputFailedStatus),
                "^Error: cannot write to standard output: Broken pipe\n$");
    EXPECT_EXIT(Tavro::endProcessForLostOutput(0), ::testing::ExitedWithCode(Tavro::kOutputFailedStatus),
                "^Error: cannot write to standard output\n$");
}

// exit must not run twice: a call made while the process already ends (here from an exit
// handler of the first) ends at once, and a failure it reports is not turned into success.
TEST(ProcessEndDeathTest, ACallWhileTheProcessEndsEndsAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int first;
        int later;
        int expected;
    } cases[] = {{0, 7, 7}, {3, 7, 3}, {4, 0, 4}};
    for (const auto& c : cases) {
        static int later;
        later = c.later;
        EXPECT_EXIT(
            {
                std::atexit([] { Tavro::endProcess(later); });
                Tavro::endProcess(c.first);
            },
            ::testing::ExitedWithCode(c.expected), "^$")
            << c.first << " then " << c.later;
    }
}

}  // namespace
