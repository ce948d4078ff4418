#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/InterfaceInfo.h"
#include "config/Server.h"
#include "platform/net/ISocket.h"
#include "platform/net/ResolvedAddresses.h"
#include "platform/net/SocketFactory.h"

namespace Tavro {

// The address part of a "GETIP" reply ("YOURIP <address>"), once decoded. The text is split at
// every blank and every line feed, each one a separator of its own, so "YOURIP\n" gives an empty
// address and "YOURIP" alone gives none. Nothing else of the text is looked at.
std::optional<std::string> parseYourIpReply(const std::string& text);

// Asks a test server, over a control connection of its own, which address the host is seen from,
// and combines the answer with the local facts of that connection. Every failure is logged and
// leaves the fields not yet filled empty; nothing is thrown.
//
// One object serves one thread: lookup() uses the socket without a lock.
class IpLookup {
public:
    static constexpr std::uint8_t kTimeoutSeconds = 10;
    static constexpr std::size_t kReplyBytes = 1024;

    // Opens a TCP connection to the addresses on the server's port. A failed open is logged
    // ("Can't open socket") and leaves no socket; lookup() then returns an empty record.
    IpLookup(std::shared_ptr<ResolvedAddresses> addresses, const Server& server,
             std::shared_ptr<ISocketFactory> socketFactory);
    // An open connection; the command and the reply are letter-rotated by `rotation` (0: none).
    IpLookup(std::shared_ptr<ISocket> socket, std::shared_ptr<ISocketFactory> socketFactory,
             std::uint8_t rotation);
    virtual ~IpLookup();

    IpLookup(const IpLookup&) = delete;
    IpLookup& operator=(const IpLookup&) = delete;

    InterfaceInfo lookup();

    // The external address of one reply as read: its line feed dropped, the rotation undone.
    static std::optional<std::string> externalIpFromReply(std::string reply, std::uint8_t rotation);

private:
    std::shared_ptr<ISocket> m_socket;
    std::shared_ptr<ISocketFactory> m_socketFactory;
    std::uint8_t m_rotation = 0;
};

}  // namespace Tavro
