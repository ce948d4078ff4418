/*
 * Runs a configured list of stages one at a time and holds what they share. startNextStage builds
 * a ThreadedStage for the stage at m_stageIndex, using two connection resolvers (initial and
 * scaled scope), the shared statistics and the stage factory. The threaded stage reports back
 * through onStageResult and onStageCompleted, and the driver then starts the next stage. The suite
 * lock guards the index, the current stage, the results and every draw from m_random. The command
 * encryptor, the random byte pool and the packet-loss operation are made lazily or at fixed points
 * and are read by the stages through IStageSuite.
 */
#include "engine/Suite.h"

#include <ctime>
#include <utility>

#include "engine/ThreadedStage.h"
#include "engine/connect/ConnectionResolver.h"
#include "engine/connect/ConnectionStrategy.h"
#include "engine/connect/ResolverCache.h"
#include "engine/connect/SuiteServer.h"
#include "engine/protocol/CommandEncryptor.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/log/DefaultLogger.h"
#include "platform/log/Logger.h"
#include "platform/net/KmodTransfer.h"
#include "platform/text/JsonHelpers.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"
#include "stages/PacketLossSuiteOperation.h"
#include "stages/framework/StageFactory.h"
#include "stats/LatencyKind.h"

namespace Tavro {

namespace {

// Keeps only the low 32 bits of the clock's microsecond count; with no clock the part is 0, so the
// seed is the wall time alone.
std::uint32_t lowMicros(const std::shared_ptr<SuiteClock>& clock)
{
    return clock ? static_cast<std::uint32_t>(clock->nowMicros()) : 0;
}

// The seed of a suite's random sources: the time plus the low bits of the suite clock.
std::uint32_t suiteSeed(const std::shared_ptr<SuiteClock>& clock)
{
    // The time and the clock are read again on each call. The constructor's two calls therefore
    // read separately and need not give the same seed.
    return static_cast<std::uint32_t>(std::time(nullptr)) + lowMicros(clock);
}

// An empty tree is written by the property-tree writer as an empty string: an object is meant.
// The statistics mark their texts (host names) to stay strings; the fix-up removes the marks.
std::string jsonObjectText(const boost::property_tree::ptree& tree)
{
    // The fix-up runs only on a non-empty tree; an empty one gives "{}" followed by a newline.
    return tree.empty() ? std::string("{}\n") : CLI::fixJsonText(writeJsonText(tree, false));
}

// The port the local-interface probe connects its UDP socket to.
constexpr std::uint16_t kProbePort = 9;

}  // namespace

IStageSuite::~IStageSuite() = default;

// The resolver cache is built in the initializer list from m_threadFactory and m_socketFactory,
// which the initializer list has already set.
Suite::Suite(const Config::Suite& config, std::shared_ptr<ISocketFactory> socketFactory,
             std::shared_ptr<SuiteClock> clock, std::shared_ptr<IThreadFactory> threadFactory,
             std::shared_ptr<Http::IFactory> httpFactory, std::shared_ptr<IKmodDevice> kmodDevice)
    : m_config(config),
      m_socketFactory(std::move(socketFactory)),
      m_clock(std::move(clock)),
      m_threadFactory(std::move(threadFactory)),
      m_resolverCache(std::make_shared<ResolverCache>(m_threadFactory, m_socketFactory, m_config.bindSpec())),
      m_stats(std::make_shared<EngineStats::SuiteStats>(m_threadFactory)),
      m_httpFactory(std::move(httpFactory)),
      m_stageFactory(std::make_shared<StageFactory>())
{
    m_randomPoolSeed = suiteSeed(m_clock);
    m_random.seed(suiteSeed(m_clock));
    // The lock must exist before drawCommandRotation below, because that call takes it.
    m_lock = createLock(LockLevel::Suite);

    if (m_threadFactory) {
        // The seed is the clock's low microseconds, or the wall time in seconds when there is no
        // clock.
        const std::uint32_t seed =
            m_clock ? lowMicros(m_clock) : static_cast<std::uint32_t>(std::time(nullptr));
        m_commandEncryptor = std::make_shared<CommandEncryptor>(nullptr, m_threadFactory, seed);
        // The suite encryptor starts unencrypted with a freshly drawn rotation. It stays plain
        // until setCommandCipher is called.
        m_commandEncryptor->setMode(false, drawCommandRotation());
    }

    // The probe only asks whether the module answers; the descriptor is closed again at once.
    std::shared_ptr<IKmodDevice> device = kmodDevice ? kmodDevice : std::make_shared<Posix::KmodDevice>();
    // A negative descriptor means no module answered, and m_kmodPresent then stays false.
    const int fd = KmodTransfer::openDevice(*device);
    if (fd >= 0) {
        TAVRO_LOG(LogLevel::Info, "Detected kernel accelerator module.");
        m_kmodPresent = true;
        device->close(fd);
    }
}

Suite::~Suite() = default;

std::shared_ptr<Suite> Suite::create(SuiteContext& context, const std::optional<Config::Suite>& config)
{
    // No kmodDevice is passed, so the constructor probes the real device.
    return std::make_shared<Suite>(config ? *config : context.getSuite(), context.socketFactory(),
                                   context.clock(), context.threadFactory(), context.httpFactory());
}

std::shared_ptr<Suite> Suite::createWithDefaultLogger(SuiteContext& context,
                                                      const std::optional<Config::Suite>& config)
{
    // Without a clock no logger is installed, and logging stays with whatever globalLogger
    // returns.
    if (!globalLogger() && context.clock()) {
        setGlobalLogger(
            std::make_shared<DefaultLogger>(context.clock()->systemClock(), context.threadFactory()));
    }
    return create(context, config);
}

void Suite::setProgressListener(std::shared_ptr<IProgressListener> listener)
{
    std::lock_guard<std::mutex> guard(m_listenerMutex);
    m_listener = std::move(listener);
}

std::shared_ptr<IProgressListener> Suite::progressListener()
{
    std::lock_guard<std::mutex> guard(m_listenerMutex);
    return m_listener;
}

void Suite::startNextStage()
{
    std::shared_ptr<ThreadedStage> stage;
    Config::Stage stageConfig;
    {
        // The stage config is copied under the lock so it stays valid after the lock is released
        // below.
        ScopedLock guard(m_lock);
        const std::vector<Config::Stage>& configured = m_config.stages();
        if (m_stageIndex >= configured.size()) {
            return;
        }
        stageConfig = configured[m_stageIndex];
        if (m_stageIndex == 0) {
            // The packet-loss operation is made only when the first stage starts, and it is made
            // again if stage 0 is cancelled and restarted.
            createPacketLossOperation(stageConfig);
        }
        // If either resolver throws, m_stageIndex has not yet been incremented, so a retry tries
        // the same stage again.
        std::shared_ptr<ConnectionResolver> initial =
            createConnectionResolver(m_config.servers(), stageConfig, Config::ConnectionScope::Initial);
        std::shared_ptr<ConnectionResolver> scaled =
            createConnectionResolver(m_config.servers(), stageConfig, Config::ConnectionScope::Scaled);
        stage = std::make_shared<ThreadedStage>(shared_from_this(), stageConfig, std::move(initial),
                                                std::move(scaled), m_stats, m_stageFactory);
        m_currentStage = stage;
        // The logged number is 1-based: the first stage logs "Starting stage 1".
        ++m_stageIndex;
        TAVRO_LOG(LogLevel::Info, "Starting stage %d of type %d", static_cast<int>(m_stageIndex),
                  static_cast<int>(stageConfig.type));
    }
    // Outside the suite lock: the stage's first reports may reach the suite at once.
    onPacketLossStageStarted(stageConfig, stage);
    if (stageConfig.type == StageType::Upload) {
        // Filling the pool takes long in a slow build: done here, it stays out of the upload's time.
        makeRandomPool();
    }
    // The stage gets its own owning pointer so it can hand out weak references to itself.
    stage->start(stage);
}

int Suite::currentStageIndex()
{
    ScopedLock guard(m_lock);
    // m_stageIndex counts the stages started, so 0 gives -1, and 3 (after stages 0, 1 and 2) gives
    // 2.
    return static_cast<int>(m_stageIndex) - 1;
}

StageType Suite::currentStageType()
{
    ScopedLock guard(m_lock);
    // This nested call takes m_lock a second time, which works because the suite lock is
    // recursive.
    const int index = currentStageIndex();
    const std::vector<Config::Stage>& configured = m_config.stages();
    if (index < 0 || static_cast<std::size_t>(index) >= configured.size()) {
        return StageType::None;
    }
    return configured[static_cast<std::size_t>(index)].type;
}

const Config::Suite& Suite::config() const
{
    return m_config;
}

std::shared_ptr<ISocketFactory> Suite::socketFactory()
{
    return m_socketFactory;
}

std::shared_ptr<SuiteClock> Suite::clock()
{
    return m_clock;
}

std::shared_ptr<ILock> Suite::createLock(LockLevel level)
{
    return m_threadFactory ? m_threadFactory->createLock(level) : std::make_shared<Posix::Lock>(level);
}

std::shared_ptr<IThreadFactory> Suite::threadFactory()
{
    return m_threadFactory;
}

void Suite::onStageResult(const Reading& reading)
{
    ScopedLock guard(m_lock);
    // Results are keyed by the stage-type number, so a second stage of the same type overwrites
    // the first.
    m_results[static_cast<int>(currentStageType())] = reading;
}

void Suite::cancelCurrentStage()
{
    std::shared_ptr<ThreadedStage> stage;
    std::uint32_t index = 0;
    {
        ScopedLock guard(m_lock);
        if (!m_currentStage) {
            return;
        }
        // The index is stepped back so the next startNextStage reruns the same configured stage.
        // For example, with m_stageIndex at 3, a cancel sets it to 2 and logs "Stage 2 cancelled".
        stage = std::move(m_currentStage);
        m_currentStage.reset();
        --m_stageIndex;
        index = m_stageIndex;
        dropPacketLossOperation();
    }
    // stop runs outside the suite lock, since the stage takes its own lock and may report back to
    // the suite.
    stage->stop();
    TAVRO_LOG(LogLevel::Info, "Stage %d cancelled", static_cast<int>(index));
}

std::shared_ptr<CommandEncryptor> Suite::createCommandEncryptor()
{
    // No suite lock here: the suite's encryptor locks itself.
    const std::uint32_t seed = m_clock ? lowMicros(m_clock) : static_cast<std::uint32_t>(std::time(nullptr));
    // The new encryptor shares the suite encryptor's cipher object. Without a suite encryptor it
    // has no cipher and keeps its default mode.
    std::shared_ptr<IEncryptor> cipher = m_commandEncryptor ? m_commandEncryptor->cipher() : nullptr;
    auto encryptor = std::make_shared<CommandEncryptor>(std::move(cipher), m_threadFactory, seed);
    if (m_commandEncryptor) {
        encryptor->setMode(m_commandEncryptor->isEncrypted(), m_commandEncryptor->rotation());
    }
    return encryptor;
}

void Suite::setCommandCipher(std::shared_ptr<IEncryptor> cipher)
{
    ScopedLock guard(m_lock);
    if (!m_commandEncryptor) {
        return;
    }
    // The rotation is drawn under the same lock hold as the cipher change, so the cipher and its
    // rotation are set together.
    const std::uint8_t rotation = drawCommandRotationLocked();
    m_commandEncryptor->setCipher(std::move(cipher));
    m_commandEncryptor->setMode(true, rotation);
}

void Suite::resetCommandCipher()
{
    setCommandCipher(std::make_shared<AESEncryptor>());
}

std::uint8_t Suite::drawCommandRotation()
{
    ScopedLock guard(m_lock);
    return drawCommandRotationLocked();
}

std::uint8_t Suite::drawCommandRotationLocked()
{
    if (!m_config.isCommandRotationEnabled()) {
        return 0;
    }
    // The rotation is uniform over 1..25 inclusive; 0 is returned only when rotation is disabled.
    return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 25)(m_random));
}

