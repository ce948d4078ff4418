#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/Server.h"
#include "config/Stage.h"
#include "config/Suite.h"
#include "config/SuiteContext.h"
#include "engine/IStageSuite.h"
#include "http/IFactory.h"
#include "platform/crypto/IEncryptor.h"
#include "platform/crypto/RandomBytePool.h"
#include "platform/net/KmodDevice.h"
#include "platform/net/LocalInterface.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/ILock.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/time/SuiteClock.h"
#include "stats/AggregatedMeasurement.h"
#include "stats/Reading.h"
#include "stats/SuiteStats.h"

namespace Tavro {

class CommandEncryptor;
class ConnectionResolver;
class IProgressListener;
class IStageFactory;
class PacketLossSuiteOperation;
class ResolverCache;
class SuiteServer;
class ThreadedStage;

// Runs the stages of one engine configuration, one at a time, against the chosen servers, and
// owns what the stages of a run share: the configuration copy, the listener, the resolver cache,
// the statistics, each finished stage's reading, the random sources and the command encryptor
// whose mode every connection's encryptor copies.
//
// It does not chain stages: its driver calls startNextStage for the first stage and again from
// the listener's onStageCompleted. Each started stage is driven by a ThreadedStage.
//
// Locks. The suite lock (recursive) guards the stage index, the current stage, the results and
// every draw from the suite's generator. Its place in the lock order: platform/threads/LockOrder.h.
//
// Stages see it only as an IStageSuite: what they share and ask for, not how it runs them.
class Suite : public IStageSuite, public std::enable_shared_from_this<Suite> {
public:
    static constexpr std::uint64_t kRandomPoolBytes = 1048576;

    // An empty kmodDevice probes the real accelerator device.
    Suite(const Config::Suite& config, std::shared_ptr<ISocketFactory> socketFactory,
          std::shared_ptr<SuiteClock> clock, std::shared_ptr<IThreadFactory> threadFactory,
          std::shared_ptr<Http::IFactory> httpFactory, std::shared_ptr<IKmodDevice> kmodDevice = nullptr);
    ~Suite() override;

    Suite(const Suite&) = delete;
    Suite& operator=(const Suite&) = delete;

    // From the context's platform objects and the given configuration, or a fresh copy of the
    // context's (new test id, selected servers).
    static std::shared_ptr<Suite> create(SuiteContext& context,
                                         const std::optional<Config::Suite>& config = std::nullopt);
    // The same, for a caller that has no engine logger of its own: a default logger is installed
    // first when none is.
    static std::shared_ptr<Suite> createWithDefaultLogger(
        SuiteContext& context, const std::optional<Config::Suite>& config = std::nullopt);

    virtual void setProgressListener(std::shared_ptr<IProgressListener> listener);
    std::shared_ptr<IProgressListener> progressListener() override;
    std::shared_ptr<Suite> reportingSuite() override { return shared_from_this(); }
    // Starts the stage at the current index on its own threads; nothing after the last stage.
    // Throws std::logic_error when the stage's configuration lacks a strategy for the initial or
    // the scaled scope.
    virtual void startNextStage();
    // The 0-based position of the running (or last started) stage; -1 before the first.
    virtual int currentStageIndex();
    // The type of that stage; None outside the stage list.
    virtual StageType currentStageType();
    const Config::Suite& config() const override;
    std::shared_ptr<ISocketFactory> socketFactory() override;
    std::shared_ptr<SuiteClock> clock() override;
    std::shared_ptr<IThreadFactory> threadFactory() override;
    // A lock from the thread factory, or a POSIX lock when the suite has none.
    std::shared_ptr<ILock> createLock(LockLevel level) override;
    // Keeps the reading as the result of the current stage type (a later one replaces it).
    virtual void onStageResult(const Reading& reading);
    // Stops the running stage; a later startNextStage starts it again.
    virtual void cancelCurrentStage();
    // A new encryptor for one connection, in the suite encryptor's current mode: after one
    // connection fell back to plain text, every later one starts plain.
    std::shared_ptr<CommandEncryptor> createCommandEncryptor() override;

