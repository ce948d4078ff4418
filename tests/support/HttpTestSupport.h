#pragma once

#include <cstdint>
#include <string>

namespace Linkgauge::Test {

// Unsets every proxy variable libcurl reads, so HTTP tests reach the local server directly.
void clearProxyEnvironment();

// A file with the given contents in a fresh temporary directory; both go when it is destroyed.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& contents, const std::string& name = "file");
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_directory;
    std::string m_path;
};

// A loopback port held by a TCP socket that is bound but never listens: connections to it are
// refused, and no other server can take the port while this object lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url(const std::string& path) const;  // "http://127.0.0.1:port" + path

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// Sends `request` as-is over one TCP connection to 127.0.0.1:port and returns everything the
// server writes until it closes the connection (reads time out after `timeoutMs`).
std::string rawHttpExchange(std::uint16_t port, const std::string& request, int timeoutMs = 5000);

}  // namespace Linkgauge::Test
