#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// How failures travel in this code base:
// - a runtime failure (a refused connection, a malformed reply, a missing file) is a value: an
//   Error, or an Outcome that holds one, returned to the caller;
// - an exception means misuse by the calling code (a short key, a null buffer with a length);
// - nothing is thrown out of a thread body. Every thread starts behind a guard that logs such an
//   exception and ends the process with the fatal report's status 2.
namespace Tavro {

// Platform failure codes carried in Tavro::Error::code. Stage codes (0 to 9, and 30 for CPU
// metrics) share the field.
namespace ErrorCode {
enum Value : std::int32_t {
    NoServers = 14,
    NoAddress = 15,
    HttpFailure = 16,
    NotSupported = 17,
    SocketOpenFailed = 18,
    NoDestination = 20,
    SocketNotOpen = 21,
    ReadFailed = 22,
    IncompleteSend = 23,
    ProtocolError = 24,
    SystemError = 26,
    ResolverError = 27,
    UnknownError = 30,
    None = 31,
};
}  // namespace ErrorCode

// A failure as a value. Copies share their cause objects; the causes are never deep-copied
// after construction.
class Error {
public:
    std::int32_t code = ErrorCode::None;
    std::int32_t subCode = 0;
    std::string message;
    std::shared_ptr<Error> cause;
    std::vector<std::shared_ptr<Error>> causes;

    Error() = default;
    Error(int code, std::string message);
    Error(int code, int subCode, std::string message);
    Error(int code, std::string message, const Error& cause);
    Error(int code, int subCode, std::string message, const Error& cause);
    Error(int code, std::string message, const std::vector<Error>& causes);

    static Error fromErrnoValue(int errnum);
    static Error fromErrno();
    // For a getaddrinfo result.
    static Error fromResolverCode(int result);

    // Compares code, sub-code and message; causes are ignored.
    bool operator==(const Error& other) const;
    bool isError() const { return code != ErrorCode::None; }

    // "%s: [%d] %s" with prefix (default "Warning"/"Error"), sub-code and message, through the
    // engine logger; nothing happens when no logger is installed.
    void logWarning(const std::string& prefix = std::string()) const;
    void logError(const std::string& prefix = std::string()) const;
};

// The system's text for an errno value (thread-safe).
std::string systemErrorText(int errnum);

}  // namespace Tavro
