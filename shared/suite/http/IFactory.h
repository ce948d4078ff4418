#pragma once

#include <cstdint>
#include <memory>

namespace Tavro::Http {

class IEventHandler;
class IRequest;
class ISession;

// Makes requests. A factory must be owned by a shared pointer for createSession to work; otherwise
// createSession raises std::bad_weak_ptr.
class IFactory : public std::enable_shared_from_this<IFactory> {
public:
    virtual ~IFactory() = default;
    virtual std::shared_ptr<IRequest> createRequest(std::shared_ptr<IEventHandler> handler,
                                                    std::int64_t timeoutMs) = 0;
    virtual std::shared_ptr<ISession> createSession(std::shared_ptr<IEventHandler> handler,
                                                    std::int64_t timeoutMs);
};

}  // namespace Tavro::Http
