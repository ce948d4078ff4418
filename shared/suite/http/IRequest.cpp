/*
 * Base request setup: a generated id, and headers ignored unless a subclass overrides addHeader.
 */
#include "http/IRequest.h"

#include "platform/crypto/Uuid.h"

namespace Tavro::Http {

IRequest::IRequest() : m_id(makeUuid()) {}

void IRequest::addHeader(const std::string&, const std::string&) {}

}  // namespace Tavro::Http
