/*
 * Gives each new request the factory's configuration by reference, together with the caller's
 * handler and time-out.
 */
#include "http/CurlRequestFactory.h"

#include "http/CurlHttpRequest.h"

namespace Tavro::Http {

CurlRequestFactory::CurlRequestFactory(const CurlConfig& config) : m_config(&config) {}

std::shared_ptr<IRequest> CurlRequestFactory::createRequest(std::shared_ptr<IEventHandler> handler,
                                                            std::int64_t timeoutMs)
{
    // The stored pointer is dereferenced on every call, so the configuration must still exist
    // here.
    return std::make_shared<CurlHttpRequest>(*m_config, std::move(handler), timeoutMs);
}

}  // namespace Tavro::Http
