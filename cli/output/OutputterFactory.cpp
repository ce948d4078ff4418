#include "cli/output/OutputterFactory.h"

#include <cstdio>
#include <cstdlib>

#include "cli/options/Options.h"
#include "cli/output/CLILogger.h"
#include "cli/output/HumanReadableOutputter.h"
#include "platform/host/Terminal.h"
#include "platform/log/Logger.h"

namespace Tavro::Linkgauge {

namespace {

[[noreturn]] void endWithStatus(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

bool isPendingFormat(const std::string& name)
{
    return name == "legacy" || name == "csv" || name == "tsv" || name == "json" || name == "jsonl" ||
           name == "json-pretty";
}

}  // namespace

std::shared_ptr<IEventListener> makeOutputter(const Options* options, const std::string& defaultFormat,
                                              const ConfigurationRecord* configuration)
{
    const std::string name = options->outputFormat(defaultFormat);
    // -1: "--progress" not given, 0: no, 1: yes.
    std::int32_t progress = options->progress();

    std::shared_ptr<IEventListener> outputter;
    if (name == "humanreadable" || name == "human-readable") {
        if (progress < 0) {
            progress = CLI::stdoutIsTerminal() ? 1 : 0;
        }
        outputter = std::make_shared<HumanReadableOutputter>(configuration, options, progress != 0);
    } else if (isPendingFormat(name)) {
        // The legacy (one line per figure), CSV/TSV and JSON outputters are made here once they
        // exist; until then their names are known but refused, so nothing prints half a format.
        TAVRO_CLI_LOG(LogLevel::Error, "Output format not available in this build: %s", name.c_str());
        endWithStatus(kUnknownFormatStatus);
    } else {
        TAVRO_CLI_LOG(LogLevel::Error, "Invalid output format specified: %s", name.c_str());
        TAVRO_CLI_LOG(LogLevel::Error,
                      "Valid output formats: legacy, human-readable, csv, tsv, json, jsonl, json-pretty.");
        endWithStatus(kUnknownFormatStatus);
    }
    setCurrentOutputter(outputter);
    return currentOutputter();
}

}  // namespace Tavro::Linkgauge
