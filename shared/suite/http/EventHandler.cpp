#include "http/EventHandler.h"

#include "platform/threads/PosixThreadFactory.h"

namespace Tavro::Http {

EventHandler::EventHandler() : m_semaphore(Posix::ThreadFactory().createSemaphore(0)) {}

void EventHandler::onResponse(const std::string&, std::shared_ptr<IResponse> response)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_response = std::move(response);
    }
    m_semaphore->post();
}

std::shared_ptr<IResponse> EventHandler::waitForResponse()
{
    m_semaphore->wait();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_response;
}

}  // namespace Tavro::Http