void Suite::disableCommandEncryption()
{
    // Only the suite encryptor changes. Connection encryptors made afterwards copy its new mode
    // through createCommandEncryptor.
    if (m_commandEncryptor) {
        m_commandEncryptor->setEncrypted(false);
    }
}

void Suite::disableCommandRotation()
{
    if (m_commandEncryptor) {
        m_commandEncryptor->setRotation(0);
    }
}

std::shared_ptr<ConnectionResolver> Suite::createConnectionResolver(const std::vector<Server>& servers,
                                                                    const Config::Stage& stageConfig,
                                                                    Config::ConnectionScope scope)
{
    // Each call builds a fresh strategy, while every resolver shares the suite's single resolver
    // cache.
    std::shared_ptr<ConnectionStrategy> strategy =
        createConnectionStrategy(stageConfig, scope, servers, m_threadFactory);
    return std::make_shared<ConnectionResolver>(m_resolverCache, m_config, stageConfig, m_socketFactory,
                                                std::move(strategy));
}

void Suite::onStageCompleted()
{
    ScopedLock guard(m_lock);
    TAVRO_LOG(LogLevel::Info, "Stage %d completed", static_cast<int>(m_stageIndex));
    // Only the current-stage pointer is released. The index is kept, so startNextStage moves on to
    // the following stage.
    m_currentStage.reset();
}

