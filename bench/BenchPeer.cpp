/*
 * Keeps one heap-allocated peer listening on a system-chosen loopback port behind a function-local
 * static pointer. start sets that pointer, and stop and port read it, so start must run first. The
 * socket helpers are blocking loops: connectControl dials the peer, and sendAll, readExactly and
 * readLine retry on EINTR and report a closed or failed stream as false or a short line.
 */
#include "BenchPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "peer/Peer.h"

namespace BenchPeer {

namespace {

// Returns a reference so start can store into the same static pointer the other functions read; it
// stays null until start runs.
Tavro::Peer::Peer*& instance()
{
    static Tavro::Peer::Peer* peer = nullptr;
    return peer;
}

}  // namespace

bool start(std::string& error)
{
    Tavro::Peer::PeerOptions options;
    // Port 0 lets the system pick a free port, which port() then reports.
    options.listen = {"127.0.0.1:0"};
    instance() = new Tavro::Peer::Peer(options);
    return instance()->start(error);
}

void stop()
{
    instance()->stop();
}

std::uint16_t port()
{
    return instance()->port();
}

int connectControl()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool sendAll(int fd, const void* data, std::size_t length)
{
    auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL makes sending to a closed connection return an error instead of raising
        // SIGPIPE.
        ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool readExactly(int fd, std::int64_t n, char* buffer, std::size_t bufferSize)
{
    while (n > 0) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, bufferSize));
        ssize_t got = ::recv(fd, buffer, want, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        n -= got;
    }
    return true;
}

std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    // One byte per recv so nothing past the newline is taken off the socket; at end of stream the
    // partial line, possibly empty, is returned.
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') {
            break;
        }
    }
    return line;
}

}  // namespace BenchPeer
