/*
 * Owns the engine state of one run. init creates the thread factory, the monotonic clock and the
 * socket factory, and sets a global logger if none exists. It then has loadEngineConfig parse the
 * JSON document into m_config and append the document's servers to m_servers. getSuite gives each
 * suite its own copy of m_config with a fresh test id. Once setServerSelectionResult has stored a
 * selection with servers, that copy carries the ranked servers instead.
 */
#include "config/SuiteContext.h"

#include "config/DynamicSettings.h"
#include "config/EngineSettings.h"
#include "config/JsonDocument.h"
#include "config/LoadedLatencySettings.h"
#include "config/ServerSelectionSettings.h"
#include "config/Stage.h"
#include "platform/crypto/Uuid.h"
#include "platform/log/DefaultLogger.h"
#include "platform/log/Logger.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/PosixSystemClock.h"
#include "platform/time/SuiteClock.h"

#include <boost/property_tree/exceptions.hpp>

#include <ctime>
#include <stdexcept>

namespace Tavro {

SuiteContext::SuiteContext(std::shared_ptr<Http::IFactory> httpFactory, const std::string& configJson)
    : m_httpFactory(std::move(httpFactory)), m_createdAt(static_cast<int64_t>(std::time(nullptr)))
{
    init(configJson);
}

SuiteContext::~SuiteContext() = default;

bool SuiteContext::init(const std::string& configJson)
{
    // Each call to init creates new platform objects, so calling it again discards any that were
    // installed through the setters.
    m_threadFactory = std::make_shared<Posix::ThreadFactory>();
    auto systemClock = std::make_shared<Posix::SystemClock>();
    m_clock = std::make_shared<SuiteClock>(SuiteClock::Monotonic, systemClock);
    m_socketFactory = std::make_shared<SocketFactory>();
    // An existing global logger is kept. Only when none is set does a default one, built on the
    // new system clock and thread factory, become global.
    if (!globalLogger()) {
        setGlobalLogger(std::make_shared<DefaultLogger>(systemClock, m_threadFactory));
    }
    return loadEngineConfig(configJson);
}

bool SuiteContext::loadEngineConfig(const std::string& configJson)
{
    // The flag is cleared first, so a failed load (including an empty text) reports not loaded
    // even after an earlier success, while the earlier configuration stays in place.
    m_engineConfigLoaded = false;
    if (configJson.empty()) {
        // An empty text returns false without a warning and without touching m_config or
        // m_servers.
        return false;
    }
    try {
        // Everything is built into locals first, so a failure leaves the previous state whole.
        const Config::Tree document = Config::parseJsonDocument(configJson);
        const Config::OptionalNode root(document);
        auto block = [&root](const char* path) { return Config::childNode(root, path); };
        const Config::EngineSettings engine = Config::readEngineSettings(block("suite.global.engine"));
        const Config::DynamicSettings dynamic = Config::readDynamicSettings(block("suite.global.dynamic"));
        const Config::LoadedLatencySettings loadedLatency =
            Config::readLoadedLatencySettings(block("suite.global.loadedLatency"));
        const Config::ServerSelectionSettings serverSelection =
            Config::readServerSelectionSettings(block("suite.testStage.serverSelection"));
        const Config::Latency latency(block("suite.testStage.latency"));
        const Config::PacketLoss packetLoss(block("suite.testStage.packetLoss"));
        // Upload is read before download. A download's invalid connectionStrategies block throws
        // std::logic_error, which the second catch turns into a false return.
        const Config::Stage upload =
            Config::Stage::readTransfer(block("suite.testStage.upload"), StageType::Upload, engine);
        const Config::Stage download =
            Config::Stage::readTransfer(block("suite.testStage.download"), StageType::Download, engine);

        const Config::OptionalNode serverList = block("servers");
        // A missing list is raised as a property-tree path error, so the first catch treats it
        // like a parse failure.
        if (!serverList) {
            throw boost::property_tree::ptree_bad_path("No such node", Config::Tree::path_type("servers"));
        }
        std::vector<Server> servers;
        for (const auto& element : *serverList) {
            // Each list element becomes a Server built with the engine's IPv6 setting.
            servers.emplace_back(element.second, engine.isIPv6Enabled);
        }

        // The built Suite brings a fresh test id, one placeholder server and the ordered stages.
        // Copying it through the setters replaces every field of m_config, so the bind spec,
        // command rotation and update rate return to their defaults and the server list becomes
        // the placeholder.
        const Config::Suite built(engine, dynamic, serverSelection, latency, packetLoss, upload, download);

        m_config.setEngine(built.engine());
        m_config.setDynamic(built.dynamic());
        m_config.setServerSelection(built.serverSelection());
        m_config.setPacketLoss(built.packetLoss());
        m_config.setStages(built.stages());
        m_config.setBindSpec(built.bindSpec());
        m_config.setServers(built.servers());
        m_config.setTestId(built.testId());
        m_config.setCommandRotationEnabled(built.isCommandRotationEnabled());
        m_config.setUpdatesPerSecond(built.updatesPerSecond());
        m_config.setLoadedLatency(loadedLatency);
        // These servers are appended rather than assigned, so a second successful load keeps the
        // servers of the first one.
        m_servers.insert(m_servers.end(), servers.begin(), servers.end());
    } catch (const boost::property_tree::ptree_error&) {
        TAVRO_LOG(LogLevel::Warning, "Engine config json parsing failed.");
        return false;
    } catch (const std::logic_error& error) {
        TAVRO_LOG(LogLevel::Warning, "Engine config rejected: %s", error.what());
        return false;
    }
    // This line is reached only when no exception was thrown, so the flag is set only after
    // m_config and m_servers have both been updated.
    m_engineConfigLoaded = true;
    return true;
}

Config::Suite SuiteContext::getSuite() const
{
    Config::Suite suite(m_config);
    // Every call gets a new id, so two suites taken from one context never share a test id.
    suite.setTestId(makeUuid());
    // Without a selection that has servers, the copy keeps the server list of m_config.
    if (m_serverSelectionResult.hasServers()) {
        suite.setServers(m_serverSelectionResult.servers);
    }
    return suite;
}

void SuiteContext::setServerSelectionResult(const ServerSelectionResult& result)
{
    m_serverSelectionResult.servers = result.servers;
    m_serverSelectionResult.pings = result.pings;
    m_serverSelectionResult.timestamp = result.timestamp;
    m_serverSelectionResult.elapsed = result.elapsed;
}

}  // namespace Tavro
