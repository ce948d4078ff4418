/*
 * Drives one libcurl easy transfer from set-up to a response handed to the handler. The
 * constructor copies the configuration's settings and applies the fixed options, and every later
 * setter goes through keepValid, so any refused option clears m_valid while applyOption leaves its
 * libcurl code in m_setupCode. execute attaches the header list and starts a thread that calls
 * run, which performs the transfer and passes the response to the handler. An invalid request, or
 * one whose thread does not start, gets a failed response at once on the caller's thread, so the
 * setters belong before execute.
 */
#include "http/CurlHttpRequest.h"

#include <algorithm>
#include <cctype>

#include "http/CaBundle.h"
#include "http/CurlConfig.h"
#include "http/CurlHttpResponse.h"
#include "http/IEventHandler.h"
#include "platform/host/Identity.h"
#include "platform/host/RegularFile.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/threads/StartThread.h"

namespace Tavro::Http {

namespace {

std::string redirectProtocolsFor(const std::string& url)
{
    const auto separator = url.find("://");
    std::string scheme = separator == std::string::npos ? std::string() : url.substr(0, separator);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "https" ? "https" : "http,https";
}

}  // namespace

CurlHttpRequest::CurlHttpRequest(const CurlConfig& config, std::shared_ptr<IEventHandler> handler,
                                 std::int64_t timeoutMs)
    : m_verbose(config.isVerbose()),
      m_interface(config.interface()),
      m_caCertificatePath(config.caCertificatePath()),
      m_handle(curl_easy_init()),
      m_handler(std::move(handler)),
      m_caBundleCandidates(caBundleCandidates())
{
    // Without a handle, m_valid stays false and m_setupCode stays CURLE_OK, so execute reports
    // CURLE_FAILED_INIT.
    if (m_handle == nullptr) {
        TAVRO_LOG(LogLevel::Warning, "Failed to initialize request object");
        return;
    }
    // URLs come from the configuration and its servers: any other scheme libcurl knows would read
    // a local file (file://) or send bytes to another kind of service (dict://, gopher://, ...).
    m_valid = setOption(CURLOPT_NOSIGNAL, 1L, "Disable signals") &&
              setOption(CURLOPT_PROTOCOLS_STR, "http,https", "Request protocols") &&
              setOption(CURLOPT_FOLLOWLOCATION, 1L, "Enable redirect follow") &&
              setOption(CURLOPT_MAXREDIRS, kMaxRedirects, "Redirect limit") &&
              setOption(CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "Redirect protocols") &&
              setOption(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1), "HTTP version") &&
              setOption(CURLOPT_USERAGENT, CLI::userAgent(), "User-Agent header") &&
              setOption(CURLOPT_WRITEFUNCTION, &CurlHttpRequest::writeBody, "Write callback") &&
              setOption(CURLOPT_WRITEDATA, static_cast<void*>(this), "Callback data") &&
              setOption(CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs), "Timeout") &&
              setOption(CURLOPT_TCP_KEEPALIVE, 1L, "TCP keep-alive");

    if (!m_interface.empty()) {
        setOption(CURLOPT_INTERFACE, m_interface, "Bind to interface");
    }
    // Each chain stops at its first refused option, so m_setupCode holds that option's code. With
    // verbose on, libcurl's trace goes to ignoreTrace, which drops it.
    if (m_valid && m_verbose) {
        m_valid = setOption(CURLOPT_VERBOSE, 1L, "Verbose output") &&
                  setOption(CURLOPT_DEBUGFUNCTION, &CurlHttpRequest::ignoreTrace, "Trace function");
    }
    // A request whose certificate checks could not be switched on is not sent.
    if (m_valid) {
        // 2 is libcurl's setting for checking that the certificate matches the host name.
        m_valid = setOption(CURLOPT_SSL_VERIFYPEER, 1L, "Verify peer") &&
                  setOption(CURLOPT_SSL_VERIFYHOST, 2L, "Verify host");
    }
    if (m_valid && !m_caCertificatePath.empty()) {
        // Counts the bundle as configured, so a later CURLE_SSL_CACERT_BADFILE in perform is
        // reported instead of starting the bundle search.
        m_caPathInUse = true;
        TAVRO_LOG(LogLevel::Info, "Using CA Certificate Path %s", m_caCertificatePath.c_str());
        // libcurl would read a FIFO until a writer comes (for ever). A path that does not open is
        // left to libcurl, which reports an unreadable bundle.
        if (opensAsNonRegularFile(m_caCertificatePath)) {
            TAVRO_LOG(LogLevel::Warning, "CA certificate bundle %s is not a regular file",
                      m_caCertificatePath.c_str());
            // Set by hand because no option failed; execute reports this code.
            m_setupCode = CURLE_SSL_CACERT_BADFILE;
            m_valid = false;
        } else {
            m_valid = setOption(CURLOPT_CAINFO, m_caCertificatePath, "Certificate path");
        }
    }
}

