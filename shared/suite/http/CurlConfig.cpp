#include "http/CurlConfig.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace Tavro::Http {

namespace {

// OpenSSL tears its state down from an exit handler by default. A request's thread may still be
// ending its connection, or OpenSSL's own per-thread clean-up may still run, while another thread
// calls exit: the state stays for the process's life instead. Must precede libcurl's initialisation,
// which is OpenSSL's first.
void keepOpenSslUntilTheEnd()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

CurlConfig::CurlConfig()
{
    keepOpenSslUntilTheEnd();
    m_initialized = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
}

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
