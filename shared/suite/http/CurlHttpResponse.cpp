/*
 * Builds a response from a finished libcurl handle, copying its status code and bare content type
 * during construction; the handle itself is not kept.
 */
#include "http/CurlHttpResponse.h"

namespace Tavro::Http {

CurlHttpResponse::CurlHttpResponse(CURL* handle, int curlCode)
    : CurlHttpResponse(handle, curlCode, std::string())
{
}

CurlHttpResponse::CurlHttpResponse(CURL* handle, int curlCode, std::string body)
    : m_curlCode(curlCode), m_body(std::move(body))
{
    // A null handle leaves the status at -1 and the content type empty.
    if (handle == nullptr) {
        return;
    }
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
        m_status = status;
    }
    char* contentType = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK &&
        contentType != nullptr) {
        m_contentType = contentType;
        // "text/html; charset=utf-8" becomes "text/html"; with no ";" find returns npos and the
        // whole text stays, spaces before the ";" included.
        m_contentType = m_contentType.substr(0, m_contentType.find(';'));
    }
}

Error CurlHttpResponse::error() const
{
    return Error(ErrorCode::HttpFailure, m_curlCode, curl_easy_strerror(static_cast<CURLcode>(m_curlCode)));
}

}  // namespace Tavro::Http
