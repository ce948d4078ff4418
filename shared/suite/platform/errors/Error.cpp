/*
 * Builds Error values from codes, messages, causes and system failure numbers, and logs them.
 * Constructors taking one cause store it both as cause and as the first entry of causes, and the
 * list constructor makes cause the first of causes, so readers of either field see the same first
 * cause. The errno and resolver factories produce the message for a system error through
 * systemErrorText.
 */
#include "platform/errors/Error.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "platform/log/Logger.h"

namespace Tavro {

namespace {

// Both strerror_r variants, so the code does not depend on which one the headers declare.
[[maybe_unused]] const char* pickErrorText(int result, const char* buffer)
{
    // This variant returns 0 on success and writes the text into buffer. Any other result gives
    // null, which is reported as an unknown error.
    return result == 0 ? buffer : nullptr;
}

[[maybe_unused]] const char* pickErrorText(const char* result, const char*)
{
    // This variant returns the text itself, which need not be in the buffer.
    return result;
}

}  // namespace

std::string systemErrorText(int errnum)
{
    // The buffer is zero-filled, so if nothing is written it still reads as an empty string.
    char buffer[256] = {0};
    const char* text = pickErrorText(strerror_r(errnum, buffer, sizeof buffer), buffer);
    // Null or empty text falls back to a message that carries the number itself.
    if (text == nullptr || *text == '\0') {
        return "Unknown error " + std::to_string(errnum);
    }
    return text;
}

Error::Error(int code, std::string message) : code(code), message(std::move(message)) {}

Error::Error(int code, int subCode, std::string message)
    : code(code), subCode(subCode), message(std::move(message))
{
}

// Delegates with sub-code 0.
Error::Error(int code, std::string message, const Error& cause) : Error(code, 0, std::move(message), cause) {}

Error::Error(int code, int subCode, std::string message, const Error& cause)
    : code(code), subCode(subCode), message(std::move(message)), cause(std::make_shared<Error>(cause))
{
    causes.push_back(this->cause);
}

Error::Error(int code, std::string message, const std::vector<Error>& causeList)
    : code(code), message(std::move(message))
{
    causes.reserve(causeList.size());
    for (const Error& each : causeList) {
        // Each cause is copied once into its own shared object. Later copies of this Error share
        // these objects.
        causes.push_back(std::make_shared<Error>(each));
    }
    if (!causes.empty()) {
        cause = causes.front();
    }
}

Error Error::fromErrnoValue(int errnum)
{
    // errno 0 means no failure was recorded, so it maps to UnknownError rather than to a
    // SystemError with sub-code 0.
    if (errnum == 0) {
        return Error(ErrorCode::UnknownError, "Unknown error");
    }
    return Error(ErrorCode::SystemError, errnum, systemErrorText(errnum));
}

Error Error::fromErrno()
{
    return fromErrnoValue(errno);
}

Error Error::fromResolverCode(int result)
{
    if (result == 0) {
        return Error(ErrorCode::UnknownError, "Unknown error");
    }
    // EAI_SYSTEM means the real cause is in errno, so the system error replaces the resolver one.
    if (result == EAI_SYSTEM) {
        return fromErrno();
    }
    return Error(ErrorCode::ResolverError, result, gai_strerror(result));
}

bool Error::operator==(const Error& other) const
{
    return code == other.code && subCode == other.subCode && message == other.message;
}

void Error::logWarning(const std::string& prefix) const
{
    // The bracketed number is subCode, not code.
    TAVRO_LOG(LogLevel::Warning, "%s: [%d] %s", prefix.empty() ? "Warning" : prefix.c_str(), subCode,
              message.c_str());
}

void Error::logError(const std::string& prefix) const
{
    TAVRO_LOG(LogLevel::Error, "%s: [%d] %s", prefix.empty() ? "Error" : prefix.c_str(), subCode,
              message.c_str());
}

}  // namespace Tavro
