#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "http/IResponse.h"

namespace Tavro::Http {

// A response read from a finished libcurl handle.
class CurlHttpResponse : public IResponse {
public:
    CurlHttpResponse(CURL* handle, int curlCode, std::string body);
    CurlHttpResponse(CURL* handle, int curlCode);
    ~CurlHttpResponse() override = default;

    bool isSuccess() const override { return m_curlCode == CURLE_OK; }
    std::int64_t statusCode() const override { return m_status; }
    const std::string& body() const override { return m_body; }
    std::string contentType() const override { return m_contentType; }
    // Code 16 (HttpFailure), the libcurl result as sub-code and libcurl's text for it.
    Error error() const override;

private:
    std::int32_t m_curlCode;
    std::int64_t m_status = -1;  // 0: no answer arrived; -1: the handle could not tell
    std::string m_body;
    std::string m_contentType;  // without parameters: the text before the first ";"
};

}  // namespace Tavro::Http
