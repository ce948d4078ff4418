#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/output/CLILogger.h"
#include "cli/output/IEventListener.h"
#include "cli/support/CliTestSupport.h"
#include "cli/support/ParsedOptions.h"
#include "config/Server.h"
#include "config/StageType.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stats/AggregatedMeasurement.h"
#include "stats/Reading.h"
#include "support/FakeSystemClock.h"

// Fixtures of the outputter tests: the console, readings as the engine reports them, and the
// tools people pipe the machine formats into.
namespace Linkgauge::CliTest {

// 2024-03-01 12:34:56.789 UTC; the fake clock's local time is UTC.
constexpr std::int64_t kWallMicros = 1'709'296'496'789'000;
constexpr const char* kLogTime = "[2024-03-01 12:34:56.789]";
constexpr const char* kIsoTime = "2024-03-01T12:34:56Z";

struct Console {
    std::string out;
    std::string err;
};

template <typename Action>
Console capture(Action action)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    action();
    Console console;
    console.err = ::testing::internal::GetCapturedStderr();
    console.out = ::testing::internal::GetCapturedStdout();
    return console;
}

// The process's CLI logger (also the engine logger) on a fake clock, options parsed from the
// test's arguments, and the outputter under test made current, as a run has them.
class OutputterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_clock->setWallClockMicros(kWallMicros);
        m_clock->setMonotonicMicros(1'000'000);
        m_logger = Tavro::CLI::installCliLogger(m_clock, std::make_shared<Tavro::Posix::ThreadFactory>());
        m_previousLogger = Tavro::globalLogger();
        Tavro::setGlobalLogger(m_logger);
    }

    void TearDown() override
    {
        Tavro::Linkgauge::setCurrentOutputter(nullptr);
        Tavro::setGlobalLogger(m_previousLogger);
    }

    // Parses the arguments (which also sets the CLI logger's level from "-v"); the flavour "tavro"
    // registers the internal options too.
    Tavro::Linkgauge::Options* parse(std::vector<std::string> arguments, const char* flavour = "linkgauge")
    {
        m_options = std::make_unique<ParsedOptions>(flavour, std::move(arguments));
        return m_options->get();
    }

    // Moves only the monotonic clock, which paces progress output; time stamps stay put.
    void pace(std::int64_t micros) { m_clock->setMonotonicMicros(m_clock->monotonicMicros() + micros); }

    std::shared_ptr<Tavro::Testing::FakeSystemClock> m_clock =
        std::make_shared<Tavro::Testing::FakeSystemClock>();
    std::shared_ptr<Tavro::CLI::CLILogger> m_logger;
    std::shared_ptr<Tavro::ILogger> m_previousLogger;
    std::unique_ptr<ParsedOptions> m_options;
};

inline Tavro::EngineStats::LoadedLatency::AggregatedMeasurement latencyStats(double iqm, double jitter,
                                                                             double low, double high)
{
    Tavro::EngineStats::LoadedLatency::AggregatedMeasurement stats;
    stats.valid = true;
    stats.iqm = iqm;
    stats.jitter = jitter;
    stats.min = low;
    stats.max = high;
    return stats;
}

// The text's lines, without their line ends.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

// A finished idle-latency stage.
inline Tavro::Reading latencyReading(std::int64_t latencyMicros, std::int64_t jitterMicros,
                                     const Tavro::EngineStats::LoadedLatency::AggregatedMeasurement& stats)
{
    Tavro::Reading reading;
    reading.m_stageType = static_cast<std::int32_t>(Tavro::StageType::Latency);
    reading.m_progress = 1.0;
    reading.m_latencyMicros = latencyMicros;
    reading.m_jitterMicros = jitterMicros;
    reading.m_latency = stats;
    return reading;
}

inline Tavro::Reading transferReading(Tavro::StageType type, double progress, std::int64_t bytes,
                                      std::int64_t speed, std::int64_t elapsedMicros)
{
    Tavro::Reading reading;
    reading.m_stageType = static_cast<std::int32_t>(type);
    reading.m_progress = progress;
    reading.m_bytes = bytes;
    reading.m_speed = speed;
    reading.m_elapsedMicros = elapsedMicros;
    return reading;
}

inline Tavro::Server server(std::int32_t id, const std::string& sponsor, const std::string& name,
                            const std::string& country = "Testland")
{
    Tavro::Server record(id, "", "127.0.0.1", 8080);
    record.sponsor = sponsor;
    record.name = name;
    record.country = country;
    return record;
}

struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs a shell command with the text on its standard input and returns its exit status and
// standard output.
inline ToolRun runTool(const std::string& command, const std::string& input)
{
    TemporaryDirectory directory;
    const auto inputPath = directory.path() / "input";
    writeFile(inputPath, input);
    ToolRun run;
    FILE* pipe = ::popen((command + " < '" + inputPath.string() + "'").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> chunk{};
    std::size_t count = 0;
    while ((count = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        run.out.append(chunk.data(), count);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace Linkgauge::CliTest
