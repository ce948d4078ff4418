#pragma once

// A small blocking client for the peer tests: real sockets on 127.0.0.1, the real command
// encryptor for encrypted lines, and a time-out on every read so that a silent peer fails the
// test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol/CommandEncryptor.h"
#include "peer/Peer.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/LoopbackListener.h"

namespace PeerTest {

constexpr int kReadTimeoutMs = 5000;

inline std::unique_ptr<Tavro::Peer::Peer> startPeer(Tavro::Peer::PeerOptions options = {})
{
    if (options.listen.empty()) {
        options.listen.push_back("127.0.0.1:0");
    }
    auto peer = std::make_unique<Tavro::Peer::Peer>(options);
    std::string error;
    EXPECT_TRUE(peer->start(error)) << error;
    return peer;
}

using Tavro::Testing::loopback;
using Tavro::Testing::waitReadable;

// Waits until the condition holds. False only when it did not within a limit that catches a
// hang: a sanitizer build on a busy machine may take seconds.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The wire line of an encrypted command under a chosen IV, framed as the client frames it (without
// padding). The encryptor's key comes from that IV when it has none yet, so the same encryptor
// then reads the peer's replies.
inline std::string encryptedLine(Tavro::CommandEncryptor& encryptor, const std::vector<std::uint8_t>& iv,
                                 const std::string& text)
{
    const std::vector<std::uint8_t>& key = encryptor.sessionKey(iv);
    auto cipherText =
        encryptor.cipher()->encrypt(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), iv, key);
    std::vector<std::uint8_t> message(iv);
    message.insert(message.end(), cipherText->begin(), cipherText->end());
    std::string wire;
    for (std::uint8_t byte : message) {
        if (byte == 0x00 || byte == 0x0A || byte == 0x0D || byte == 0x16 || byte == 0xEF) {
            wire += '\xEF';
            wire += static_cast<char>(byte + 1);
        } else {
            wire += static_cast<char>(byte);
        }
    }
    return wire + "\n";
}

class TestClient {
public:
    // sourceAddress: a loopback address of the 127/8 range to connect from (default 127.0.0.1).
    TestClient(std::uint16_t port, bool encrypted, std::uint32_t seed = 7,
               const char* sourceAddress = nullptr)
        : m_encryptor(std::make_shared<Tavro::AESEncryptor>(),
                      std::make_shared<Tavro::Posix::ThreadFactory>(), seed)
    {
        m_encryptor.setMode(encrypted, 0);
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (sourceAddress != nullptr) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
            EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << sourceAddress;
        }
        auto address = loopback(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        EXPECT_TRUE(m_connected) << "cannot connect to port " << port;
    }
    ~TestClient() { ::close(m_fd); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    int fd() const { return m_fd; }
    Tavro::CommandEncryptor& encryptor() { return m_encryptor; }

    // The wire bytes of one command, as the client's sendCommand makes them.
    std::vector<std::uint8_t> encode(const std::string& text)
    {
        return m_encryptor.encode(text.data(), text.size(), true);
    }

    void sendBytes(const void* data, std::size_t length)
    {
        auto* bytes = static_cast<const char*>(data);
        while (length > 0) {
            ssize_t sent = ::send(m_fd, bytes, length, MSG_NOSIGNAL);
            ASSERT_GT(sent, 0) << "send failed";
            bytes += sent;
            length -= static_cast<std::size_t>(sent);
        }
    }
    void sendRaw(const std::string& bytes) { sendBytes(bytes.data(), bytes.size()); }
    std::size_t sendLine(const std::string& text)
    {
        auto wire = encode(text);
        sendBytes(wire.data(), wire.size());
        return wire.size();
    }

    // Bytes up to and including the next "\n"; empty when the peer closed or stayed silent.
    std::string readWireLine(int timeoutMs = kReadTimeoutMs)
    {
        for (;;) {
            auto end = m_pending.find('\n');
            if (end != std::string::npos) {
                std::string line = m_pending.substr(0, end + 1);
                m_pending.erase(0, end + 1);
                return line;
            }
            if (!readMore(timeoutMs)) {
                return {};
            }
        }
    }

    // The next reply line decoded, without its line end.
    std::string readReply(int timeoutMs = kReadTimeoutMs)
    {
        std::string text = m_encryptor.decode(readWireLine(timeoutMs), true);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    std::string request(const std::string& command)
    {
        sendLine(command);
        return readReply();
    }

    // Exactly n bytes (fewer only when the peer closed or went silent).
    std::string readExactly(std::size_t n)
    {
        while (m_pending.size() < n && readMore(kReadTimeoutMs)) {
        }
        std::string bytes = m_pending.substr(0, n);
        m_pending.erase(0, bytes.size());
        return bytes;
    }

    // Whatever one read returns.
    std::string readSome(int timeoutMs = kReadTimeoutMs)
    {
        if (m_pending.empty()) {
            readMore(timeoutMs);
        }
        return std::exchange(m_pending, std::string());
    }

    // True when the peer sent nothing within the time (and did not close).
    bool staysQuiet(int timeoutMs) { return m_pending.empty() && !waitReadable(m_fd, timeoutMs); }

    // True when the stream ends (after any bytes still on their way) within the time-out.
    bool closedByPeer()
    {
        while (readMore(kReadTimeoutMs)) {
        }
        return m_closed;
    }

private:
    bool readMore(int timeoutMs)
    {
        if (!waitReadable(m_fd, timeoutMs)) {
            return false;
        }
        char buffer[65536];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    Tavro::CommandEncryptor m_encryptor;
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_pending;
};

// A UDP socket that talks to the peer's port.
class UdpClient {
public:
    explicit UdpClient(std::uint16_t port) : m_peer(loopback(port))
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    }
    ~UdpClient() { ::close(m_fd); }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void send(const std::string& datagram)
    {
        ASSERT_EQ(::sendto(m_fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer),
                  static_cast<ssize_t>(datagram.size()));
    }

    std::optional<std::string> receive(int timeoutMs = kReadTimeoutMs)
    {
        if (!waitReadable(m_fd, timeoutMs)) {
            return std::nullopt;
        }
        char buffer[2048];
        ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int m_fd = -1;
    sockaddr_in m_peer;
};

}  // namespace PeerTest
