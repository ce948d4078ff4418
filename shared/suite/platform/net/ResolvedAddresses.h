#pragma once

#include <cstdint>
#include <string>

#include <netdb.h>
#include <sys/socket.h>

#include "platform/errors/Outcome.h"

namespace Tavro {

// A cursor over a resolver result list, which it owns. Walked by whoever tries the addresses of
// a host one after another. Not locked: a caller sharing one between threads guards it.
class ResolvedAddresses {
public:
    // Takes ownership of the list (may be null); the cursor starts on the first entry.
    explicit ResolvedAddresses(addrinfo* head);
    virtual ~ResolvedAddresses();

    ResolvedAddresses(const ResolvedAddresses&) = delete;
    ResolvedAddresses& operator=(const ResolvedAddresses&) = delete;

    virtual const addrinfo* current() const;
    // The current address with the port set (network byte order); all zero without one.
    virtual sockaddr_storage currentSockaddr(uint16_t port) const;
    virtual Outcome<std::string> currentText() const;
    // Moves on; returns the new current entry, or null once past the last one.
    virtual const addrinfo* next();
    virtual void reset();

    // Logs every address from the cursor on, then resets the cursor.
    void logAll();
    bool isExhausted() const { return m_exhausted; }

private:
    addrinfo* m_head;
    addrinfo* m_current;
    bool m_exhausted;
};

// Numeric host text of an IPv4 or IPv6 address. Reads 16 bytes for IPv4 and 28 for any other
// family, so the address must lie in storage at least that large.
Outcome<std::string> socketAddressText(const sockaddr* address);
Outcome<std::string> socketAddressText(const sockaddr_storage& address);

}  // namespace Tavro
