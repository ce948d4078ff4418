#include "cli/runner/Program.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "cli/options/Options.h"
#include "cli/output/CLILogger.h"
#include "cli/runner/CLIAppEventHandler.h"
#include "cli/runner/Runner.h"
#include "cli/service/ConfigurationRequest.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/PosixSystemClock.h"
#include "stages/legacy/LegacyHttpTask.h"

namespace Tavro::CLI {

void exitHandler() {}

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
