#pragma once

#include <memory>
#include <string>

#include "stats/AggregatedMeasurement.h"
#include "stats/Reading.h"

namespace Tavro {

class Suite;
struct InvalidTimestampNotice;
struct InterfaceInfo;

namespace Performance {
struct CpuUsage;
}  // namespace Performance

// Everything a running suite and its stages report. Operations arrive on engine threads;
// an implementation that keeps state guards it itself.
class IProgressListener {
public:
    virtual ~IProgressListener() {}

    virtual void onProgress(std::shared_ptr<Suite> suite, const Reading& reading) = 0;
    virtual void onStageCompleted(std::shared_ptr<Suite> suite, const Reading& reading) = 0;
    virtual void onError(std::shared_ptr<Suite> suite, const Error& error) = 0;
    virtual void onInvalidTimestamp(std::shared_ptr<Suite> /*suite*/,
                                    const InvalidTimestampNotice& /*notice*/)
    {
    }
    virtual void onConnectionInfo(std::shared_ptr<Suite> /*suite*/, const std::string& /*remoteIp*/,
                                  const InterfaceInfo& /*interfaceInfo*/)
    {
    }
    virtual void onServerVersion(std::shared_ptr<Suite> /*suite*/, int /*major*/, int /*minor*/,
                                 int /*patch*/, const std::string& /*build*/)
    {
    }
    virtual void onCpuMetrics(const Performance::CpuUsage& /*usage*/) {}
    virtual void onLatencyProgress(int /*latencyKind*/,
                                   const EngineStats::LoadedLatency::AggregatedMeasurement& /*window*/)
    {
    }
    virtual void onLatencyResult(int /*latencyKind*/,
                                 const EngineStats::LoadedLatency::AggregatedMeasurement& /*series*/)
    {
    }
};

// A listener that ignores every event; derived classes override only what they need.
class IProgressListenerBase : public IProgressListener {
public:
    IProgressListenerBase() {}
    ~IProgressListenerBase() override {}

    void onProgress(std::shared_ptr<Suite> suite, const Reading& reading) override;
    void onStageCompleted(std::shared_ptr<Suite> suite, const Reading& reading) override;
    void onError(std::shared_ptr<Suite> suite, const Error& error) override;
    void onInvalidTimestamp(std::shared_ptr<Suite> suite, const InvalidTimestampNotice& notice) override;
};

}  // namespace Tavro
