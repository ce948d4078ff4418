#pragma once

#include <memory>
#include <string>

#include "cli/output/IEventListener.h"

namespace Tavro::Linkgauge {

class Options;
struct ConfigurationRecord;

// Exit status for an output format the program does not know.
inline constexpr int kUnknownFormatStatus = 1;

// How the JSON outputter writes: one indented document, one compact document, or one record per
// line as the run goes.
enum class JsonOutputMode : int {
    Pretty = 0,
    Document = 1,
    Lines = 2,
};

// The outputter of the "--format" name (else `defaultFormat`), made the current outputter and
// returned. "human-readable" (or "humanreadable"), "legacy", "csv", "tsv", "json", "jsonl" and
// "json-pretty" are compared exactly. Any other name logs the valid names and ends the process with
// status 1, installing nothing. Options and settings record outlive the outputter.
std::shared_ptr<IEventListener> makeOutputter(const Options* options, const std::string& defaultFormat,
                                              const ConfigurationRecord* configuration);

}  // namespace Tavro::Linkgauge