CurlHttpRequest::~CurlHttpRequest()
{
    if (m_handle != nullptr) {
        curl_easy_cleanup(m_handle);
    }
    // curl_slist_free_all accepts a null list; the handle that points at the list is cleaned up
    // first.
    curl_slist_free_all(m_headers);
}

// Both options must take; the URL's redirect protocols replace the constructor's "http,https",
// narrowing them to "https" for an HTTPS URL.
bool CurlHttpRequest::setUrl(const std::string& url)
{
    // A request made over HTTPS never follows a redirect down to plain HTTP.
    return keepValid(setOption(CURLOPT_URL, url, "Request URL") &&
                     setOption(CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocolsFor(url), "Redirect protocols"));
}

bool CurlHttpRequest::setMethod(Method method)
{
    switch (method) {
        case Method::Get:
            return keepValid(setOption(CURLOPT_HTTPGET, 1L, "Request method"));
        case Method::Post:
            return keepValid(setOption(CURLOPT_POST, 1L, "Request method"));
    }
    // Refused before anything was set: the method stays as it was.
    TAVRO_LOG(LogLevel::Warning, "Invalid method provided for HTTP request");
    // Reached only by a value outside the two enum cases; m_valid is left as it was.
    return false;
}

bool CurlHttpRequest::setPostBody(const std::string& body, const std::string& contentType)
{
    // The header joins the list that execute hands to libcurl.
    if (!contentType.empty()) {
        addHeader("Content-Type", contentType);
    }
    // The size first: libcurl then copies that many bytes, zero bytes included, instead of a C
    // string that would end at the first of them.
    return keepValid(setOffsetOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()),
                                     "POST payload size") &&
                     setOption(CURLOPT_COPYPOSTFIELDS, body.data(), "POST payload"));
}

// Only ever clears m_valid, so one failed setter leaves the request invalid for good.
bool CurlHttpRequest::keepValid(bool applied)
{
    if (!applied) {
        m_valid = false;
    }
    return applied;
}

bool CurlHttpRequest::setMaxResponseSize(std::int64_t bytes)
{
    // Read by writeBody during the transfer; a limit of 0 refuses any non-empty body.
    m_maxResponseSize = bytes;
    return true;
}

void CurlHttpRequest::addHeader(const std::string& name, const std::string& value)
{
    const std::string line = name + ": " + value;
    // On failure libcurl returns null and leaves the old list alone; keep it so it is still freed.
    if (curl_slist* list = curl_slist_append(m_headers, line.c_str())) {
        m_headers = list;
    } else {
        // A request without one of its headers is not the request asked for.
        TAVRO_LOG(LogLevel::Warning, "Failed to add header '%s' to HTTP request", name.c_str());
        m_setupCode = CURLE_OUT_OF_MEMORY;
        m_valid = false;
    }
}

