/*
 * Builds the default session, which keeps this factory alive through a shared pointer obtained
 * from the factory itself.
 */
#include "http/IFactory.h"

#include "http/DefaultSession.h"

namespace Tavro::Http {

std::shared_ptr<ISession> IFactory::createSession(std::shared_ptr<IEventHandler> handler,
                                                  std::int64_t timeoutMs)
{
    return std::make_shared<DefaultSession>(shared_from_this(), std::move(handler), timeoutMs);
}

}  // namespace Tavro::Http
