/*
 * Formats and sends numbered "LOSS" datagrams over a UDP socket. format() builds one datagram into
 * a fixed 1024-byte buffer, and sendNext() writes it. m_sent advances only after a write that went
 * out whole, so it is both the next sequence number and the count that sent() reports.
 */
#include "stages/LossDatagramSender.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/net/ISocket.h"
#include "platform/time/SuiteClock.h"

namespace Tavro {

LossDatagramSender::LossDatagramSender(std::shared_ptr<ISocket> socket, std::shared_ptr<SuiteClock> clock,
                                       int clientId, std::string token,
                                       const Config::LoadedLatencySettings& settings)
    : m_socket(std::move(socket)),
      m_clock(std::move(clock)),
      m_clientId(clientId),
      m_token(std::move(token)),
      m_settings(settings)
{
}

int LossDatagramSender::format(SuiteClock* clock, int clientId, char (&buffer)[kDatagramBytes], int sequence,
                               const std::string& token, const Config::LoadedLatencySettings& settings)
{
    if (settings.enableUdp) {
        // Without a clock, the timestamp field is written as 0 rather than being left out.
        const long long stamp = clock ? static_cast<long long>(clock->nowMicros()) : 0LL;
        return std::snprintf(buffer, kDatagramBytes, "LOSS %d %d %s %lld\n", clientId, sequence,
                             token.c_str(), stamp);
    }
    return std::snprintf(buffer, kDatagramBytes, "LOSS %d %d %s\n", clientId, sequence, token.c_str());
}

bool LossDatagramSender::sendNext()
{
    char datagram[kDatagramBytes];
    // Sequence numbers travel as signed 32-bit values.
    const int length =
        format(m_clock.get(), m_clientId, datagram,
               static_cast<int>(std::min<std::int64_t>(m_sent, INT32_MAX)), m_token, m_settings);
    // snprintf returns the length it wanted to write, so a value of 1024 or more means the text
    // was cut short. Such a datagram, or a formatting error, is not sent at all.
    if (length <= 0 || static_cast<std::size_t>(length) >= kDatagramBytes) {
        return false;
    }
    const Outcome<std::int64_t> written =
        m_socket->write(datagram, static_cast<std::size_t>(length), false, false);
    if (!written.ok || written.value != length) {
        return false;
    }
    // Counting only whole writes means a failed or short write is retried under the same number.
    // Once m_sent passes INT32_MAX, every datagram carries INT32_MAX.
    ++m_sent;
    return true;
}

}  // namespace Tavro
