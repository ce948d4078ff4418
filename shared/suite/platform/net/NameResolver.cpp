/*
 * Gives the resolver interface its shared state and a pass-through to getaddrinfo. The POSIX
 * resolver asks for TCP stream addresses of either family, or IPv4 only when AAAA is disabled. A
 * success hands the list to a ResolvedAddresses, which owns it and logs it; a failure stores a
 * resolver error as the last error.
 */
#include "platform/net/NameResolver.h"

#include <netinet/in.h>

#include <cstring>

#include "platform/log/Logger.h"

namespace Tavro {

INameResolver::~INameResolver() = default;

Error& INameResolver::lastError()
{
    return m_lastError;
}

void INameResolver::setAAAADisabled(bool disabled)
{
    m_aaaaDisabled = disabled;
}

bool INameResolver::isAAAADisabled()
{
    return m_aaaaDisabled;
}

int INameResolver::getAddrInfo(const char* node, const char* service, const addrinfo* hints,
                               addrinfo** result)
{
    return getaddrinfo(node, service, hints, result);
}

namespace Posix {

std::shared_ptr<ResolvedAddresses> NameResolver::resolve(const std::string& host)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // AI_ADDRCONFIG skips families that have no configured local address.
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_family = AF_UNSPEC;
    if (m_aaaaDisabled) {
        TAVRO_LOG(LogLevel::Info, "Disabling AAAA DNS records");
        hints.ai_family = AF_INET;
    }

    addrinfo* list = nullptr;
    // The call goes through the virtual getAddrInfo, so a subclass can replace the system call.
    const int result = getAddrInfo(host.c_str(), nullptr, &hints, &list);
    if (result == 0) {
        auto addresses = std::make_shared<ResolvedAddresses>(list);
        addresses->logAll();
        return addresses;
    }
    if (list != nullptr) {
        freeaddrinfo(list);
    }
    m_lastError = Error::fromResolverCode(result);
    m_lastError.logWarning("Failed to resolve host " + host + ": ");
    return nullptr;
}

}  // namespace Posix

}  // namespace Tavro
