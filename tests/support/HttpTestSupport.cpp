/*
 * Loopback helpers for the HTTP tests: an environment without proxy variables, a throw-away
 * certificate file, a port that refuses connections, and a raw TCP exchange that bypasses libcurl.
 * The constructors and rawHttpExchange throw std::runtime_error when a call they depend on fails,
 * and each owning type releases its resource in its destructor.
 */
#include "support/HttpTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace Linkgauge::Test {

void clearProxyEnvironment()
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        unsetenv(name);
    }
}

TemporaryFile::TemporaryFile(const std::string& contents, const std::string& name)
{
    // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable; it creates
    // the directory with owner-only permissions.
    std::string pattern = (std::filesystem::temp_directory_path() / "linkgauge-http-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_directory = pattern;
    m_path = m_directory + "/" + name;
    std::ofstream out(m_path, std::ios::binary);
    out << contents;
    if (!out) {
        throw std::runtime_error("cannot write " + m_path);
    }
}

TemporaryFile::~TemporaryFile()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_directory, ignored);
}

RefusingPort::RefusingPort() : m_fd(socket(AF_INET, SOCK_STREAM, 0))
{
    if (m_fd < 0) {
        throw std::runtime_error("socket failed");
    }
    // The zeroed port lets the kernel pick a free ephemeral port at bind; getsockname then reads
    // back which one it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // A constructor that throws runs no destructor, so the descriptor is closed here.
        close(m_fd);
        throw std::runtime_error("bind failed");
    }
    m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort()
{
    close(m_fd);
}

std::string RefusingPort::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string rawHttpExchange(std::uint16_t port, const std::string& request, int timeoutMs)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    // Splits milliseconds into seconds and microseconds: 5000 gives {5, 0} and 1500 gives {1,
    // 500000}. The limit applies to each recv call, not to the whole exchange.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("connect failed");
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result instead of a
        // SIGPIPE that would end the test process.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed; a negative result includes the receive time-out. In both
        // cases whatever arrived so far is returned.
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

}  // namespace Linkgauge::Test
