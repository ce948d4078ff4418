#pragma once

#include <cstdint>
#include <memory>

#include "http/ISession.h"

namespace Tavro::Http {

class IEventHandler;
class IFactory;

// Asks its factory for requests with the stored handler and time-out.
class DefaultSession : public ISession {
public:
    DefaultSession(std::shared_ptr<IFactory> factory, std::shared_ptr<IEventHandler> handler,
                   std::int64_t timeoutMs);
    ~DefaultSession() override = default;
    std::shared_ptr<IRequest> createRequest() override;

private:
    std::shared_ptr<IFactory> m_factory;
    std::shared_ptr<IEventHandler> m_handler;
    std::int64_t m_timeoutMs;
};

}  // namespace Tavro::Http
