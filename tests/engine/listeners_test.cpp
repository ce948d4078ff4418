/*
 * Checks the default bodies of the two listener interfaces: optional IProgressListener events and
 * the per-host selection events do nothing unless overridden, while required events reach the
 * override. A failed selection is expected to arrive at an onFailure override through
 * onSelectionFailed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "config/InterfaceInfo.h"
#include "config/Server.h"
#include "config/ServerSelectionResult.h"
#include "engine/IProgressListener.h"
#include "engine/IServerSelectionListener.h"
#include "platform/host/PerformanceQuery.h"

namespace Tavro {
namespace {

// Overrides only what every listener must; counts what reaches it.
class MinimalListener : public IProgressListener {
public:
    // Each required override only increments calls, so the count shows which calls were dispatched
    // to the derived class.
    void onProgress(std::shared_ptr<Suite>, const Reading&) override { ++calls; }
    void onStageCompleted(std::shared_ptr<Suite>, const Reading&) override { ++calls; }
    void onError(std::shared_ptr<Suite>, const Error&) override { ++calls; }
    int calls = 0;
};

TEST(ProgressListenerTest, OptionalEventsHaveNoEffectUnlessOverridden)
{
    auto listener = std::make_shared<MinimalListener>();
    // Calls go through the base reference, so events the derived class does not override run the
    // interface's own default bodies.
    IProgressListener& base = *listener;
    const EngineStats::LoadedLatency::AggregatedMeasurement window;
    base.onConnectionInfo(nullptr, "203.0.113.9", InterfaceInfo());
    base.onServerVersion(nullptr, 1, 2, 3, "build");
    base.onCpuMetrics(Performance::CpuUsage());
    base.onLatencyProgress(2, window);
    base.onLatencyResult(2, window);
    EXPECT_EQ(listener->calls, 0);
    base.onProgress(nullptr, Reading());
    EXPECT_EQ(listener->calls, 1);

    // The base listener ignores the required events too.
    IProgressListenerBase ignoring;
    ignoring.onProgress(nullptr, Reading());
    ignoring.onStageCompleted(nullptr, Reading());
    ignoring.onError(nullptr, Error(24, "Protocol error"));
}

// Overrides onFailure alone and records each result's elapsed value, so any other event reaching
// it would show up.
class FailureOnlyListener : public IServerSelectionListener {
public:
    void onFailure(const ServerSelectionResult& result) override { failures.push_back(result.elapsed); }
    std::vector<int64_t> failures;
};

TEST(ServerSelectionListenerTest, FailedSelectionReachesAnOnFailureOverride)
{
    FailureOnlyListener listener;
    IServerSelectionListener& base = listener;
    ServerSelectionResult result;
    result.elapsed = 321;
    base.onSelectionStart(3);
    base.onHostStart(Server());
    base.onHostEnd(Server(), 1500);
    base.onHostFail(Server(), Error(18, "Timeout occurred in connect."));
    base.reservedHook();
    EXPECT_TRUE(listener.failures.empty());
    // Only onSelectionFailed reaches onFailure, carrying the elapsed value 321 unchanged.
    base.onSelectionFailed(result);
    EXPECT_EQ(listener.failures, std::vector<int64_t>{321});
}

}  // namespace
}  // namespace Tavro
