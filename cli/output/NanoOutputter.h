#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/output/BaseEventListener.h"
#include "stats/Reading.h"

namespace Tavro {
class ILock;
class ISystemClock;
}  // namespace Tavro

namespace Tavro::Linkgauge {

struct ConfigurationRecord;

// The format "legacy": one "name: value" line per figure on standard output ("serverid", "isp",
// "latency", "jitter", "download" and "upload" in kilobits per second, "shareUrl", "packet loss").
// With progress on, each transfer update prints "Label:percent%:speed:bytes" (with the rate of the
// last interval under "--delta-perf"); with it off the same figures go to the info log. Log lines
// keep the CLI logger's console form.
//
// Threads: progress and stage results arrive on engine threads, the rest on the main thread, log
// lines on any thread; every operation takes the console lock (the CLI logger's, else its own).
class NanoOutputter : public BaseEventListener {
public:
    // The settings record and options outlive the outputter.
    NanoOutputter(const ConfigurationRecord* config, const Options* options);
    ~NanoOutputter() override;

    void setShowProgress(bool showProgress);
    // Progress lines wanted per transfer stage; 0 leaves the interval between lines alone.
    void setMaxTransferUpdates(int updates);
    void setProgressIntervalMicros(std::int64_t micros);
    // The clock that paces the progress lines and stamps log lines (a real one by default).
    void setClock(std::shared_ptr<ISystemClock> clock);

    void log(int level, const std::string& file, const std::string& function, int line,
             const std::string& message) override;
    void setTestDuration(std::uint16_t seconds) override;
    void onServerSelected(const Server& server, const PingDetails* pingDetails,
                          const std::string& ispName) override;
    void onSelectionStart(std::size_t candidateCount) override;
    void onSelectionHostEnd(const Server& server, std::int64_t latencyMicros) override;
    void onSelectionHostFail(const Server& server, const Error& error) override;
    void onProgress(const Reading& reading) override;
    void onStageCompleted(const Reading& reading) override;
    // Prints the share URL; the base's saved flag, result id and URL stay as they were.
    void onResultSaved(const std::string& resultId, const std::string& shareUrl) override;
    void onTestCompleted(const Result::TestResult& result) override;
    void onError(const std::string& message) override;

private:
    void printProgress(const std::string& label, const Reading& reading, bool final);

    std::int64_t m_lastPrintMicros = 0;
    std::int64_t m_progressIntervalMicros = 0;
    bool m_showProgress = false;
    std::shared_ptr<ISystemClock> m_clock;
    int m_maxTransferUpdates = 0;
    const ConfigurationRecord* m_config;
    // The reading of the last progress line of the running stage.
    Reading m_lastReading;
    std::shared_ptr<ILock> m_consoleLock;
};

}  // namespace Tavro::Linkgauge
