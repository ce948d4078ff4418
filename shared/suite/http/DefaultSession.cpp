/*
 * Fixes a factory, handler and time-out once, so every createRequest call forwards the same three
 * to the factory.
 */
#include "http/DefaultSession.h"

#include "http/IFactory.h"

namespace Tavro::Http {

DefaultSession::DefaultSession(std::shared_ptr<IFactory> factory, std::shared_ptr<IEventHandler> handler,
                               std::int64_t timeoutMs)
    : m_factory(std::move(factory)), m_handler(std::move(handler)), m_timeoutMs(timeoutMs)
{
}

std::shared_ptr<IRequest> DefaultSession::createRequest()
{
    return m_factory->createRequest(m_handler, m_timeoutMs);
}

}  // namespace Tavro::Http
