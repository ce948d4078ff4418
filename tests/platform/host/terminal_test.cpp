/*
 * Tests the CLI's terminal checks in two ways. ScopedTerminalTest swaps in a predicate over
 * descriptor numbers, so every mix of terminal and non-terminal standard streams can be tried
 * inside this process. Death tests run the real check in a child whose descriptors 0, 1 and 2 were
 * first redirected with dup2. isInteractive must be true when any of the three streams is a
 * terminal, and it asks about 0, 1 and 2 in that order, stopping at the first yes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/host/Terminal.h"

namespace {

struct Streams {
    bool in;
    bool out;
    bool err;
};

}  // namespace

TEST(Terminal, InteractiveWhenAnyStandardStreamIsATerminal)
{
    // Bit 0 of mask stands for stdin, bit 1 for stdout and bit 2 for stderr, so the eight values
    // cover every combination; mask 5, for example, makes stdin and stderr terminals and stdout
    // not.
    for (int mask = 0; mask < 8; ++mask) {
        const Streams s{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
        SCOPED_TRACE(mask);
        // The fake lasts for one pass of the loop and says no for any descriptor other than 0, 1
        // and 2.
        Tavro::CLI::ScopedTerminalTest terminals(
            [s](int fd) { return (fd == 0 && s.in) || (fd == 1 && s.out) || (fd == 2 && s.err); });
        EXPECT_EQ(Tavro::CLI::stdinIsTerminal(), s.in);
        EXPECT_EQ(Tavro::CLI::stdoutIsTerminal(), s.out);
        EXPECT_EQ(Tavro::CLI::stderrIsTerminal(), s.err);
        EXPECT_EQ(Tavro::CLI::isInteractive(), mask != 0);
    }
}

TEST(Terminal, InteractiveTestStopsAtTheFirstTerminal)
{
    std::vector<int> asked;
    Tavro::CLI::ScopedTerminalTest terminals([&asked](int fd) {
        asked.push_back(fd);
        return fd == 1;
    });
    EXPECT_TRUE(Tavro::CLI::isInteractive());
    // A 2 in the list would mean isInteractive went on to stderr after stdout had already answered
    // yes.
    EXPECT_EQ(asked, (std::vector<int>{0, 1}));
}

// The real isatty, in a child process whose standard streams are redirected.
class TerminalRedirect : public ::testing::Test {
protected:
    // Threadsafe style starts the death-test child as a fresh run of the test binary instead of a
    // plain fork of this process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TerminalRedirect, AllStreamsRedirectedIsNotInteractive)
{
    // stdout goes to a pipe, not /dev/null, so a non-terminal of another kind is covered too;
    // status 9 marks a failed setup, so it is never read as a verdict.
    EXPECT_EXIT(
        {
            int null = ::open("/dev/null", O_RDWR);
            int fds[2];
            if (null < 0 || ::pipe(fds) != 0) {
                std::_Exit(9);
            }
            ::dup2(null, 0);
            ::dup2(fds[1], 1);
            ::dup2(null, 2);
            std::_Exit(Tavro::CLI::isInteractive() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TerminalRedirect, OnlyStandardErrorAtATerminalIsInteractive)
{
    // The pseudo terminal gives the child a real terminal device for stderr; a host without one
    // skips the test instead of failing it.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname(master) == nullptr) {
        GTEST_SKIP() << "no pseudo terminal on this machine";
    }
    // Opening the slave once here shows it is usable before the death test, where a failure would
    // show only as status 9.
    const int probe = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (probe < 0) {
        ::close(master);
        GTEST_SKIP() << "pseudo terminal cannot be opened";
    }
    ::close(probe);
    // The path is copied into a string for the child statement, because ptsname returns a static
    // buffer that a later call may overwrite.
    const std::string terminalPath = ::ptsname(master);
    EXPECT_EXIT(
        {
            int null = ::open("/dev/null", O_RDWR);
            int terminal = ::open(terminalPath.c_str(), O_RDWR | O_NOCTTY);
            if (null < 0 || terminal < 0) {
                std::_Exit(9);
            }
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(terminal, 2);
            const bool ok = Tavro::CLI::isInteractive() && Tavro::CLI::stderrIsTerminal() &&
                            !Tavro::CLI::stdinIsTerminal() && !Tavro::CLI::stdoutIsTerminal();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::close(master);
}
