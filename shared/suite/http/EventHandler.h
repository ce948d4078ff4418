#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "http/IEventHandler.h"

namespace Tavro {
class ISemaphore;
class IThreadFactory;
}  // namespace Tavro

namespace Tavro::Http {

// Lets a caller block until its request's response arrives. Each response is taken by one
// waitForResponse, so a handler serves one outstanding request at a time.
//
// Threads: onResponse comes from the client's request thread, waitForResponse from the caller's.
class EventHandler : public IEventHandler {
public:
    // The semaphore comes from `threadFactory` (an engine stage passes its suite's), a POSIX one
    // without it.
    explicit EventHandler(const std::shared_ptr<IThreadFactory>& threadFactory = nullptr);
    ~EventHandler() override;

    void onResponse(const std::string& requestId, std::shared_ptr<IResponse> response) override;

    // Blocks until a response was delivered, then takes it; empty when the wait itself failed.
    std::shared_ptr<IResponse> waitForResponse();

private:
    std::shared_ptr<ISemaphore> m_semaphore;
    std::mutex m_mutex;
    std::shared_ptr<IResponse> m_response;
};

}  // namespace Tavro::Http