std::optional<Reading> Suite::latestLatencyReading(StageType type)
{
    ScopedLock guard(m_lock);
    auto found = m_results.find(static_cast<int>(type));
    if (found == m_results.end()) {
        return std::nullopt;
    }
    return found->second;
}

void Suite::addLatencyStats(int latencyKind,
                            const std::deque<EngineStats::LoadedLatency::AggregatedMeasurement>& windows)
{
    ScopedLock guard(m_lock);
    // Without reportSamples the windows are dropped, and no graph samples are stored.
    if (m_config.loadedLatency().reportSamples) {
        m_stats->setGraphSamples(latencyKind, windows);
    }
}

int Suite::randomInt(int lo, int hi)
{
    // The bounds are swapped before the lock is taken: randomInt(5, 2) draws from [2, 5].
    if (hi < lo) {
        std::swap(lo, hi);
    }
    ScopedLock guard(m_lock);
    return std::uniform_int_distribution<int>(lo, hi)(m_random);
}

void Suite::makeRandomPool()
{
    // Made for the first stage that sends payload: most suites (every candidate of a server
    // selection among them) never do, and would each hold a megabyte until they end.
    std::call_once(m_randomPoolMade, [this] {
        // The release store pairs with the acquire load in hasRandomPool. After call_once returns,
        // every caller sees m_randomPool set.
        m_randomPool = std::make_unique<RandomBytePool>(kRandomPoolBytes, m_randomPoolSeed, m_threadFactory);
        m_hasRandomPool.store(true, std::memory_order_release);
    });
}

