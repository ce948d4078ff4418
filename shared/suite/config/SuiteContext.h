#pragma once

#include "config/Server.h"
#include "config/ServerSelectionResult.h"
#include "config/Suite.h"
#include "http/IFactory.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/time/SuiteClock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {

// The engine context of one run: the engine configuration, the servers of the configuration
// document, the platform objects every suite of the run shares, and the outcome of server
// selection.
class SuiteContext {
public:
    // Creates the shared platform objects and loads the given document (an empty text leaves the
    // configuration at its defaults).
    SuiteContext(std::shared_ptr<Http::IFactory> httpFactory, const std::string& configJson);
    SuiteContext(const SuiteContext&) = delete;
    SuiteContext& operator=(const SuiteContext&) = delete;
    ~SuiteContext();

    bool init(const std::string& configJson);

    // Reads the "suite" blocks and the "servers" list. On success the configuration is replaced
    // and the document's servers are appended. A malformed document, a missing "servers" list or
    // an invalid connection strategy returns false and leaves configuration and servers as they
    // were.
    bool loadEngineConfig(const std::string& configJson);
    bool isEngineConfigLoaded() const { return m_engineConfigLoaded; }

    // A copy of the configuration with a new test id; after a selection with servers it carries
    // the ranked servers.
    Config::Suite getSuite() const;

    void setServerSelectionResult(const ServerSelectionResult& result);

    const std::vector<Server>& servers() const { return m_servers; }
    void setServers(const std::vector<Server>& servers) { m_servers = servers; }
    const std::shared_ptr<IThreadFactory>& threadFactory() const { return m_threadFactory; }
    void setThreadFactory(const std::shared_ptr<IThreadFactory>& factory) { m_threadFactory = factory; }
    const std::shared_ptr<SuiteClock>& clock() const { return m_clock; }
    void setClock(const std::shared_ptr<SuiteClock>& clock) { m_clock = clock; }
    const std::shared_ptr<SocketFactory>& socketFactory() const { return m_socketFactory; }
    void setSocketFactory(const std::shared_ptr<SocketFactory>& factory) { m_socketFactory = factory; }
    const ServerSelectionResult& serverSelectionResult() const { return m_serverSelectionResult; }
    const std::shared_ptr<Http::IFactory>& httpFactory() const { return m_httpFactory; }
    void setHttpFactory(const std::shared_ptr<Http::IFactory>& factory) { m_httpFactory = factory; }
    int64_t createdAt() const { return m_createdAt; }

    // The engine configuration, which the application reads and changes.
    Config::Suite& config() { return m_config; }
    const Config::Suite& config() const { return m_config; }

    // Public for the engine's own readers; the application goes through config().
    Config::Suite m_config;

private:
    std::shared_ptr<IThreadFactory> m_threadFactory;
    std::shared_ptr<SuiteClock> m_clock;
    std::shared_ptr<SocketFactory> m_socketFactory;
    bool m_engineConfigLoaded = false;
    std::vector<Server> m_servers;
    ServerSelectionResult m_serverSelectionResult;
    std::shared_ptr<Http::IFactory> m_httpFactory;
    int64_t m_createdAt = 0;
};

}  // namespace Tavro
