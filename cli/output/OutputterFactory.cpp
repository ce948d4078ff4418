/*
 * Picks the console outputter for the run from the output-format option, with defaultFormat as the
 * fallback, and applies the progress setting. Each recognized name maps to one outputter type. An
 * unknown name is reported through the CLI log and ends the process. The chosen outputter is
 * registered with setCurrentOutputter, and the function returns what currentOutputter then yields.
 */
#include "cli/output/OutputterFactory.h"

#include "cli/options/Options.h"
#include "cli/output/CLILogger.h"
#include "cli/output/CSVTSVOutputter.h"
#include "cli/output/HumanReadableOutputter.h"
#include "cli/output/JSONOutputter.h"
#include "cli/output/NanoOutputter.h"
#include "platform/host/Terminal.h"
#include "platform/log/Logger.h"
#include "platform/process/ProcessEnd.h"

namespace Tavro::Linkgauge {

std::shared_ptr<IEventListener> makeOutputter(const Options* options, const std::string& defaultFormat,
                                              const ConfigurationRecord* configuration)
{
    const std::string name = options->outputFormat(defaultFormat);
    // -1: "--progress" not given, 0: no, 1: yes.
    std::int32_t progress = options->progress();

    std::shared_ptr<IEventListener> outputter;
    if (name == "humanreadable" || name == "human-readable") {
        if (progress < 0) {
            // When progress was not given, human-readable output shows progress only if standard
            // output is a terminal.
            progress = CLI::stdoutIsTerminal() ? 1 : 0;
        }
        outputter = std::make_shared<HumanReadableOutputter>(configuration, options, progress != 0);
    } else if (name == "legacy") {
        auto legacy = std::make_shared<NanoOutputter>(configuration, options);
        // Legacy output shows progress only when it was explicitly enabled; an unset value counts
        // as off.
        legacy->setShowProgress(progress > 0);
        // Only the count is passed here. The interval between lines is derived once
        // setTestDuration gets the test length.
        legacy->setMaxTransferUpdates(options->maxTransferUpdates());
        outputter = legacy;
    } else if (name == "csv" || name == "tsv") {
        outputter = std::make_shared<CSVTSVOutputter>(configuration, options, name == "tsv");
    } else if (name == "json" || name == "jsonl" || name == "json-pretty") {
        JsonOutputMode mode = JsonOutputMode::Pretty;
        if (name == "json") {
            // Plain json becomes Lines only with progress enabled; json-pretty keeps the Pretty
            // default.
            mode = progress > 0 ? JsonOutputMode::Lines : JsonOutputMode::Document;
        } else if (name == "jsonl") {
            mode = JsonOutputMode::Lines;
        }
        outputter = std::make_shared<JSONOutputter>(configuration, options, mode);
    } else {
        TAVRO_CLI_LOG(LogLevel::Error, "Invalid output format specified: %s", name.c_str());
        TAVRO_CLI_LOG(LogLevel::Error,
                      "Valid output formats: legacy, human-readable, csv, tsv, json, jsonl, json-pretty.");
        // Ends the process with kUnknownFormatStatus after listing the valid names.
        endProcess(kUnknownFormatStatus);
    }
    setCurrentOutputter(outputter);
    // Returns the registered current outputter rather than the local pointer.
    return currentOutputter();
}

}  // namespace Tavro::Linkgauge
