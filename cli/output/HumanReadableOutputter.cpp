/*
 * Draws the console form of a test: selection lines, server and ISP, a progress line rewritten in
 * place after carriage returns, a final line per transfer, packet loss and the share URL. Every
 * callback that draws or touches state takes the console lock. Four members carry the drawing
 * state: m_progressShown marks a partial line on screen, m_progressWidth records the widest line
 * drawn, m_lastReading keeps the latest reading for redraws and failure lines, and m_stageServers
 * holds the current transfer's servers. A log line wipes the progress line, prints, then redraws
 * from m_lastReading. Failures print a FAILED line in place of the progress line, then log the
 * message after the lock is released.
 */
#include "cli/output/HumanReadableOutputter.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "cli/options/Options.h"
#include "cli/output/CLILogger.h"
#include "cli/output/ConsoleOutput.h"
#include "cli/output/ControlCharacters.h"
#include "cli/service/ConfigurationRecord.h"
#include "config/PingDetails.h"
#include "config/Server.h"
#include "config/StageType.h"
#include "platform/log/LogFormat.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"
#include "platform/time/PosixSystemClock.h"
#include "result/TestResult.h"
#include "stats/AggregatedMeasurement.h"
#include "stats/Reading.h"

namespace Tavro::Linkgauge {

namespace {

// Picks the spinner character of the next progress draw; drawn under the console lock.
std::atomic<int> g_spinnerIndex{0};
// Indexed modulo 4 by the shared counter, one step per progress draw.
constexpr const char* kSpinner = "-\\|/";
// One '=' per full 5 percent, at most 20, followed by the spinner character.
constexpr int kBarWidth = 20;
// The least each wiping write covers; wider when a wider progress line was drawn.
constexpr std::size_t kClearColumns = 60;
// A failure line covers at least this many columns so it overwrites a progress line on the same
// row.
constexpr std::size_t kFailureColumns = 64;

// Blanks after a line that starts with a carriage return, up to `columns` columns on screen; then,
// on a terminal `limit` columns wide (0: no terminal), what would pass its edge goes: a line wider
// than the terminal wraps, and the carriage return of the next draw goes back only to its last row,
// leaving the rows above behind. A line that ends its row (`keepText`) loses only blanks there.
void fitLine(std::string& line, std::size_t columns, std::size_t limit, bool keepText)
{
    // The line must begin with one '\r', which is not counted. Widths are counted in bytes, so
    // multi-byte UTF-8 text counts more than its screen width.
    std::size_t shown = line.size() - 1;
    if (shown < columns) {
        line.append(columns - shown, ' ');
        shown = columns;
    }
    if (limit == 0 || shown <= limit) {
        return;
    }
    if (!keepText) {
        // This keeps `limit` visible bytes plus the '\r'.
        line.resize(limit + 1);
        return;
    }
    // Only trailing blanks past the edge are cut; text is never cut. With limit 80 and the last
    // text at index 50 the line becomes 81 bytes; with limit 40 it becomes 51 bytes and the text
    // wraps. When the line has only blanks, index 0 ('\r') is found, giving limit+1.
    const std::size_t lastText = line.find_last_not_of(' ');
    line.resize(std::max(limit, lastText) + 1);
}

// Any other stage type gives an empty label, which callers take as "no stage to name".
std::string stageLabel(std::int32_t stageType)
{
    switch (static_cast<StageType>(stageType)) {
        case StageType::Download:
            return "Download";
        case StageType::Upload:
            return "Upload";
        case StageType::Latency:
            return "Latency";
        default:
            return "";
    }
}

}  // namespace

HumanReadableOutputter::HumanReadableOutputter(const ConfigurationRecord* config, const Options* options,
                                               bool showProgress)
    : BaseEventListener(options),
      m_showProgress(showProgress),
      m_speedUnit(&options->speedUnit()),
      m_amountUnit(options->speedUnit().system(), CLI::UnitBase::Bytes, CLI::UnitScale::Auto, 1),
      m_clock(std::make_shared<Posix::SystemClock>()),
      m_terminalColumns(CLI::outputColumns),
      m_config(config)
{
    // Sharing the CLI logger's lock makes this outputter's writes and the logger's own lines
    // exclude each other; without a logger the outputter uses a lock of its own.
    if (auto logger = CLI::cliLogger()) {
        m_consoleLock = logger->lock();
    } else {
        m_consoleLock = std::make_shared<Posix::Lock>(LockLevel::Console);
    }
}

HumanReadableOutputter::~HumanReadableOutputter() = default;

// Draws read the clock under the console lock, so the swap takes it too.
void HumanReadableOutputter::setClock(std::shared_ptr<ISystemClock> clock)
{
    ScopedLock guard(m_consoleLock);
    m_clock = std::move(clock);
}

void HumanReadableOutputter::setTerminalColumns(std::function<std::size_t()> columns)
{
    ScopedLock guard(m_consoleLock);
    m_terminalColumns = std::move(columns);
}

std::string HumanReadableOutputter::unitSystemGap(int system) const
{
    return m_speedUnit->system() == system ? " " : "";
}

void HumanReadableOutputter::clearProgressLine()
{
    // The result is "\r", blanks, "\r": the row is emptied and the cursor is left at its start.
    // For example, a widest progress line of 75 on a 70-column terminal gives 70 blanks.
    std::string blanks = "\r";
    fitLine(blanks, std::max(kClearColumns, m_progressWidth), m_terminalColumns(), false);
    CLI::writeOutput(blanks + "\r");
    m_progressShown = false;
}

void HumanReadableOutputter::printLatencyDetails(
    const std::string& label, const EngineStats::LoadedLatency::AggregatedMeasurement& latency)
{
    // An invalid measurement prints nothing, not even its label.
    if (!latency.valid) {
        return;
    }
    CLI::writeOutput(formatText("%13s %s%7.2f ms   (jitter: %s%.2fms, low: %.2fms, high: %.2fms)\n",
                                label.c_str(), unitSystemGap(CLI::UnitSystem::Decimal).c_str(), latency.iqm,
                                unitSystemGap(CLI::UnitSystem::Binary).c_str(), latency.jitter, latency.min,
                                latency.max));
}

void HumanReadableOutputter::printStageLine(const std::string& label, const Reading& reading, bool final,
                                            bool failed)
{
    // floor(100 * progress), so 0.257 gives 25 percent and a bar of 5 '='.
    const int percent = static_cast<int>(std::floor(100.0 * reading.m_progress));
    const std::string speed = CLI::formatSpeed(reading.m_speed, *m_speedUnit);
    // Readings that carry no server list keep the last one seen, so the count stays on later
    // lines. additional is the count minus one, and "s" is added only from two additional servers
    // up.
    if (reading.m_servers) {
        m_stageServers = reading.m_servers;
    }
    const int additional = m_stageServers ? static_cast<int>(m_stageServers->size()) - 1 : 0;
    const char* plural = additional > 1 ? "s" : "";

    // The failure path uses only the label; the speed and server figures above go unused.
    if (failed) {
        printFailureLine(label);
        return;
    }
    if (final) {
        const std::string serverNote =
            additional > 0 ? formatText(", additional server%s: %d", plural, additional) : "";
        // The 50 trailing blanks, then padding to the widest progress line with text kept,
        // overwrite whatever progress was on the row before the newline ends it.
        std::string line =
            formatText("\r%12s: %13s (data used: %s%s) %50s", label.c_str(), speed.c_str(),
                       CLI::formatAmount(reading.m_bytes, m_amountUnit).c_str(), serverNote.c_str(), "");
        fitLine(line, m_progressWidth, m_terminalColumns(), true);
        CLI::writeOutput(line + "\n");
        // The loaded latency goes on its own line under the result, with an empty label.
        printLatencyDetails("", reading.m_latency);
        m_progressShown = false;
        return;
    }

    const std::int64_t now = m_clock->monotonicMicros();
    // Draws are paced: the first always happens, then only more than m_drawIntervalMicros after
    // the last. With draws at 1,000,000 µs, a reading at 1,080,000 is skipped and one at 1,150,000
    // is drawn. With showProgress off nothing is drawn and m_progressShown stays false.
    if (!m_showProgress || (m_lastDrawMicros > 0 && now - m_lastDrawMicros <= m_drawIntervalMicros)) {
        return;
    }
    m_lastDrawMicros = now;
    // A progress outside 0..1 must not make the bar longer than its field, or negative.
    std::string bar(static_cast<std::size_t>(std::clamp(percent / 5, 0, kBarWidth)), '=');
    bar += kSpinner[g_spinnerIndex.fetch_add(1, std::memory_order_relaxed) % 4];
    const std::string serverNote =
        additional > 0 ? formatText(" - %d additional server%s", additional, plural) : "";
    std::string latencyNote;
    // onProgress stores the new reading only after this call returns, so the latency shown is that
    // of the previous reading.
    if (m_lastReading && m_lastReading->m_latency.valid) {
        latencyNote = formatText(" - latency: %.2f ms    ", m_lastReading->m_latency.iqm);
    }
    std::string line = formatText("\r%12s: %13s [%-20s] %2d%%  %s%s", label.c_str(), speed.c_str(),
                                  bar.c_str(), percent, serverNote.c_str(), latencyNote.c_str());
    // Progress lines get no padding, only clipping at the terminal edge, so they never wrap and
    // the next '\r' returns to their row.
    fitLine(line, 0, m_terminalColumns(), false);
    // This records the widest line so clearing and failure lines can cover it.
    m_progressWidth = std::max(m_progressWidth, line.size() - 1);
    CLI::writeOutput(line);
    m_progressShown = true;
}

void HumanReadableOutputter::onProgress(const Reading& reading)
{
    ScopedLock guard(m_consoleLock);
    // Only transfers draw; a latency reading is just stored for later failure lines and redraws.
    const auto type = static_cast<StageType>(reading.m_stageType);
    if (type == StageType::Download) {
        printStageLine("Download", reading, false, false);
    } else if (type == StageType::Upload) {
        printStageLine("Upload", reading, false, false);
    }
    m_lastReading = std::make_shared<const Reading>(reading);
}

void HumanReadableOutputter::onStageCompleted(const Reading& reading)
{
    ScopedLock guard(m_consoleLock);
    switch (static_cast<StageType>(reading.m_stageType)) {
        case StageType::Download:
            printStageLine("Download", reading, true, false);
            // The upload counts its own servers.
            m_stageServers.reset();
            break;
        case StageType::Upload:
            printStageLine("Upload", reading, true, false);
            break;
        case StageType::Latency:
            printLatencyDetails("Idle Latency:", reading.m_latency);
            break;
        default:
            break;
    }
    m_lastReading = std::make_shared<const Reading>(reading);
}

void HumanReadableOutputter::onTestCompleted(const Result::TestResult& result)
{
    ScopedLock guard(m_consoleLock);
    if (result.packetLoss.isAvailable()) {
        CLI::writeOutput(formatText(" Packet Loss: %s%6.1f%%\n",
                                    unitSystemGap(CLI::UnitSystem::Decimal).c_str(),
                                    result.packetLoss.lossPercent));
    } else {
        CLI::writeOutput(" Packet Loss: Not available.\n");
    }
    // The URL shows only when the settings enable it and a URL was received, with its control
    // characters replaced.
    if (m_config != nullptr && m_config->shareUrlEnabled && !m_shareUrl.empty()) {
        CLI::writeOutput("  Result URL: " + CLI::replaceControlCharacters(m_shareUrl) + "\n");
    }
}

void HumanReadableOutputter::printFailureLine(const std::string& label)
{
    std::string line = formatText("\r%12s: FAILED ", label.c_str());
    // Text is kept and the line is padded to at least 64 columns or the widest progress line, so
    // no progress text remains beside "FAILED".
    fitLine(line, std::max(kFailureColumns, m_progressWidth), m_terminalColumns(), true);
    CLI::writeOutput(line + "\n");
    m_progressShown = false;
}

void HumanReadableOutputter::onStageError(std::int32_t stageType, const std::string& message)
{
    const std::string label = stageLabel(stageType);
    bool printed = false;
    {
        ScopedLock guard(m_consoleLock);
        // A latency stage draws nothing until it completes: when it fails before any reading
        // there is no line of it to end, and no failure line, as onError has it. A transfer's
        // failure line stands in for its progress line even before the first one was drawn.
        const bool latencyWithoutReading =
            stageType == static_cast<std::int32_t>(StageType::Latency) && !m_lastReading;
        if (!label.empty() && !latencyWithoutReading) {
            printFailureLine(label);
            printed = true;
        }
    }
    if (!printed) {
        onError(message);
        return;
    }
    // Comes back to log() while this is the current outputter.
    TAVRO_CLI_LOG(LogLevel::Error, "%s", message.c_str());
}

void HumanReadableOutputter::onError(const std::string& message)
{
    {
        ScopedLock guard(m_consoleLock);
        // The last reading names the stage that failed. printStageLine with failed set prints only
        // its FAILED line, plus refreshing m_stageServers. Without a reading, any progress line is
        // simply wiped.
        if (m_lastReading) {
            const std::string label = stageLabel(m_lastReading->m_stageType);
            if (!label.empty()) {
                printStageLine(label, *m_lastReading, false, true);
            }
        } else if (m_progressShown) {
            clearProgressLine();
        }
    }
    // Comes back to log() while this is the current outputter.
    TAVRO_CLI_LOG(LogLevel::Error, "%s", message.c_str());
}

void HumanReadableOutputter::onServerSelected(const Server& server, const PingDetails* /*pingDetails*/,
                                              const std::string& ispName)
{
    ScopedLock guard(m_consoleLock);
    // The sponsor comes first, then the server name and its id.
    CLI::writeOutput("      Server: " + CLI::replaceControlCharacters(server.sponsor) + " - " +
                     CLI::replaceControlCharacters(server.name) + " (id: " + std::to_string(server.id) +
                     ")\n");
    CLI::writeOutput("         ISP: " + CLI::replaceControlCharacters(ispName) + "\n");
}

void HumanReadableOutputter::onSelectionStart(std::size_t /*candidateCount*/)
{
    if (!m_options->selectionDetails()) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    CLI::writeOutput("Selecting server:\n");
}

void HumanReadableOutputter::onSelectionHostEnd(const Server& server, std::int64_t latencyMicros)
{
    // An explicit choice reports latency 0: nothing was measured.
    if (!m_options->selectionDetails() || latencyMicros <= 0) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    // Microseconds are shown as milliseconds with two decimals, so 12340 gives "12.34 ms".
    CLI::writeOutput(formatText("     %6d: %6.2f ms; %s - %s\n", server.id,
                                static_cast<double>(latencyMicros) / 1000.0,
                                CLI::replaceControlCharacters(server.sponsor).c_str(),
                                CLI::replaceControlCharacters(server.name).c_str()));
}

void HumanReadableOutputter::onSelectionHostFail(const Server& server, const Error& /*error*/)
{
    if (!m_options->selectionDetails()) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    CLI::writeOutput(formatText("     %6d: Failed; %s - %s\n", server.id,
                                CLI::replaceControlCharacters(server.sponsor).c_str(),
                                CLI::replaceControlCharacters(server.name).c_str()));
}

void HumanReadableOutputter::log(int level, const std::string& /*file*/, const std::string& /*function*/,
                                 int /*line*/, const std::string& message)
{
    ScopedLock guard(m_consoleLock);
    // This is saved first because clearProgressLine resets m_progressShown.
    const bool progressWasShown = m_progressShown;
    if (progressWasShown) {
        clearProgressLine();
    }
    // Unlike CLI::writeLogLine, this form carries no timestamp.
    std::string text = "[";
    text.append(logLevelName(level)).append("] ");
    text.append(CLI::replaceControlCharacters(message, CLI::kLogLineControls)).push_back('\n');
    CLI::writeConsole(CLI::CLILogger::streamForLevel(level), text);
    if (progressWasShown && m_lastReading) {
        // Still under the lock: the redraw cannot be overtaken by another line.
        const std::shared_ptr<const Reading> last = m_lastReading;
        onProgress(*last);
    }
}

}  // namespace Tavro::Linkgauge
