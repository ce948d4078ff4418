/*
 * Every console write goes through writeConsole, which writes, flushes, and ends the process when
 * standard output lost any of the text; writeOutput and writeLogLine are forms built on it.
 * outputColumns asks the terminal for its width.
 */
#include "cli/output/ConsoleOutput.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/output/CLILogger.h"
#include "cli/output/ControlCharacters.h"
#include "platform/log/Logger.h"
#include "platform/process/ProcessEnd.h"

namespace Tavro::CLI {

void writeConsole(std::FILE* stream, std::string_view text)
{
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    // errno is taken right after a short write, before fflush can change it; fflush's errno counts
    // only when the write reported none.
    int error = written < text.size() ? errno : 0;
    if (std::fflush(stream) != 0 && error == 0) {
        error = errno;
    }
    // ferror also catches an error flagged by an earlier write. Standard error's failures fall
    // through silently.
    if (stream == stdout && (written < text.size() || error != 0 || std::ferror(stdout))) {
        endProcessForLostOutput(error);
    }
}

void writeOutput(std::string_view text)
{
    writeConsole(stdout, text);
}

std::size_t outputColumns()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        // The call fails when standard output is not a terminal.
        return 0;
    }
    return size.ws_col;
}

void writeLogLine(const std::string& time, int level, std::string_view message)
{
    // Appended piece by piece: a chain of operator+ makes GCC 12 at -O3 warn falsely about
    // overlapping copies.
    const std::string name = logLevelName(level);
    std::string line;
    line.reserve(time.size() + name.size() + message.size() + 6);
    line.append("[").append(time).append("] [").append(name).append("] ");
    line.append(replaceControlCharacters(message, kLogLineControls)).push_back('\n');
    writeConsole(CLILogger::streamForLevel(level), line);
}

}  // namespace Tavro::CLI
