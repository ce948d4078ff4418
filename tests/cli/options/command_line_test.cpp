/*
 * Checks the exit status, stdout and stderr of the command line for a table of argument lists. The
 * test binary starts itself again with a marker variable set. In that child, a static initializer
 * sees the variable and repeats the program's logger and option setup, parses the arguments and
 * calls the getters the program uses after parsing. It then prints one speed line and four log
 * probes and exits before gtest runs. The parent spawns the child with stdout and stderr sent to
 * files in a temporary folder, waits for it, and compares both files and the status with the
 * expected row.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options/Options.h"
#include "cli/output/CLILogger.h"
#include "cli/output/Units.h"
#include "cli/support/CliTestSupport.h"
#include "platform/host/Identity.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/FakeSystemClock.h"

// Declared here so the parent can copy its whole environment into the child's.
extern char** environ;

namespace {

// The test program plays the linkgauge command line when started with this variable set: it
// brings up the logger and options as the program does, parses its own arguments, asks what the
// program asks after parsing, shows the outcome and exits before any test runs.
constexpr const char* kChildVariable = "LINKGAUGE_COMMAND_LINE_CHILD";

// Allocated with new and never deleted, so the strings that argv points into stay valid while
// static objects are destroyed during std::exit.
std::vector<std::string>& childArguments()
{
    static auto& arguments = *new std::vector<std::string>();
    return arguments;
}

int runAsCommandLine()
{
    // Runs in a static initializer before main, so main's argc and argv are not available.
    // /proc/self/cmdline gives the same arguments separated by NUL bytes.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string>& arguments = childArguments();
    std::istringstream words(text);
    // Splitting on '\0' yields one word per argument. The final NUL ends the last word and adds no
    // empty one.
    for (std::string word; std::getline(words, word, '\0');) {
        arguments.push_back(word);
    }
    // Kept alive past exit for the same reason as the strings. argv[0] is the name set by the
    // spawning parent, so parser messages begin with it.
    static auto& argv = *new std::vector<char*>();
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    // A clock at the epoch, in UTC, so every console line has the same time.
    auto logger = Tavro::CLI::installCliLogger(std::make_shared<Tavro::Testing::FakeSystemClock>(),
                                               std::make_shared<Tavro::Posix::ThreadFactory>());
    // The logger is made global before parsing so that warnings and errors raised while options
    // are handled reach the console, and thus the err file.
    Tavro::setGlobalLogger(logger);
    Tavro::Linkgauge::Options& options = Tavro::Linkgauge::globalOptions();
    options.registerOptions();
    // Rows whose stdout lacks the speed line, such as help, version and parser errors, show that
    // the process ended before reaching it.
    options.parseArguments(static_cast<int>(arguments.size()), argv.data(), Tavro::Linkgauge::optionCallback);

    // These are called for the checks they make. The table expects status 3 when both a bind
    // interface and a bind address are given, and status 2 for server id 0.
    options.bindSpec();
    options.serverSelectionCriteria();
    // 12,500,000 bytes per second is 100,000,000 bits per second, which is 100.00 at the default
    // Mbps unit and precision 2. The unit and precision options change only this line.
    std::printf("12500000 B/s: %s\n", Tavro::CLI::formatSpeed(12'500'000, options.speedUnit()).c_str());
    // One probe per level shows which levels the chosen verbosity lets through. With no -v, only
    // the error probe appears.
    TAVRO_LOG(Tavro::LogLevel::Debug, "probe debug");
    TAVRO_LOG(Tavro::LogLevel::Info, "probe info");
    TAVRO_LOG(Tavro::LogLevel::Warning, "probe warning");
    TAVRO_LOG(Tavro::LogLevel::Error, "probe error");
    return 0;
}

// Evaluated during static initialization, so a child never reaches gtest. The child exits with
// status 0 unless option handling ends it earlier with its own status.
[[maybe_unused]] const bool g_ranAsCommandLine = [] {
    if (std::getenv(kChildVariable) != nullptr) {
        std::fflush(stdout);
        std::exit(runAsCommandLine());
    }
    return false;
}();

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs "linkgauge <arguments>" in a child and collects its exit status and both streams.
Outcome runCommandLine(const std::vector<std::string>& arguments)
{
    // The child's stdout and stderr go to files in this folder. They are read back only after the
    // child has exited.
    const ::Linkgauge::CliTest::TemporaryDirectory temporary;
    const std::filesystem::path& directory = temporary.path();

    // argv[0] is set to the program's own name, so messages read as they would from the real
    // program.
    std::vector<std::string> texts{"linkgauge"};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // The marker variable comes first, and the parent's full environment follows it.
    std::vector<std::string> environment{std::string(kChildVariable) + "=1"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin from /dev/null keeps the child from reading the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Files are used instead of pipes because the parent reads only after waitpid. A child writing
    // more than a pipe can hold would block, and the wait would never end.
    posix_spawn_file_actions_addopen(&actions, 1, (directory / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (directory / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t child = 0;
    // /proc/self/exe starts this same test binary again, and the marker variable sends it down the
    // command-line path.
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn failed: " << spawned;
    } else {
        int status = 0;
        ::waitpid(child, &status, 0);
        // A death by signal becomes 1000 plus the signal number. That lies outside 0 to 255, so it
        // cannot match any expected exit status.
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        outcome.out = ::Linkgauge::CliTest::readFile(directory / "out");
        outcome.err = ::Linkgauge::CliTest::readFile(directory / "err");
    }
    return outcome;
}

const std::string kIntro =
    "Linkgauge by Tavro is the official command line client for testing the speed and performance of your "
    "internet connection.\n"
    "\n"
    "Version: linkgauge 1.2.0.84\n"
    "\n"
    "Usage: linkgauge [<options>]\n";

const std::string kOptionList =
    "  -h, --help                        Print usage information\n"
    "  -V, --version                     Print version number\n"
    "  -L, --servers                     List nearest servers\n"
    "  -s, --server-id=#                 Specify a server from the server list using its id\n"
    "  -I, --interface=ARG               Attempt to bind to the specified interface when connecting to "
    "servers\n"
    "  -i, --ip=ARG                      Attempt to bind to the specified IP address when connecting to "
    "servers\n"
    "  -o, --host=ARG                    Specify a server, from the server list, using its host's fully "
    "qualified "
    "domain name\n"
    "  -p, --progress=yes|no             Enable or disable progress bar (Note: only available for "
    "'human-readable'\n"
    "                                    or 'json' and defaults to yes when interactive)\n"
    "  -P, --precision=#                 Number of decimals to use (0-8, default=2)\n"
    "  -f, --format=ARG                  Output format (see below for valid formats)\n"
    "      --progress-update-interval=#  Progress update interval (100-1000 milliseconds)\n"
    "  -u, --unit[=ARG]                  Output unit for displaying speeds (Note: this is only applicable\n"
    "                                    for \xE2\x80\x98human-readable\xE2\x80\x99 output format and the "
    "default "
    "unit is Mbps)\n"
    "  -a                                Shortcut for [-u auto-decimal-bits]\n"
    "  -A                                Shortcut for [-u auto-decimal-bytes]\n"
    "  -b                                Shortcut for [-u auto-binary-bits]\n"
    "  -B                                Shortcut for [-u auto-binary-bytes]\n"
    "      --selection-details           Show server selection details\n"
    "      --ca-certificate=ARG          CA Certificate bundle path\n"
    "  -v                                Logging verbosity. Specify multiple times for higher verbosity\n"
    "      --output-header               Show output header for CSV and TSV formats\n";

const std::string kTrailer =
    "\n"
    " Valid output formats: human-readable (default), csv, tsv, json, jsonl, json-pretty\n"
    "\n"
    " Machine readable formats (csv, tsv, json, jsonl, json-pretty) use bytes as the unit of measure with "
    "max "
    "precision\n"
    "\n"
    " Valid units for [-u] flag: \n"
    "   Decimal prefix, bits per second:  bps, kbps, Mbps, Gbps\n"
    "   Decimal prefix, bytes per second: B/s, kB/s, MB/s, GB/s\n"
    "   Binary prefix, bits per second:   kibps, Mibps, Gibps\n"
    "   Binary prefix, bytes per second:  kiB/s, MiB/s, GiB/s\n"
    "   Auto-scaled prefix: auto-binary-bits, auto-binary-bytes, auto-decimal-bits, auto-decimal-bytes\n"
    "\n";

// kUsage puts the option list between the intro and the trailer. kShortUsage leaves the list out,
// as the unit and bind errors print it.
const std::string kUsage = kIntro + kOptionList + kTrailer;
const std::string kShortUsage = kIntro + kTrailer;

// Builds one console line in the CLI logger's form: the fixed epoch timestamp, the level in
// brackets, then the message.
std::string consoleLine(const std::string& level, const std::string& message)
{
    return "[1970-01-01 00:00:00.000] [" + level + "] " + message + "\n";
}

// The probe lines the child logs. Which of them appear depends on the verbosity in effect.
const std::string kErrorProbe = consoleLine("error", "probe error");
const std::string kWarningProbe = consoleLine("warning", "probe warning");
const std::string kInfoProbe = consoleLine("info", "probe info");
// The speed line at the default unit and precision.
const std::string kMbps = "12500000 B/s: 100.00 Mbps\n";
const std::string kDeprecated = "Use of this flag is deprecated. Please see the '-v' flag.\n";

// One row: the arguments after the program name, the expected exit status, and the exact text of
// each stream.
struct CommandLineCase {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
};

// Each case is a test of its own: every case starts a child program, and a loaded machine must
// not push the whole table past one test's time limit.
std::vector<CommandLineCase> commandLineCases()
{
    // In each row, stdout tells how far the child got, and the probes on stderr show the
    // verbosity. For example, --tracelevel 1 lets the info probe through just as -vvv does, while
    // status 117 rows print the short usage and nothing on stderr.
    return {
        // Parser errors: its message, the usage with the option list, 255.
        {{"--bogus"}, 255, kUsage, "linkgauge: Unrecognized option: --bogus\n"},
        {{"-x"}, 255, kUsage, "linkgauge: Unrecognized option: -x\n"},
        {{"--precision"}, 255, kUsage, "linkgauge: Missing argument for option: --precision\n"},
        {{"--server", "3"}, 255, kUsage, "linkgauge: Ambiguous option: --server\n"},
        {{"--progress=maybe"}, 255, kUsage, "linkgauge: Invalid argument for option: --progress=maybe\n"},
        // A second server choice.
        {{"-s", "1", "-s", "2"},
         1,
         kUsage,
         consoleLine("error", "Only one server selection can be specified\n")},
        {{"--server-id", "1", "--host", "h.example"},
         1,
         kUsage,
         consoleLine("error", "Only one server selection can be specified\n")},
        // A server id that is not a number is no choice, so a host may follow.
        {{"--server-id=abc", "--host", "h.example"}, 0, kMbps, kErrorProbe},
        // A server id of 0 is refused when the choice is asked for.
        {{"-s", "0"},
         2,
         "",
         consoleLine("error", "Configuration - Specified invalid server ID number (InvalidServerId)")},
        {{"--interface", "eth0", "--ip", "10.0.0.1"},
         3,
         kShortUsage,
         consoleLine("error", "Bind to address and bind to interface options are mutually exclusive.")},
        // Units.
        {{"-u", "furlongs"}, 117, kShortUsage, ""},
        {{"-u"}, 117, kShortUsage, ""},
        {{"--unit=mbps"}, 117, kShortUsage, ""},
        {{"-u", "kB/s", "-P", "0"}, 0, "12500000 B/s: 12500 kB/s\n", kErrorProbe},
        {{"-A"}, 0, "12500000 B/s: 12.50 MB/s\n", kErrorProbe},
        {{"-bP3"}, 0, "12500000 B/s: 95.367 Mibps\n", kErrorProbe},
        // Precision out of range: noted as a warning, which only -v shows.
        {{"-P", "9"}, 0, kMbps, kErrorProbe},
        {{"-v", "--precision=-1"},
         0,
         kMbps,
         consoleLine("warning", "Invalid precision [-1] specified, using 2.") + kWarningProbe + kErrorProbe},
        // Verbosity and the deprecated trace level.
        {{}, 0, kMbps, kErrorProbe},
        {{"-v"}, 0, kMbps, kWarningProbe + kErrorProbe},
        {{"-vvv"}, 0, kMbps, kInfoProbe + kWarningProbe + kErrorProbe},
        {{"--tracelevel", "7"},
         2,
         kUsage,
         kDeprecated + consoleLine("error", "Specified invalid trace level number 7")},
        {{"--tracelevel", "1"},
         0,
         kMbps,
         kDeprecated + consoleLine("info", "Trace level set to 1") + kInfoProbe + kWarningProbe +
             kErrorProbe},
        // A level that is not a number is 2, which keeps information out, its own note included.
        {{"--tracelevel=x"}, 0, kMbps, kDeprecated + kWarningProbe + kErrorProbe},
        {{"-v", "--tracelevel", "0"},
         0,
         kMbps,
         kDeprecated + "Found use of -v flag - ignoring trace level.\n" + kWarningProbe + kErrorProbe},
        // Help and version end at once with 0.
        {{"--help", "--bogus"}, 0, kUsage, ""},
        {{"-h"}, 0, kUsage, ""},
        {{"-V", "--bogus"},
         0,
         "Linkgauge by Tavro 1.2.0.84 (ea6b6773cf) " + Tavro::CLI::platformText() +
             "\n\nThe official command line client for testing the speed and performance\n"
             "of your internet connection.\n",
         ""},
    };
}

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, EndsWithTheDocumentedStatusAndMessages)
{
    const CommandLineCase& c = GetParam();
    std::string line = "linkgauge";
    for (const auto& argument : c.arguments) {
        line += " " + argument;
    }
    // Adds the full command to every failure message, because parameterized rows are otherwise
    // known only by their index.
    SCOPED_TRACE(line);
    const Outcome outcome = runCommandLine(c.arguments);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
}

// Rows become tests named by their position in the table, in table order.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(commandLineCases()));

}  // namespace
