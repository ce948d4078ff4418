#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/process/ProcessEnd.h"

namespace Tavro::CLI {

// The one way the program writes to the console: every outputter, the CLI logger and the
// program's own lines go through these, so the console form of a log line exists once.

// The exit status when the output cannot be written: that of a failed run.
using Tavro::kOutputFailedStatus;

// Writes the whole text to the stream and flushes it at once (lines must appear while a test
// runs, not when a buffer fills). When standard output takes the text only in part or not at all
// (a full disk, a broken pipe), the result is lost: the calling thread ends the process with
// endProcessForLostOutput. Failures on standard error are
// ignored, as nothing is left to report them on.
void writeConsole(std::FILE* stream, std::string_view text);
// The same on standard output: the chosen format's output.
void writeOutput(std::string_view text);

// Log lines carry texts from servers and the configuration; their line breaks and tabs stay (the
// program's own lines use them), every other control character is replaced.
inline constexpr std::string_view kLogLineControls = "\t\n";

// The width of the terminal standard output is on, asked anew at each call (the user may resize
// it at any time); 0 when standard output is not a terminal or does not tell.
std::size_t outputColumns();

// A log line in the console form "[time] [level] message" on the level's stream (info, warning
// and error on standard error, other levels on standard output).
void writeLogLine(const std::string& time, int level, std::string_view message);

}  // namespace Tavro::CLI
