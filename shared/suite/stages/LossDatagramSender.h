#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/LoadedLatencySettings.h"

namespace Tavro {

class ISocket;
class SuiteClock;

// The numbered "LOSS" datagrams of one sender on its UDP socket, for the suite-wide packet-loss
// sender and the packet-loss stage alike. A datagram's sequence number is the count written whole
// before it, so a datagram that failed or went out short is sent again under the same number and
// the server's count of distinct numbers compares with sent().
//
// Threads: one thread sends; sent() is that thread's count (publish it for others).
class LossDatagramSender {
public:
    static constexpr std::size_t kDatagramBytes = 1024;

    // With UDP loaded latency on (settings.enableUdp) every datagram carries the suite clock.
    LossDatagramSender(std::shared_ptr<ISocket> socket, std::shared_ptr<SuiteClock> clock, int clientId,
                       std::string token, const Config::LoadedLatencySettings& settings);

    // "LOSS <client id> <sequence> <token>\n", or with UDP loaded latency on,
    // "LOSS <client id> <sequence> <token> <suite-clock µs>\n", into the buffer. Returns the
    // length the formatter reports; a result of kDatagramBytes or more did not fit.
    static int format(SuiteClock* clock, int clientId, char (&buffer)[kDatagramBytes], int sequence,
                      const std::string& token, const Config::LoadedLatencySettings& settings);

    // Formats and writes the next datagram; true when it went out whole, which counts it.
    bool sendNext();
    // Datagrams written whole so far.
    std::int64_t sent() const { return m_sent; }

    const std::shared_ptr<ISocket>& socket() const { return m_socket; }
    int clientId() const { return m_clientId; }
    const std::string& token() const { return m_token; }

private:
    std::shared_ptr<ISocket> m_socket;
    std::shared_ptr<SuiteClock> m_clock;
    int m_clientId;
    std::string m_token;
    Config::LoadedLatencySettings m_settings;
    std::int64_t m_sent = 0;
};

}  // namespace Tavro
