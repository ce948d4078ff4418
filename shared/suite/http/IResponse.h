#pragma once

#include "platform/text/JsonHelpers.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

#include "platform/errors/Error.h"

namespace Tavro::Http {

// The outcome of one request: transfer result, HTTP status, body and content type.
class IResponse {
public:
    virtual ~IResponse() = default;
    // The transfer completed (an HTTP error status still counts as success).
    virtual bool isSuccess() const = 0;
    virtual std::int64_t statusCode() const = 0;
    virtual const std::string& body() const = 0;
    // Rebuilds the tree from the body: JSON when the content type is exactly "application/json",
    // otherwise "key=value" pairs separated by "&" or blanks, each split at its first "=". Never
    // throws: a body that is not valid JSON, or a form nested too deeply, leaves the tree empty and
    // sets parseError().
    virtual const boost::property_tree::ptree& parseBody();
    virtual std::string contentType() const = 0;
    virtual Error error() const = 0;

    // Why the last parseBody could not read the body; code None (31) when it could.
    const Error& parseError() const { return m_parseError; }

    // JSON bodies nested deeper than this are refused before parsing: the parser recurses once
    // per level, and a hostile body must not exhaust the stack.
    static constexpr int kMaxJsonDepth = static_cast<int>(kMaxJsonNesting);
    // Form keys are dotted paths, one tree level per component; a key with more components makes
    // the whole form unreadable.
    static constexpr int kMaxFormKeyDepth = kMaxJsonDepth;

private:
    boost::property_tree::ptree m_tree;
    Error m_parseError;
};

}  // namespace Tavro::Http
