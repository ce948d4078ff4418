/*
 * Hands a response from the request thread to a waiting caller: onResponse stores it under the
 * mutex and then posts the semaphore, and waitForResponse waits on the semaphore before taking it.
 */
#include "http/EventHandler.h"

#include <utility>

#include "platform/threads/ISemaphore.h"
#include "platform/threads/PosixThreadFactory.h"

namespace Tavro::Http {

EventHandler::EventHandler(const std::shared_ptr<IThreadFactory>& threadFactory)
    : m_semaphore(threadFactory ? threadFactory->createSemaphore(0)
                                : Posix::ThreadFactory().createSemaphore(0))
{
}

EventHandler::~EventHandler() = default;

void EventHandler::onResponse(const std::string&, std::shared_ptr<IResponse> response)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_response = std::move(response);
    }
    if (m_semaphore) {
        m_semaphore->post();
    }
}

std::shared_ptr<IResponse> EventHandler::waitForResponse()
{
    if (!m_semaphore || m_semaphore->wait() != 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Taking the response empties the slot, so two deliveries before one wait leave the second
    // wait returning null.
    return std::exchange(m_response, nullptr);
}

}  // namespace Tavro::Http
