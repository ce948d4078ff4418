#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {
class Error;
class PingDetails;
class Reading;
class Server;
struct InterfaceInfo;
}  // namespace Tavro

namespace Tavro::Result {
struct TestResult;
}  // namespace Tavro::Result

namespace Tavro::Performance {
struct CpuUsage;
}  // namespace Tavro::Performance

namespace Tavro::EngineStats::LoadedLatency {
class AggregatedMeasurement;
}  // namespace Tavro::EngineStats::LoadedLatency

namespace Tavro::Linkgauge {

// Everything the program prints about a run goes through one of these, chosen by the output format.
// Operations are called from the main thread and from engine threads; `log` from any thread, for
// every line the CLI logger admits. An outputter takes the CLI logger's lock around its own console
// writes.
class IEventListener {
public:
    virtual ~IEventListener() {}

    virtual void log(int level, const std::string& file, const std::string& function, int line,
                     const std::string& message) = 0;
    virtual bool wantsSmoothedProgress() { return false; }
    virtual void setResultId(const std::string& id) = 0;
    virtual void onProgress(const Reading& /*reading*/) {}
    virtual void onStageCompleted(const Reading& reading) = 0;
    virtual void onTestCompleted(const Result::TestResult& result) = 0;
    virtual void onError(const std::string& message) = 0;
    // An error that ends the test, with the type of the stage that failed (StageType). The same as
    // onError unless the format names the stage.
    virtual void onStageError(std::int32_t /*stageType*/, const std::string& message) { onError(message); }
    virtual void onTestStart(const std::string& /*remoteIp*/, const InterfaceInfo& /*interfaceInfo*/) {}
    // pingDetails may be null.
    virtual void onServerSelected(const Server& server, const PingDetails* pingDetails,
                                  const std::string& ispName) = 0;
    virtual void onServerList(const std::vector<Server>& /*servers*/) {}
    virtual void onResultSaved(const std::string& /*resultId*/, const std::string& /*shareUrl*/) {}
    virtual void setTestDuration(std::uint16_t /*seconds*/) {}
    virtual void onSelectionHostEnd(const Server& /*server*/, std::int64_t /*latencyMicros*/) {}
    virtual void onSelectionHostFail(const Server& /*server*/, const Error& /*error*/) {}
    virtual void onSelectionStart(std::size_t /*candidateCount*/) {}
    virtual void onSelectionEnd(const Server& /*server*/, std::int64_t /*latencyMicros*/) {}
    virtual void onCpuMetrics(const Performance::CpuUsage& /*usage*/) {}
    virtual void onLatencyProgress(int /*latencyKind*/,
                                   const EngineStats::LoadedLatency::AggregatedMeasurement& /*measurement*/)
    {
    }
};

// The one process-wide outputter: empty until the output format's outputter is made, then set once
// on the main thread before any engine thread starts. The holder is never destroyed, so a thread
// that ends the process finds it intact.
std::shared_ptr<IEventListener> currentOutputter();
void setCurrentOutputter(std::shared_ptr<IEventListener> outputter);

}  // namespace Tavro::Linkgauge
