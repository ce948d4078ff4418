#include "peer/UdpResponder.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "peer/LossDatagram.h"
#include "peer/PeerSocket.h"

namespace Tavro::Peer {

void UdpResponder::run()
{
    char buffer[2048];
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        SocketAddress from;
        from.length = sizeof from.storage;
        ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, MSG_DONTWAIT, from.get(), &from.length);
        if (n > 0) {
            handle(buffer, static_cast<std::size_t>(n), from.get(), from.length);
        }
    }
}

void UdpResponder::handle(const char* bytes, std::size_t length, const sockaddr* from, socklen_t fromLength)
{
    auto datagram = parseLossDatagram(std::string_view(bytes, length));
    if (!datagram) {
        return;  // not ours, or garbage: no answer
    }
    auto deliveries =
        m_table.record(datagram->token, datagram->clientId, datagram->sequence, datagram->stamp.has_value());
    for (const LossCounts& counts : deliveries) {
        if (!datagram->stamp) {
            continue;
        }
        std::string reply = formatRecv(datagram->sequence, *datagram->stamp, counts);
        ::sendto(m_fd, reply.data(), reply.size(), MSG_DONTWAIT, from, fromLength);
    }
}

}  // namespace Tavro::Peer