void CurlHttpRequest::execute()
{
    // The list is attached only here, so headers added after other setters are still sent; libcurl
    // keeps this pointer rather than a copy, so the list lives until the destructor.
    if (m_valid) {
        keepValid(setOption(CURLOPT_HTTPHEADER, m_headers, "HTTP headers"));
    }
    if (!m_valid) {
        // Sent as it stands, the request would go without what its set-up could not give it (the
        // protocol restriction, the certificate checks, its CA bundle, its URL or body).
        const CURLcode code = m_setupCode != CURLE_OK ? m_setupCode : CURLE_FAILED_INIT;
        // When nothing recorded a code, as with a null handle, CURLE_FAILED_INIT is reported.
        TAVRO_LOG(LogLevel::Warning, "HTTP request not sent: its set-up failed (%s)",
                  curl_easy_strerror(code));
        // The handler hears of the failure on the caller's thread, before execute returns.
        m_response = std::make_shared<CurlHttpResponse>(nullptr, code);
        if (m_handler) {
            m_handler->onResponse(id(), m_response);
        }
        return;
    }
    std::shared_ptr<IThreadFactory> factory = m_threadFactory;
    if (!factory) {
        factory = std::make_shared<Posix::ThreadFactory>();
    }
    // shared_from_this gives the thread a shared owner and needs a shared pointer already owning
    // this request.
    std::shared_ptr<IThread> thread = startThread(*factory, shared_from_this());
    if (!thread || !thread->started()) {
        // No thread will ever answer: hand over a failed response so that no waiter hangs.
        m_response = std::make_shared<CurlHttpResponse>(m_handle, CURLE_FAILED_INIT);
        if (m_handler) {
            m_handler->onResponse(id(), m_response);
        }
    }
}

void CurlHttpRequest::run()
{
    // Runs on the request's thread; the handler is called there too.
    m_response = perform();
    if (m_handler) {
        m_handler->onResponse(id(), m_response);
    }
}

std::shared_ptr<IResponse> CurlHttpRequest::perform()
{
    for (;;) {
        // Each attempt starts from an empty body, so a retry does not append to the failed
        // attempt's bytes; clear also resets error flags a refused write left on the stream.
        m_body.clear();
        m_body.str(std::string());
        m_bodySize = 0;
        const CURLcode code = curl_easy_perform(m_handle);

        std::string effectiveUrl;
        char* url = nullptr;
        if (curl_easy_getinfo(m_handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK) {
            TAVRO_LOG(LogLevel::Warning, "Failed to retrieve effective URL for HTTP request");
        } else if (url != nullptr) {
            effectiveUrl = url;
        }

        // CURLE_OK covers any HTTP status, 404 or 500 included, because no option turns error
        // statuses into failures.
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
            TAVRO_LOG(LogLevel::Info, "HTTP request (effective url: %s) completed with response code %ld",
                      effectiveUrl.c_str(), status);
            return std::make_shared<CurlHttpResponse>(m_handle, code, m_body.str());
        }

        // At most one retry: m_caPathInUse is set before retrying, so a second
        // CURLE_SSL_CACERT_BADFILE falls through to the failure report. When the search finds
        // nothing, the retry runs with the same default bundle.
        if (code == CURLE_SSL_CACERT_BADFILE && !m_caPathInUse) {
            // The default bundle is unreadable: look for one on disk and try once more.
            m_caPathInUse = true;
            const std::string bundle = findCaBundle(m_caBundleCandidates);
            // A refused CAINFO ends the attempt with that option's code, which applyOption kept in
            // m_setupCode.
            if (!bundle.empty() && !keepValid(setOption(CURLOPT_CAINFO, bundle, "Certificate path"))) {
                return std::make_shared<CurlHttpResponse>(m_handle, m_setupCode);
            }
            continue;
        }

        // These names go to the log only; the response carries the libcurl code itself.
        const char* name = "UnknownException";
        if (code == CURLE_COULDNT_CONNECT) {
            name = "Network is Unreachable";
        } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
            name = "HostNotFoundException";
        } else if (code == CURLE_OPERATION_TIMEDOUT) {
            name = "TimeoutException";
        } else if (code == CURLE_SSL_CACERT_BADFILE) {
            name = "could not load CACERT file";
        }
        TAVRO_LOG(LogLevel::Warning, "Failure during HTTP request (effective url: %s)", effectiveUrl.c_str());
        TAVRO_LOG(LogLevel::Warning, "%s", name);
        TAVRO_LOG(LogLevel::Warning, "%s", curl_easy_strerror(code));
        return std::make_shared<CurlHttpResponse>(m_handle, code);
    }
}

