#pragma once

#include <cstdint>
#include <string>

namespace Tavro::Http {

enum class Method : std::int32_t {
    Get = 0,
    Post = 1,
};

// One HTTP request: configured by its caller, then executed once on a thread of its own; the
// response goes to the event handler it was made with.
class IRequest {
public:
    IRequest();  // gives the request a fresh UUID text as its id

    virtual bool isValid() const = 0;
    virtual ~IRequest() = default;
    // Starts the transfer on a new thread and returns at once.
    virtual void execute() = 0;
    virtual bool setUrl(const std::string& url) = 0;
    virtual bool setMethod(Method method) = 0;
    virtual bool setPostBody(const std::string& body, const std::string& contentType) = 0;
    virtual bool setMaxResponseSize(std::int64_t bytes) = 0;
    virtual void addHeader(const std::string& name, const std::string& value);

    const std::string& id() const { return m_id; }

private:
    std::string m_id;
};

}  // namespace Tavro::Http
