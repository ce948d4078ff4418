#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "http/IEventHandler.h"

namespace Tavro {
class ISemaphore;
}  // namespace Tavro

namespace Tavro::Http {

// Lets a caller block until its request's response arrives. Each response is taken by one
// waitForResponse, so a handler serves one outstanding request at a time.
class EventHandler : public IEventHandler {
public:
    EventHandler();
    void onResponse(const std::string& requestId, std::shared_ptr<IResponse> response) override;
    ~EventHandler() override = default;

    // Blocks until a response was delivered, then returns it.
    std::shared_ptr<IResponse> waitForResponse();

private:
    std::shared_ptr<ISemaphore> m_semaphore;
    std::shared_ptr<IResponse> m_response;
    std::recursive_mutex m_mutex;
};

}  // namespace Tavro::Http
