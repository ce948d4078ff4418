#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http/IRequest.h"
#include "platform/threads/Runnable.h"

namespace Tavro {
class IThreadFactory;
}  // namespace Tavro

namespace Tavro::Http {

class CurlConfig;
class IEventHandler;
class IResponse;

// One request over a libcurl easy handle. Built from the configuration's settings, configured by
// the caller, executed once on a thread of its own; it collects the body up to a limit, retries
// once with a CA bundle found on disk when libcurl's default bundle cannot be read, and hands a
// CurlHttpResponse to its handler. Must be owned by a shared pointer (the thread keeps one).
//
// A request whose set-up failed (an option of the constructor or of a setter refused, a header not
// added, a configured CA bundle that is not a regular file) is never sent: execute hands its
// handler a failed response with the libcurl code of what failed.
//
// Requests speak HTTP/1.1 only: libcurl would otherwise offer HTTP/2 over TLS.
// Certificates are always verified. Only http and https URLs are requested; any other scheme fails
// with CURLE_UNSUPPORTED_PROTOCOL before anything is opened. Redirects are followed up to
// kMaxRedirects, to HTTP and HTTPS only, and never from HTTPS down to plain HTTP.
class CurlHttpRequest : public IRequest,
                        public Runnable,
                        public std::enable_shared_from_this<CurlHttpRequest> {
public:
    // Bodies larger than this are refused unless the caller sets a limit of its own.
    static constexpr std::int64_t kDefaultMaxResponseSize = 4 << 20;
    static constexpr long kMaxRedirects = 10;

    CurlHttpRequest(const CurlConfig& config, std::shared_ptr<IEventHandler> handler, std::int64_t timeoutMs);
    ~CurlHttpRequest() override;
    CurlHttpRequest(const CurlHttpRequest&) = delete;
    CurlHttpRequest& operator=(const CurlHttpRequest&) = delete;

    bool isValid() const override { return m_valid; }
    void execute() override;
    bool setUrl(const std::string& url) override;
    bool setMethod(Method method) override;
    // Sends the whole body, zero bytes included.
    bool setPostBody(const std::string& body, const std::string& contentType) override;
    // A negative limit accepts any size.
    bool setMaxResponseSize(std::int64_t bytes) override;
    void addHeader(const std::string& name, const std::string& value) override;
    void run() override;

    // Typed option setting: true when libcurl accepts the option; otherwise logs a warning with
    // the description and returns false. Integer options always reach libcurl as long.
    bool setOption(CURLoption option, std::int32_t value, const char* description);
    bool setOption(CURLoption option, bool value, const char* description);
    bool setOption(CURLoption option, long value, const char* description);
    bool setOption(CURLoption option, const std::string& value, const char* description);
    bool setOption(CURLoption option, const char* value, const char* description);
    bool setOption(CURLoption option, curl_write_callback value, const char* description);
    bool setOption(CURLoption option, curl_debug_callback value, const char* description);
    bool setOption(CURLoption option, void* value, const char* description);
    bool setOption(CURLoption option, curl_slist* value, const char* description);

    // Seams for tests; set them before execute.
    // The files the bundle search tries (default: caBundleCandidates()).
    void setCaBundleCandidates(std::vector<std::string> candidates);
    // Puts a CA bundle in place of libcurl's built-in default without counting as a configured
    // path, so that an unreadable one leads to the bundle search like an unreadable default.
    bool overrideDefaultCaBundle(const std::string& path);
    // The factory that makes the request's thread (default: a fresh platform thread factory).
    void setThreadFactory(std::shared_ptr<IThreadFactory> factory);

private:
    std::shared_ptr<IResponse> perform();
    // For the options that take a curl_off_t (the same type as long on some systems, not on others).
    bool setOffsetOption(CURLoption option, curl_off_t value, const char* description);
    // A setter's result; a failed one makes the request invalid.
    bool keepValid(bool applied);
    static size_t writeBody(char* data, size_t size, size_t count, void* request);
    static int ignoreTrace(CURL* handle, curl_infotype type, char* data, size_t size, void* request);

    bool m_verbose;
    std::string m_interface;
    std::string m_caCertificatePath;
    bool m_valid = false;
    // Why the request is invalid: the code of the last option that failed.
    CURLcode m_setupCode = CURLE_OK;
    bool m_caPathInUse = false;
    curl_slist* m_headers = nullptr;
    CURL* m_handle = nullptr;
    std::ostringstream m_body;
    std::int64_t m_bodySize = 0;
    std::int64_t m_maxResponseSize = kDefaultMaxResponseSize;
    std::shared_ptr<IEventHandler> m_handler;
    std::shared_ptr<IResponse> m_response;
    std::vector<std::string> m_caBundleCandidates;
    std::shared_ptr<IThreadFactory> m_threadFactory;
};

}  // namespace Tavro::Http
