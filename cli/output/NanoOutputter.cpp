/*
 * Writes the legacy plain-text report: each handler formats fixed "name: value" lines and sends
 * them to standard output through CLI::writeOutput. When progress display is off, transfer
 * progress goes to the info log instead. printProgress is shared by onProgress and
 * onStageCompleted. It paces lines with the clock and m_progressIntervalMicros, and measures byte
 * deltas against m_lastReading, which is reset after each completed stage and test.
 * setTestDuration turns the wanted number of updates into that interval, so it has effect only
 * after setMaxTransferUpdates has set a non-zero count. Handlers and setters other than onError
 * take the console lock before touching shared state or writing.
 */
#include "cli/output/NanoOutputter.h"

#include <cmath>
#include <utility>

#include "cli/options/Options.h"
#include "cli/output/CLILogger.h"
#include "cli/output/ConsoleOutput.h"
#include "cli/output/ControlCharacters.h"
#include "cli/service/ConfigurationRecord.h"
#include "config/Server.h"
#include "config/StageType.h"
#include "platform/log/LogFormat.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"
#include "platform/time/PosixSystemClock.h"
#include "result/StageResult.h"
#include "result/TestResult.h"

namespace Tavro::Linkgauge {

NanoOutputter::NanoOutputter(const ConfigurationRecord* config, const Options* options)
    : BaseEventListener(options), m_clock(std::make_shared<Posix::SystemClock>()), m_config(config)
{
    if (auto logger = CLI::cliLogger()) {
        // Sharing the CLI logger's lock means logger output and this outputter's lines are
        // serialized on one lock.
        m_consoleLock = logger->lock();
    } else {
        // Without a CLI logger, a private console-level lock is used.
        m_consoleLock = std::make_shared<Posix::Lock>(LockLevel::Console);
    }
}

NanoOutputter::~NanoOutputter() = default;

void NanoOutputter::setShowProgress(bool showProgress)
{
    // Setters lock because progress readings use these fields from engine threads.
    ScopedLock guard(m_consoleLock);
    m_showProgress = showProgress;
}

void NanoOutputter::setMaxTransferUpdates(int updates)
{
    ScopedLock guard(m_consoleLock);
    m_maxTransferUpdates = updates;
}

void NanoOutputter::setProgressIntervalMicros(std::int64_t micros)
{
    ScopedLock guard(m_consoleLock);
    m_progressIntervalMicros = micros;
}

void NanoOutputter::setClock(std::shared_ptr<ISystemClock> clock)
{
    ScopedLock guard(m_consoleLock);
    m_clock = std::move(clock);
}

void NanoOutputter::log(int level, const std::string& /*file*/, const std::string& /*function*/, int /*line*/,
                        const std::string& message)
{
    ScopedLock guard(m_consoleLock);
    // file, function and line are ignored; the line gets the clock's timestamp text.
    CLI::writeLogLine(m_clock->timestampText(true), level, message);
}

void NanoOutputter::setTestDuration(std::uint16_t seconds)
{
    ScopedLock guard(m_consoleLock);
    if (m_maxTransferUpdates != 0) {
        // With zero updates wanted, the interval stays as it was set. Otherwise 10 seconds and 20
        // updates give 500,000 µs between lines. The 64-bit cast comes before the multiplication
        // because 65,535 seconds times a million does not fit a 32-bit int.
        m_progressIntervalMicros = static_cast<std::int64_t>(seconds) * 1'000'000 / m_maxTransferUpdates;
    }
}

void NanoOutputter::onServerSelected(const Server& server, const PingDetails* /*pingDetails*/,
                                     const std::string& ispName)
{
    ScopedLock guard(m_consoleLock);
    // The ISP name goes through replaceControlCharacters, as does every server-supplied text
    // printed here.
    CLI::writeOutput(formatText("serverid: %d\n", server.id) +
                     "isp: " + CLI::replaceControlCharacters(ispName) + "\n");
}

void NanoOutputter::onSelectionStart(std::size_t candidateCount)
{
    if (!m_options->selectionDetails()) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    CLI::writeOutput(formatText("Finding best server from %zu options:\n", candidateCount));
}

void NanoOutputter::onSelectionHostEnd(const Server& server, std::int64_t latencyMicros)
{
    // An explicit choice reports latency 0: nothing was measured.
    if (!m_options->selectionDetails() || latencyMicros <= 0) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    // Latency is shown in milliseconds with two decimals, so 12,340 µs prints as 12.34 ms.
    CLI::writeOutput(formatText("selection result: %d; %s; %s: %.2f ms\n", server.id,
                                CLI::replaceControlCharacters(server.sponsor).c_str(),
                                CLI::replaceControlCharacters(server.name).c_str(),
                                static_cast<double>(latencyMicros) / 1000.0));
}

void NanoOutputter::onSelectionHostFail(const Server& server, const Error& /*error*/)
{
    if (!m_options->selectionDetails()) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    // The error itself is ignored; only the server and the word failed are printed.
    CLI::writeOutput(formatText("selection result: %d; %s; %s: selection failed\n", server.id,
                                CLI::replaceControlCharacters(server.sponsor).c_str(),
                                CLI::replaceControlCharacters(server.name).c_str()));
}

void NanoOutputter::printProgress(const std::string& label, const Reading& reading, bool final)
{
    // The floor keeps partial progress below the next whole number, so 0.997 shows as 99.
    const double percent = std::floor(100.0 * reading.m_progress);
    const std::int64_t now = m_clock->monotonicMicros();
    const bool unchanged = reading.m_bytes == m_lastReading.m_bytes;
    const bool tooSoon = m_lastPrintMicros > 0 && now - m_lastPrintMicros <= m_progressIntervalMicros;
    // A line is skipped when no bytes arrived since the last line or the interval has not passed,
    // unless final. With the default interval of 0, only a repeat call in the same microsecond
    // counts as too soon.
    if ((unchanged || tooSoon) && !final) {
        return;
    }
    // The delta spans everything since the last printed line, including readings the throttle
    // skipped.
    const double deltaBytes = static_cast<double>(reading.m_bytes - m_lastReading.m_bytes);
    const double speed = static_cast<double>(reading.m_speed);
    m_lastPrintMicros = now;

    if (m_options->deltaPerf()) {
        // Nothing guards a zero interval: the C library prints the quotient as it comes.
        const double deltaSeconds =
            static_cast<double>(reading.m_elapsedMicros - m_lastReading.m_elapsedMicros) / 1'000'000.0;
        const double rate = deltaBytes / deltaSeconds;
        if (m_showProgress) {
            // For example, 1,250,000 bytes over 0.10 s at a 12,000,000 bytes per second average
            // print "Download:45%:12000000:1250000:12500000:0.10".
            CLI::writeOutput(formatText("%s:%.0f%%:%.0f:%.0f:%.0f:%.2f\n", label.c_str(), percent, speed,
                                        deltaBytes, rate, deltaSeconds));
        } else {
            TAVRO_LOG(LogLevel::Info,
                      "%s test: Received %.0f bytes\t%.0f%% complete\t%.0f bytes/sec\t%.0f bytes/sec in the "
                      "last %.2fs",
                      label.c_str(), deltaBytes, percent, speed, rate, deltaSeconds);
        }
    } else if (m_showProgress) {
        // The fields are label, whole percent, average speed and bytes since the last line.
        CLI::writeOutput(formatText("%s:%.0f%%:%.0f:%.0f\n", label.c_str(), percent, speed, deltaBytes));
    } else {
        TAVRO_LOG(LogLevel::Info, "%s test: Received %.0f bytes\t%.0f%% complete\t%.0f bytes/sec avg",
                  label.c_str(), deltaBytes, percent, speed);
    }
    // Updated only when a line was written, so skipped readings never move the baseline.
    m_lastReading = reading;
}

void NanoOutputter::onProgress(const Reading& reading)
{
    ScopedLock guard(m_consoleLock);
    // Latency stages print nothing while they run; their figures come in onStageCompleted.
    switch (static_cast<StageType>(reading.m_stageType)) {
        case StageType::Download:
            printProgress("Download", reading, false);
            break;
        case StageType::Upload:
            printProgress("Upload", reading, false);
            break;
        default:
            break;
    }
}

void NanoOutputter::onStageCompleted(const Reading& reading)
{
    ScopedLock guard(m_consoleLock);
    switch (static_cast<StageType>(reading.m_stageType)) {
        case StageType::Latency: {
            // The jitter passes through single precision, as it always has.
            const float jitter = static_cast<float>(static_cast<double>(reading.m_jitterMicros) / 1000.0);
            // Latency is truncated to whole milliseconds, so 15,999 µs prints as 15; jitter keeps
            // two decimals.
            CLI::writeOutput(formatText("latency: %d\njitter: %.2f\n",
                                        static_cast<int>(reading.m_latencyMicros / 1000),
                                        static_cast<double>(jitter)));
            break;
        }
        case StageType::Download:
            // final forces one last progress line past the throttle before the kilobits-per-second
            // figure.
            printProgress("Download", reading, true);
            CLI::writeOutput(
                formatText("download: %lld\n", static_cast<long long>(Result::toKbps(reading.m_speed))));
            break;
        case StageType::Upload:
            printProgress("Upload", reading, true);
            CLI::writeOutput(
                formatText("upload: %lld\n", static_cast<long long>(Result::toKbps(reading.m_speed))));
            break;
        default:
            break;
    }
    // The reset makes the next stage's deltas start from an empty reading rather than this stage's
    // totals.
    m_lastReading = Reading();
}

void NanoOutputter::onResultSaved(const std::string& /*resultId*/, const std::string& shareUrl)
{
    ScopedLock guard(m_consoleLock);
    // The result id is ignored; the URL prints only when the configuration enables sharing.
    if (m_config != nullptr && m_config->shareUrlEnabled) {
        CLI::writeOutput("shareUrl: " + CLI::replaceControlCharacters(shareUrl) + "\n");
    }
}

void NanoOutputter::onTestCompleted(const Result::TestResult& result)
{
    ScopedLock guard(m_consoleLock);
    // Packet loss prints only when it was measured.
    if (result.packetLoss.isAvailable()) {
        CLI::writeOutput(formatText("packet loss: %.2f%%\n", result.packetLoss.lossPercent));
    }
    m_lastReading = Reading();
}

void NanoOutputter::onError(const std::string& message)
{
    // Comes back to log() while this is the current outputter.
    TAVRO_CLI_LOG(LogLevel::Error, "%s", message.c_str());
}

}  // namespace Tavro::Linkgauge
