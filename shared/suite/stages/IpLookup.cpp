/*
 * Finds the host's external address through a test server. The first IpLookup constructor opens
 * its own socket through the factory; the second takes a socket that is already open. lookup()
 * copies the local interface facts from the socket, writes a letter-rotated "GETIP" command and
 * reads one reply. It then passes the reply to externalIpFromReply, which drops a trailing line
 * feed, undoes the rotation and hands the text to parseYourIpReply. A missing socket, a failed
 * write, a failed read or an unparsable reply leaves the result partly filled.
 */
#include "stages/IpLookup.h"

#include <utility>
#include <vector>

#include "platform/errors/Error.h"
#include "platform/log/Logger.h"
#include "platform/text/LetterRotation.h"

namespace Tavro {

std::optional<std::string> parseYourIpReply(const std::string& text)
{
    // Only the first two pieces matter: stop cutting after the second.
    std::string first;
    std::string second;
    std::size_t piece = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            // Each blank or line feed ends one piece, even when they come in a row: in "YOURIP
            // x", with two blanks, the second blank ends an empty second piece and "x" is never
            // read.
            if (++piece == 2) {
                break;
            }
            continue;
        }
        (piece == 0 ? first : second) += c;
    }
    // A piece count of 0 means no separator was seen, so a lone word is rejected even when it is
    // "YOURIP".
    if (piece == 0 || first != "YOURIP") {
        return std::nullopt;
    }
    return second;
}

IpLookup::IpLookup(std::shared_ptr<ResolvedAddresses> addresses, const Server& server,
                   std::shared_ptr<ISocketFactory> socketFactory)
    : m_socketFactory(std::move(socketFactory))
{
    // Without a factory, no socket is made, and lookup() reports that none is available.
    if (!m_socketFactory) {
        return;
    }
    std::shared_ptr<ISocket> socket =
        m_socketFactory->createSocket(std::move(addresses), server.port, kTimeoutSeconds, -1, -1);
    if (!socket) {
        Error(ErrorCode::SocketOpenFailed, "Cannot create socket.").logError("Can't open socket");
        return;
    }
    const Outcome<int> opened = socket->open();
    if (!opened.ok) {
        opened.error.logError("Can't open socket");
        return;
    }
    m_socket = std::move(socket);
}

IpLookup::IpLookup(std::shared_ptr<ISocket> socket, std::shared_ptr<ISocketFactory> socketFactory,
                   std::uint8_t rotation)
    : m_socket(std::move(socket)),
      m_socketFactory(std::move(socketFactory)),
      m_rotation(static_cast<std::uint8_t>(rotation % 26))  // a whole turn is no turn
{
}

IpLookup::~IpLookup() = default;

std::optional<std::string> IpLookup::externalIpFromReply(std::string reply, std::uint8_t rotation)
{
    // The line feed goes, nothing else: a reply without one keeps its last character.
    if (!reply.empty() && reply.back() == '\n') {
        reply.pop_back();
    }
    // The rotation is undone after the line feed has been dropped. A reply of "YOURIP x\n" becomes
    // "YOURIP x", and the parser returns "x" from the text left after the single separator.
    unrotateLetters(reply, rotation);
    return parseYourIpReply(reply);
}

InterfaceInfo IpLookup::lookup()
{
    InterfaceInfo info;
    // The factory is required here even though lookup() never uses it, so an object built with an
    // open socket but no factory returns an empty record.
    if (!m_socket || !m_socket->isOpen() || !m_socketFactory) {
        TAVRO_LOG(LogLevel::Warning, "No socket available for lookup");
        return info;
    }
    const LocalInterface local = m_socket->interfaceInfo();
    info.internalIp = local.internalIp;
    info.name = local.name;
    info.macAddr = local.macAddr;

    std::string command = "GETIP\n";
    // The whole command, line feed included, goes through the rotation, which is 0 (none) unless
    // the second constructor set one.
    rotateLetters(command, m_rotation);
    const Outcome<std::int64_t> written = m_socket->writeString(command, false);
    if (!written.ok) {
        written.error.logError("Write failed");
        return info;
    }

    std::vector<std::uint8_t> buffer(kReplyBytes);
    // A single read of at most kReplyBytes bytes is taken as the whole reply; a read that reports
    // no bytes counts as a failure.
    const Outcome<std::int64_t> got = m_socket->read(buffer.data(), buffer.size(), false, false);
    if (!got.ok) {
        got.error.logError("Read failed");
        return info;
    }
    if (got.value <= 0) {
        Error(ErrorCode::ReadFailed, "Could not read bytes from result").logError("Read failed");
        return info;
    }
    // Only the bytes that were read go into the text, not the rest of the 1024-byte buffer.
    std::string reply(buffer.begin(), buffer.begin() + got.value);
    if (std::optional<std::string> external = externalIpFromReply(std::move(reply), m_rotation)) {
        info.externalIp = std::move(*external);
    } else {
        TAVRO_LOG(LogLevel::Warning, "Failed parse up lookup response.");
    }
    return info;
}

}  // namespace Tavro
