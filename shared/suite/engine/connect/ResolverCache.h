#pragma once

#include <map>
#include <memory>
#include <string>

#include "config/Server.h"
#include "engine/connect/SuiteServer.h"
#include "platform/net/BindSpec.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/IThreadFactory.h"

namespace Tavro {

// One SuiteServer per endpoint for the whole suite, keyed by "host:port": records that differ in
// any other field share the endpoint made for the first of them. Thread-safe; the lock covers the
// lookup and insertion only, so different endpoints resolve in parallel.
class ResolverCache {
public:
    // `bindSpec` is the suite's local bind choice, handed to every endpoint for its verification
    // connections.
    ResolverCache(std::shared_ptr<IThreadFactory> threadFactory,
                  std::shared_ptr<ISocketFactory> socketFactory, const BindSpec& bindSpec = BindSpec());

    ResolverCache(const ResolverCache&) = delete;
    ResolverCache& operator=(const ResolverCache&) = delete;

    // The endpoint of the record's host and port, created (not yet resolved) on first use.
    std::shared_ptr<SuiteServer> getServer(const Server& server);

private:
    std::shared_ptr<IThreadFactory> m_threadFactory;
    std::shared_ptr<ISocketFactory> m_socketFactory;
    std::shared_ptr<ILock> m_lock;
    std::map<std::string, std::shared_ptr<SuiteServer>> m_servers;
    const BindSpec m_bindSpec;
};

}  // namespace Tavro
