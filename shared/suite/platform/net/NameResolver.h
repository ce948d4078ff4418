#pragma once

#include <memory>
#include <string>

#include <netdb.h>

#include "platform/errors/Error.h"
#include "platform/net/ResolvedAddresses.h"

namespace Tavro {

// Turns a host name into a cursor over its addresses. Not locked: the last error is plain state.
class INameResolver {
public:
    virtual ~INameResolver();

    // Null on failure, with lastError set.
    virtual std::shared_ptr<ResolvedAddresses> resolve(const std::string& host) = 0;
    virtual Error& lastError();
    virtual void setAAAADisabled(bool disabled);
    virtual bool isAAAADisabled();
    // The system's getaddrinfo, unchanged.
    virtual int getAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);

protected:
    Error m_lastError;
    bool m_aaaaDisabled = false;
};

namespace Posix {

class NameResolver : public INameResolver {
public:
    std::shared_ptr<ResolvedAddresses> resolve(const std::string& host) override;
};

}  // namespace Posix

}  // namespace Tavro
