#include "cli/output/ConsoleOutput.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cli/output/CLILogger.h"
#include "cli/output/ControlCharacters.h"
#include "platform/errors/Error.h"
#include "platform/log/Logger.h"

namespace Tavro::CLI {

namespace {

// `error` is the errno of the failed call, 0 when only the stream's error flag tells of a loss.
[[noreturn]] void outputFailed(int error)
{
    // Output may fail on several threads at once (or again while exit runs): one line is enough,
    // and exit may run only once. A later caller waits for the line, then ends at once.
    enum : int { kNone, kReporting, kReported };
    static std::atomic<int> state{kNone};
    int expected = kNone;
    if (!state.compare_exchange_strong(expected, kReporting)) {
        while (state.load() != kReported) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::_Exit(kOutputFailedStatus);
    }
    std::string line = "Error: cannot write to standard output";
    if (error != 0) {
        line.append(": ").append(systemErrorText(error));
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    state.store(kReported);
    std::exit(kOutputFailedStatus);
}

}  // namespace

void writeConsole(std::FILE* stream, std::string_view text)
{
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    int error = written < text.size() ? errno : 0;
    if (std::fflush(stream) != 0 && error == 0) {
        error = errno;
    }
    if (stream == stdout && (written < text.size() || error != 0 || std::ferror(stdout))) {
        outputFailed(error);
    }
}

void writeOutput(std::string_view text)
{
    writeConsole(stdout, text);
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

void checkStandardOutput()
{
    const int error = std::fflush(stdout) != 0 ? errno : 0;
    if (error != 0 || std::ferror(stdout)) {
        outputFailed(error);
    }
}

void exitAfterOutput(int status)
{
    if (status == 0) {
        checkStandardOutput();
    }
    std::fflush(stderr);
    std::exit(status);
}

}  // namespace Tavro::CLI
