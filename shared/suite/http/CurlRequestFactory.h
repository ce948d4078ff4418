#pragma once

#include "http/IFactory.h"

namespace Tavro::Http {

class CurlConfig;

// Makes CurlHttpRequest objects from the configuration's current settings. Keeps a non-owning
// pointer: the configuration must outlive the factory. Own the factory by std::make_shared so that
// createSession works.
class CurlRequestFactory : public IFactory {
public:
    explicit CurlRequestFactory(const CurlConfig& config);
    ~CurlRequestFactory() override = default;
    std::shared_ptr<IRequest> createRequest(std::shared_ptr<IEventHandler> handler,
                                            std::int64_t timeoutMs) override;

private:
    const CurlConfig* m_config;
};

}  // namespace Tavro::Http