const std::uint8_t* Suite::takeRandomBytes(std::uint64_t n)
{
    makeRandomPool();
    // makeRandomPool first guarantees the pool exists, even when no upload stage ran before.
    return m_randomPool->take(n);
}

bool Suite::hasRandomPool() const
{
    return m_hasRandomPool.load(std::memory_order_acquire);
}

LocalInterface Suite::probeLocalInterface()
{
    // The first Latency stage's configuration picks the strategy; with none, a default-constructed
    // stage configuration is used.
    Config::Stage stage;
    for (const Config::Stage& configured : m_config.stages()) {
        if (configured.type == StageType::Latency) {
            stage = configured;
            break;
        }
    }
    std::shared_ptr<ConnectionResolver> resolver =
        createConnectionResolver(m_config.servers(), stage, Config::ConnectionScope::Initial);
    // Nothing is sent: asked for its interface facts, the UDP socket connects, and connecting a
    // UDP socket only makes the kernel pick the route to the server, whose local address and
    // interface are the answer. Any port would do; 9 is the discard port, so that even a stray
    // datagram would reach no service.
    std::shared_ptr<ISocketFactory> factory;
    Outcome<ConnectionResolver::Connection> opened = resolver->openUdpSocket(3, factory, kProbePort);
    // A failed open, or an open with no socket, gives a default LocalInterface.
    if (!opened.ok || !opened.value.socket) {
        return LocalInterface();
    }
    LocalInterface local = opened.value.socket->interfaceInfo();
    // The interface facts are read before the socket is closed.
    opened.value.socket->close();
    return local;
}

