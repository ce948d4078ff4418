/*
 * Runs the built program binary through a shell with arguments that end it early. The tests check
 * its exit status and standard output: the version banner for --version, and status 255 for a
 * syntax error.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "cli/support/CliTestSupport.h"

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;
};

// The real program, with arguments that end it before any request is made. It reads its settings
// file at start: HOME is a temporary folder, never the user's.
ProgramRun runProgram(const std::string& arguments)
{
    const ::Linkgauge::CliTest::TemporaryDirectory home;
    // The single quotes keep the temporary path in one shell word. Stderr is sent to /dev/null, so
    // only stdout is captured.
    const std::string command = "HOME='" + home.path().string() + "' " + std::string(LINKGAUGE_BINARY_DIR) +
                                "/linkgauge " + arguments + " 2>/dev/null";
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen failed";
        return run;
    }
    std::array<char, 256> chunk{};
    // fgets returns at most 255 characters per call, so a longer line arrives in pieces that join
    // back unchanged.
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
        run.out += chunk.data();
    }
    const int status = ::pclose(pipe);
    // A run ended by a signal reports -1, a status that no test expects.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(Program, VersionPrintsTheBannerAndSucceeds)
{
    const ProgramRun run = runProgram("--version");
    EXPECT_EQ(run.status, 0);
    // rfind with position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(run.out.rfind("Linkgauge by Tavro 1.2.0.84 (ea6b6773cf) ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n\nThe official command line client for testing the speed and performance\n"
                           "of your internet connection.\n"),
              std::string::npos)
        << run.out;
}

TEST(Program, CommandLineSyntaxErrorEndsWith255)
{
    EXPECT_EQ(runProgram("--no-such-option").status, 255);
}

}  // namespace
