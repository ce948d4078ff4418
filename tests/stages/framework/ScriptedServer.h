#pragma once

// A TCP server on 127.0.0.1 that answers each line it receives with the next scripted reply, for
// replies the local peer never sends. Connections that send nothing (the resolver's address
// check) are closed and skipped.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackListener.h"

namespace Tavro::Testing {

class ScriptedServer {
public:
    static inline const std::string kClose = "\x01close";    // close the connection instead of replying
    static inline const std::string kSilent = "\x01silent";  // send nothing, keep the connection

    explicit ScriptedServer(std::vector<std::string> replies) : m_replies(std::move(replies))
    {
        m_thread = std::thread([this] { serve(); });
    }

    ~ScriptedServer()
    {
        m_stop = true;
        m_thread.join();
    }

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return m_listener.port(); }

    // Every line received, line end included, in order.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

private:
    void serve()
    {
        std::size_t next = 0;
        while (!m_stop) {
            const Fd connection = m_listener.accept(20);
            const int fd = connection.get();
            if (fd < 0) {
                continue;
            }
            std::string pending;
            bool open = true;
            while (open && !m_stop) {
                if (!waitReadable(fd, 20)) {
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
        }
    }

    std::vector<std::string> m_replies;
    Listener m_listener;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::thread m_thread;
};

}  // namespace Tavro::Testing
