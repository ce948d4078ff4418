#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/output/BaseEventListener.h"
#include "cli/output/Units.h"

namespace Tavro {
class ILock;
class ISystemClock;
}  // namespace Tavro

namespace Tavro::EngineStats::LoadedLatency {
class AggregatedMeasurement;
}  // namespace Tavro::EngineStats::LoadedLatency

namespace Tavro::Linkgauge {

struct ConfigurationRecord;

// The default console output: the chosen server, the idle latency, a one-line progress bar that
// is redrawn in place during download and upload, a result line per transfer with its data volume
// and loaded latency, the packet loss and the share URL, all on standard output; log lines go to
// their level's stream as "[level] message". Labels end in column 14 so the values line up.
//
// Threads: progress and stage results arrive on engine threads (the tick thread among them), log
// lines on any thread. Every operation that writes or touches the outputter's state takes the
// console lock (the CLI logger's, else one of its own), so a log line and the progress line never
// interleave and the shared state never races.
class HumanReadableOutputter : public BaseEventListener {
public:
    static constexpr std::int64_t kDrawIntervalMicros = 100'000;

    // The settings record and options outlive the outputter.
    HumanReadableOutputter(const ConfigurationRecord* config, const Options* options, bool showProgress);
    ~HumanReadableOutputter() override;

    void log(int level, const std::string& file, const std::string& function, int line,
             const std::string& message) override;
    bool wantsSmoothedProgress() override { return true; }
    void onProgress(const Reading& reading) override;
    void onStageCompleted(const Reading& reading) override;
    void onTestCompleted(const Result::TestResult& result) override;
    // The failure line of the last reading's stage, then the message as an error log line.
    void onError(const std::string& message) override;
    // The failure line of the given stage (that of onError when the type names no stage, or names
    // the latency stage before any reading arrived), then the message as an error log line.
    void onStageError(std::int32_t stageType, const std::string& message) override;
    void onServerSelected(const Server& server, const PingDetails* pingDetails,
                          const std::string& ispName) override;
    void onSelectionStart(std::size_t candidateCount) override;
    void onSelectionHostEnd(const Server& server, std::int64_t latencyMicros) override;
    void onSelectionHostFail(const Server& server, const Error& error) override;

    // The monotonic clock that paces the progress line (a real one by default).
    void setClock(std::shared_ptr<ISystemClock> clock);
    // Where the width of the terminal is asked at each draw (standard output's by default; 0 when
    // it is no terminal): no line drawn in place is wider than it.
    void setTerminalColumns(std::function<std::size_t()> columns);

private:
    void printStageLine(const std::string& label, const Reading& reading, bool final, bool failed);
    void printLatencyDetails(const std::string& label,
                             const EngineStats::LoadedLatency::AggregatedMeasurement& latency);
    void printFailureLine(const std::string& label);
    // Blanks over the widest progress line drawn (at least 60 columns, at most the terminal's width).
    void clearProgressLine();
    // One blank when the speed unit is of the given system, else nothing.
    std::string unitSystemGap(int system) const;

    std::int64_t m_lastDrawMicros = 0;
    std::int64_t m_drawIntervalMicros = kDrawIntervalMicros;
    bool m_showProgress;
    const CLI::UnitSpec* m_speedUnit;
    CLI::UnitSpec m_amountUnit;
    std::shared_ptr<ISystemClock> m_clock;
    std::function<std::size_t()> m_terminalColumns;
    const ConfigurationRecord* m_config;
    std::shared_ptr<const Reading> m_lastReading;
    bool m_progressShown = false;
    // The widest progress line drawn so far: clearing it and the failure line cover it whole.
    std::size_t m_progressWidth = 0;
    std::optional<std::vector<Server>> m_stageServers;
    std::shared_ptr<ILock> m_consoleLock;
};

}  // namespace Tavro::Linkgauge
