#pragma once

#include <memory>
#include <string>

namespace Tavro::Http {

class IResponse;

// Receives the response of a request, on the request's own thread.
class IEventHandler {
public:
    virtual void onResponse(const std::string& requestId, std::shared_ptr<IResponse> response) = 0;
    virtual ~IEventHandler() = default;
};

}  // namespace Tavro::Http
