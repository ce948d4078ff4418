#include "cli/runner/Program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "cli/options/Options.h"
#include "cli/output/CLILogger.h"
#include "cli/output/ConsoleOutput.h"
#include "cli/runner/CLIAppEventHandler.h"
#include "cli/runner/Runner.h"
#include "cli/service/ConfigurationRequest.h"
#include "platform/log/Logger.h"
#include "platform/process/ProcessEnd.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/PosixSystemClock.h"
#include "stages/legacy/LegacyHttpTask.h"

namespace Tavro::CLI {

void exitHandler() {}

bool openMissingStandardStreams(const char* nullDevice)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower descriptors are open by now, so the lowest free number is this one.
        const int opened = ::open(nullDevice, fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            return false;
        }
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    return true;
}

void openMissingStandardStreamsOrEnd(const char* nullDevice)
{
    if (!openMissingStandardStreams(nullDevice)) {
        endProcessBeforeStreams(kOutputFailedStatus);
    }
}

namespace {

// Priority 101 runs before every static initialiser of default priority, in whatever order the
// linker placed the files: the settings store reads its file before main, and nothing may take a
// standard stream's number before this has run. Without /dev/null the program cannot keep its
// output off its sockets, so it ends at once, with nothing written: standard error may be the
// closed one, and the iostreams may not be constructed yet.
__attribute__((constructor(101))) void openMissingStandardStreamsAtStart()
{
    openMissingStandardStreamsOrEnd();
}

}  // namespace

}  // namespace Tavro::CLI

namespace Tavro::Linkgauge {

int runProgram(int argc, char** argv, const std::string& defaultConfigLocation, const std::string& webHost)
{
    std::atexit(CLI::exitHandler);
    std::set_terminate(CLI::exitHandler);

    auto threadFactory = std::make_shared<Posix::ThreadFactory>();
    auto clock = std::make_shared<Posix::SystemClock>();
    setGlobalLogger(CLI::installCliLogger(clock, threadFactory));

    Options& options = globalOptions();
    options.registerOptions();
    options.parseArguments(argc, argv, optionCallback);

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);

    if (!Http::installLegacySampleTable()) {
        if (CLI::cliLogger()) {
            TAVRO_CLI_LOG(LogLevel::Error, "Memory allocation failed.");
        }
        return 1;
    }

    auto appEventHandler = std::make_shared<CLI::CLIAppEventHandler>(options);
    const std::string location = configurationLocation(options, defaultConfigLocation);
    {
        Runner runner(location, options, appEventHandler, "human-readable", webHost);
        runner.run();
    }
    return 0;
}

}  // namespace Tavro::Linkgauge