    // The application hands each suite a cipher once: the suite then talks encrypted.
    void setCommandCipher(std::shared_ptr<IEncryptor> cipher);
    void resetCommandCipher();
    // A letter rotation 1..25 when the configuration allows rotation, else 0.
    std::uint8_t drawCommandRotation();
    void disableCommandEncryption() override;
    void disableCommandRotation() override;
    // A resolver over the configured servers with the strategy the stage configuration names for
    // the scope; a new strategy object every call.
    std::shared_ptr<ConnectionResolver> createConnectionResolver(const std::vector<Server>& servers,
                                                                 const Config::Stage& stageConfig,
                                                                 Config::ConnectionScope scope);
    // Called by the threaded stage when its stage is over: the suite lets go of it.
    void onStageCompleted();
    std::optional<Reading> latestLatencyReading(StageType type);
    // The windows of a finished latency series, kept when the configuration reports samples.
    void addLatencyStats(
        int latencyKind,
        const std::deque<EngineStats::LoadedLatency::AggregatedMeasurement>& windows) override;
    // Uniform in [lo, hi] (the bounds swapped when hi < lo).
    int randomInt(int lo, int hi) override;
    // n payload bytes from the suite's random pool, valid while the suite lives; null for 0 or
    // more than the pool holds. The first call makes the pool.
    const std::uint8_t* takeRandomBytes(std::uint64_t n) override;
    // Whether a stage has asked for payload bytes, so that the suite holds its random pool.
    bool hasRandomPool() const;
    bool isKmodPresent() const override { return m_kmodPresent; }
    const std::shared_ptr<EngineStats::SuiteStats>& suiteStats() const { return m_stats; }
    const std::shared_ptr<Http::IFactory>& httpFactory() const override { return m_httpFactory; }
    const std::vector<Config::Stage>& stages() const { return m_config.stages(); }
    // The local interface of the route to the test server; empty texts when it cannot be found.
    LocalInterface probeLocalInterface();

    // The statistics record of one stage type; empty when that stage has not run.
    std::shared_ptr<EngineStats::StageStats> stageStats(StageType type) const;
    // The suite statistics as compact JSON text ("{}" when there are none).
    std::string statsJson() const;
    // One stage's entry as compact JSON text, under its stage-type name; loaded latency over TCP
    // is its graph samples, under "loadedLatency". "{}" when there is nothing to show.
    std::string stageStatsJson(StageType type) const;
    // An endpoint of its own for the server, outside the resolver cache: a new lock and name
    // resolver, the suite's socket factory and bind choice.
    std::shared_ptr<SuiteServer> createSuiteServer(const Server& server);

    // Where the threaded stages get their stage objects; the engine's stages by default.
    void setStageFactory(std::shared_ptr<IStageFactory> factory);
    std::shared_ptr<IStageFactory> stageFactory();

private:
    std::uint8_t drawCommandRotationLocked();
    // The suite-wide packet-loss measurement spans the transfer stages: it is made with the
    // first stage and told of every stage start. The second runs after the suite lock is
    // released and before the stage starts.
    void createPacketLossOperation(const Config::Stage& firstStage);
    void onPacketLossStageStarted(const Config::Stage& stageConfig,
                                  const std::shared_ptr<ThreadedStage>& stage);
    void dropPacketLossOperation();

    Config::Suite m_config;
    std::shared_ptr<ISocketFactory> m_socketFactory;
    std::shared_ptr<SuiteClock> m_clock;
    std::mutex m_listenerMutex;
    std::shared_ptr<IProgressListener> m_listener;
    std::shared_ptr<IThreadFactory> m_threadFactory;
    std::shared_ptr<ResolverCache> m_resolverCache;
    std::map<int, Reading> m_results;
    std::shared_ptr<EngineStats::SuiteStats> m_stats;
    std::uint32_t m_stageIndex = 0;
    std::shared_ptr<ThreadedStage> m_currentStage;
    std::shared_ptr<PacketLossSuiteOperation> m_packetLoss;
    std::shared_ptr<ILock> m_lock;
    bool m_kmodPresent = false;
    void makeRandomPool();

    std::mt19937 m_random;
    // Made before an upload stage starts or at the first takeRandomBytes, with the seed drawn at
    // construction.
    std::uint32_t m_randomPoolSeed = 0;
    std::once_flag m_randomPoolMade;
    std::atomic<bool> m_hasRandomPool{false};
    std::unique_ptr<RandomBytePool> m_randomPool;
    std::shared_ptr<CommandEncryptor> m_commandEncryptor;
    std::shared_ptr<Http::IFactory> m_httpFactory;
    std::shared_ptr<IStageFactory> m_stageFactory;
};

}  // namespace Tavro
