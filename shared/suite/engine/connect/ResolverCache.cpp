/*
 * Hands out one SuiteServer per host and port, building it on first request under the cache lock.
 * Each new endpoint gets its own resolution lock, the shared socket factory, a fresh name resolver
 * and the suite's bind choice.
 */
#include "engine/connect/ResolverCache.h"

#include "platform/threads/ScopedLock.h"

namespace Tavro {

ResolverCache::ResolverCache(std::shared_ptr<IThreadFactory> threadFactory,
                             std::shared_ptr<ISocketFactory> socketFactory, const BindSpec& bindSpec)
    : m_threadFactory(std::move(threadFactory)),
      m_socketFactory(std::move(socketFactory)),
      m_lock(m_threadFactory ? m_threadFactory->createLock(LockLevel::ConnectionChoice) : nullptr),
      m_bindSpec(bindSpec)
{
}

std::shared_ptr<SuiteServer> ResolverCache::getServer(const Server& server)
{
    ScopedLock guard(m_lock);
    const std::string key = server.host + ":" + std::to_string(server.port);
    const auto found = m_servers.find(key);
    if (found != m_servers.end()) {
        return found->second;
    }
    // Resolution starts at the endpoint's first resolve, outside this lock.
    auto endpoint = std::make_shared<SuiteServer>(
        m_threadFactory ? m_threadFactory->createLock(LockLevel::ServerResolution) : nullptr, m_socketFactory,
        m_socketFactory->createNameResolver(), server, m_bindSpec);
    m_servers.emplace(key, endpoint);
    return endpoint;
}

}  // namespace Tavro