std::shared_ptr<EngineStats::StageStats> Suite::stageStats(StageType type) const
{
    return m_stats->stats(static_cast<int>(type));
}

std::string Suite::statsJson() const
{
    return jsonObjectText(m_stats->toJson());
}

std::string Suite::stageStatsJson(StageType type) const
{
    boost::property_tree::ptree tree;
    // Loaded latency over TCP has no stage record of its own here; only the suite's graph samples
    // are shown.
    if (type == StageType::LoadedLatencyTcp) {
        boost::property_tree::ptree samples = m_stats->graphSamplesJson();
        // An empty subtree is left out, so the output falls back to "{}".
        if (!samples.empty()) {
            tree.put_child("loadedLatency", samples);
        }
    } else if (const std::shared_ptr<EngineStats::StageStats> record = stageStats(type)) {
        boost::property_tree::ptree stage = record->toJson();
        if (!stage.empty()) {
            tree.put_child(EngineStats::stageTypeName(static_cast<int>(type)), stage);
        }
    }
    return jsonObjectText(tree);
}

std::shared_ptr<SuiteServer> Suite::createSuiteServer(const Server& server)
{
    std::shared_ptr<INameResolver> nameResolver =
        m_socketFactory ? m_socketFactory->createNameResolver() : nullptr;
    return std::make_shared<SuiteServer>(createLock(LockLevel::ServerResolution), m_socketFactory,
                                         std::move(nameResolver), server, m_config.bindSpec());
}

void Suite::setStageFactory(std::shared_ptr<IStageFactory> factory)
{
    ScopedLock guard(m_lock);
    // A null factory restores the engine's default. Stages built earlier keep the factory they
    // were given at construction.
    m_stageFactory = factory ? std::move(factory) : std::make_shared<StageFactory>();
}

std::shared_ptr<IStageFactory> Suite::stageFactory()
{
    ScopedLock guard(m_lock);
    return m_stageFactory;
}

void Suite::createPacketLossOperation(const Config::Stage& firstStage)
{
    // The operation holds the suite only weakly, so it does not keep the suite alive.
    m_packetLoss = std::make_shared<PacketLossSuiteOperation>(
        weak_from_this(), m_config.packetLoss(),
        createConnectionResolver(m_config.servers(), firstStage, Config::ConnectionScope::Initial));
}

void Suite::onPacketLossStageStarted(const Config::Stage& stageConfig,
                                     const std::shared_ptr<ThreadedStage>& stage)
{
    std::shared_ptr<PacketLossSuiteOperation> operation;
    {
        ScopedLock guard(m_lock);
        // The pointer is copied under the lock, and the operation is told of the start outside it.
        operation = m_packetLoss;
    }
    if (operation) {
        operation->onStageStarted(stageConfig, stage ? stage->calculator() : nullptr, stage);
    }
}

void Suite::dropPacketLossOperation()
{
    // Called from cancelCurrentStage with the suite lock already held.
    m_packetLoss.reset();
}

}  // namespace Tavro
