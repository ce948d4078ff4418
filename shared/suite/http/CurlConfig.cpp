#include "http/CurlConfig.h"

#include <curl/curl.h>

namespace Tavro::Http {

CurlConfig::CurlConfig() : m_initialized(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}

CurlConfig::~CurlConfig()
{
    if (m_initialized) {
        curl_global_cleanup();
    }
}

void CurlConfig::setInterface(const BindSpec& binding)
{
    switch (binding.kind) {
        case BindSpecKind::Interface:
            m_interface = "if!" + binding.text;
            break;
        case BindSpecKind::Address:
            m_interface = "host!" + binding.text;
            break;
        default:
            m_interface.clear();
            break;
    }
}

void CurlConfig::setCaCertificatePath(const std::string& path)
{
    m_caCertificatePath = path;
}

}  // namespace Tavro::Http
