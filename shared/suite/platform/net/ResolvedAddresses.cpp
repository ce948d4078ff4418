/*
 * Walks a resolver result list as a cursor and turns its entries into socket addresses and numeric
 * text. The constructor takes the list and the destructor frees it. current, next and reset move
 * over the list, with an exhausted flag that stays set from the time next runs past the end until
 * reset. currentSockaddr and currentText copy the entry into zeroed storage before use, and
 * socketAddressText does the numeric conversion for both.
 */
#include "platform/net/ResolvedAddresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log/Logger.h"

namespace Tavro {

namespace {

constexpr socklen_t kIpv4Length = sizeof(sockaddr_in);   // 16
constexpr socklen_t kIpv6Length = sizeof(sockaddr_in6);  // 28
// Room for the longest numeric IPv6 text plus the terminator.
constexpr std::size_t kAddressTextSize = 46;

}  // namespace

ResolvedAddresses::ResolvedAddresses(addrinfo* head)
    : m_head(head), m_current(head), m_exhausted(head == nullptr)
{
}

ResolvedAddresses::~ResolvedAddresses()
{
    if (m_head != nullptr) {
        freeaddrinfo(m_head);
    }
}

const addrinfo* ResolvedAddresses::current() const
{
    return m_current;
}

sockaddr_storage ResolvedAddresses::currentSockaddr(uint16_t port) const
{
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    if (m_current == nullptr || m_current->ai_addr == nullptr) {
        TAVRO_LOG(LogLevel::Error, "No current address.");
        return storage;
    }
    // Clamped to the storage size, so an oversized ai_addrlen cannot overrun the copy.
    const std::size_t length = std::min<std::size_t>(m_current->ai_addrlen, sizeof storage);
    std::memcpy(&storage, m_current->ai_addr, length);
    // The port is written in network order; a family other than IPv4 or IPv6 keeps its copied
    // bytes and is only logged.
    if (storage.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    } else if (storage.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
    } else {
        TAVRO_LOG(LogLevel::Error, "Invalid family type.");
    }
    return storage;
}

Outcome<std::string> ResolvedAddresses::currentText() const
{
    if (m_current == nullptr || m_current->ai_addr == nullptr) {
        return Outcome<std::string>::failure(Error(ErrorCode::NoAddress, "No address available"));
    }
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    std::memcpy(&storage, m_current->ai_addr, std::min<std::size_t>(m_current->ai_addrlen, sizeof storage));
    return socketAddressText(storage);
}

const addrinfo* ResolvedAddresses::next()
{
    if (!m_exhausted) {
        // Once exhausted, further calls keep returning null without touching the cursor.
        m_current = m_current != nullptr ? m_current->ai_next : nullptr;
        if (m_current == nullptr) {
            m_exhausted = true;
        }
    }
    return m_current;
}

void ResolvedAddresses::reset()
{
    m_current = m_head;
    m_exhausted = m_head == nullptr;
}

void ResolvedAddresses::logAll()
{
    int number = 1;
    while (m_current != nullptr) {
        const Outcome<std::string> text = currentText();
        if (text.ok) {
            TAVRO_LOG(LogLevel::Info, "Resolved address %d: %s", number, text.value.c_str());
        } else {
            TAVRO_LOG(LogLevel::Info, "Failed to convert resolved address #%d to a ip string: [%d] %s",
                      number, text.error.subCode, text.error.message.c_str());
        }
        next();
        ++number;
    }
    // logAll walks the shared cursor, so resetting puts it back on the first entry, not where it
    // started.
    reset();
}

Outcome<std::string> socketAddressText(const sockaddr* address)
{
    char host[kAddressTextSize] = {0};
    const socklen_t length = address->sa_family == AF_INET ? kIpv4Length : kIpv6Length;
    const int result = getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (result != 0) {
        // EAI_SYSTEM means the cause is in errno, so errno is reported instead of the resolver
        // code.
        if (result == EAI_SYSTEM) {
            return Outcome<std::string>::failure(Error::fromErrnoValue(errno));
        }
        return Outcome<std::string>::failure(Error(ErrorCode::ResolverError, result, gai_strerror(result)));
    }
    return Outcome<std::string>::success(host);
}

Outcome<std::string> socketAddressText(const sockaddr_storage& address)
{
    return socketAddressText(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace Tavro
