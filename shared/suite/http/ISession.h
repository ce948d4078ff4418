#pragma once

#include <memory>

namespace Tavro::Http {

class IRequest;

// Makes requests that share one event handler and one time-out.
class ISession {
public:
    virtual ~ISession() = default;
    virtual std::shared_ptr<IRequest> createRequest() = 0;
};

}  // namespace Tavro::Http
