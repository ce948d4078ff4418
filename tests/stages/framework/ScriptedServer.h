#pragma once

// A TCP server on 127.0.0.1 that answers each line it receives with the next scripted reply, for
// replies the local peer never sends. Connections that send nothing (the resolver's address
// check) are closed and skipped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tavro::Testing {

class ScriptedServer {
public:
    static inline const std::string kClose = "\x01close";    // close the connection instead of replying
    static inline const std::string kSilent = "\x01silent";  // send nothing, keep the connection

    explicit ScriptedServer(std::vector<std::string> replies) : m_replies(std::move(replies))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 8);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~ScriptedServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return m_port; }

    // Every line received, line end included, in order.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

private:
    static bool readable(int fd)
    {
        pollfd watch{fd, POLLIN, 0};
        return ::poll(&watch, 1, 20) > 0;
    }

    void serve()
    {
        std::size_t next = 0;
        while (!m_stop) {
            if (!readable(m_listener)) {
                continue;
            }
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            std::string pending;
            bool open = true;
            while (open && !m_stop) {
                if (!readable(fd)) {
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                pending.append(buffer, static_cast<std::size_t>(n));
                for (auto end = pending.find('\n'); open && end != std::string::npos;
                     end = pending.find('\n')) {
                    {
                        std::lock_guard<std::mutex> guard(m_mutex);
                        m_lines.push_back(pending.substr(0, end + 1));
                    }
                    pending.erase(0, end + 1);
                    // Not copied: a reply may be megabytes.
                    const std::string& reply = next < m_replies.size() ? m_replies[next++] : kSilent;
                    if (reply == kClose) {
                        open = false;
                    } else if (reply != kSilent) {
                        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                    }
                }
            }
            ::close(fd);
        }
    }

    std::vector<std::string> m_replies;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::thread m_thread;
};

}  // namespace Tavro::Testing