size_t CurlHttpRequest::writeBody(char* data, size_t size, size_t count, void* request)
{
    auto* self = static_cast<CurlHttpRequest*>(request);
    const size_t n = size * count;
    // The check avoids overflow. With the default limit of 4194304, a body of 4194000 bytes and a
    // chunk of 400, limit - n is 4193904, which is below the body size, so the chunk is refused.
    // Returning 0 makes libcurl abort with a write error.
    if (self->m_maxResponseSize >= 0) {
        const auto limit = static_cast<std::uint64_t>(self->m_maxResponseSize);
        if (n > limit || static_cast<std::uint64_t>(self->m_bodySize) > limit - n) {
            TAVRO_LOG(LogLevel::Warning, "Received larger HTTP response than expected -- aborting download.");
            return 0;
        }
    }
    self->m_body.write(data, static_cast<std::streamsize>(n));
    // A failed stream write also aborts the transfer.
    if (!self->m_body) {
        return 0;
    }
    self->m_bodySize += static_cast<std::int64_t>(n);
    return n;
}

// Returning 0 lets libcurl carry on; the trace data are dropped.
int CurlHttpRequest::ignoreTrace(CURL*, curl_infotype, char*, size_t, void*)
{
    return 0;
}

bool CurlHttpRequest::setOption(CURLoption option, std::int32_t value, const char* description)
{
    // curl_easy_setopt reads integer options as long through its variable arguments, so narrower
    // values are widened first.
    return setOption(option, static_cast<long>(value), description);
}

bool CurlHttpRequest::setOption(CURLoption option, bool value, const char* description)
{
    return setOption(option, value ? 1L : 0L, description);
}

namespace {

// The code of a failed option is kept in `failure`: a request that is not sent fails with it.
template <typename Value>
bool applyOption(CURL* handle, CURLoption option, Value value, const char* description, CURLcode& failure)
{
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code == CURLE_OK) {
        return true;
    }
    // Overwritten by each failure, so the kept code is that of the last refused option.
    failure = code;
    TAVRO_LOG(LogLevel::Warning, "Failed to set request option '%s': %s", description,
              curl_easy_strerror(code));
    return false;
}

}  // namespace

bool CurlHttpRequest::setOption(CURLoption option, long value, const char* description)
{
    return applyOption(m_handle, option, value, description, m_setupCode);
}

bool CurlHttpRequest::setOffsetOption(CURLoption option, curl_off_t value, const char* description)
{
    return applyOption(m_handle, option, value, description, m_setupCode);
}

bool CurlHttpRequest::setOption(CURLoption option, const std::string& value, const char* description)
{
    // libcurl copies string options, so the pointer need only live for the call.
    return applyOption(m_handle, option, value.c_str(), description, m_setupCode);
}

bool CurlHttpRequest::setOption(CURLoption option, const char* value, const char* description)
{
    return applyOption(m_handle, option, value, description, m_setupCode);
}

bool CurlHttpRequest::setOption(CURLoption option, curl_write_callback value, const char* description)
{
    return applyOption(m_handle, option, value, description, m_setupCode);
}

bool CurlHttpRequest::setOption(CURLoption option, curl_debug_callback value, const char* description)
{
    return applyOption(m_handle, option, value, description, m_setupCode);
}

bool CurlHttpRequest::setOption(CURLoption option, void* value, const char* description)
{
    // Used for CURLOPT_WRITEDATA, which hands this request to writeBody.
    return applyOption(m_handle, option, value, description, m_setupCode);
}

bool CurlHttpRequest::setOption(CURLoption option, curl_slist* value, const char* description)
{
    return applyOption(m_handle, option, value, description, m_setupCode);
}

void CurlHttpRequest::setCaBundleCandidates(std::vector<std::string> candidates)
{
    m_caBundleCandidates = std::move(candidates);
}

bool CurlHttpRequest::overrideDefaultCaBundle(const std::string& path)
{
    // Goes through setOption, not keepValid, and leaves m_caPathInUse false.
    return setOption(CURLOPT_CAINFO, path, "Certificate path");
}

void CurlHttpRequest::setThreadFactory(std::shared_ptr<IThreadFactory> factory)
{
    m_threadFactory = std::move(factory);
}

}  // namespace Tavro::Http
