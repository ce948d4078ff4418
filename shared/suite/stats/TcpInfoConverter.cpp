/*
 * Converts a raw TCP_INFO record into a property tree of named fields. The Offset enum gives each
 * field's byte position in the Linux layout. u8 and u32 read single bytes and 32-bit words from
 * those positions. TcpInfoConverterLinux::convert writes the fields in a fixed order, scaling the
 * round-trip times and turning the congestion window into bytes. create always hands out the Linux
 * converter.
 */
#include "stats/TcpInfoConverter.h"

#include <cstring>

#include "platform/text/NumberText.h"

namespace Tavro::EngineStats {

namespace {

// Byte offsets of the fields in the Linux record.
enum Offset : size_t {
    State = 0,
    CaState = 1,
    Retransmits = 2,
    Probes = 3,
    Backoff = 4,
    Options = 5,
    WindowScales = 6,  // send scale in the low nibble, receive scale in the high nibble
    Rto = 8,
    Ato = 12,
    SndMss = 16,
    RcvMss = 20,
    Unacked = 24,
    Sacked = 28,
    Lost = 32,
    Retrans = 36,
    Fackets = 40,
    LastDataSent = 44,
    LastDataRecv = 52,
    LastAckRecv = 56,
    Pmtu = 60,
    RcvSsthresh = 64,
    Rtt = 68,
    Rttvar = 72,
    SndSsthresh = 76,
    SndCwnd = 80,
    Advmss = 84,
    Reordering = 88,
    RcvRtt = 92,
    RcvSpace = 96,
    TotalRetrans = 100,
};

uint32_t u32(const TcpInfoBuffer& b, size_t offset)
{
    uint32_t value = 0;
    // memcpy avoids an unaligned or type-punned read; the value stays in host byte order.
    std::memcpy(&value, b.data() + offset, sizeof value);
    return value;
}

unsigned u8(const TcpInfoBuffer& b, size_t offset)
{
    // The byte is widened to unsigned so put() formats a number, not a character.
    return b[offset];
}

}  // namespace

std::shared_ptr<TcpInfoConverter> TcpInfoConverter::create()
{
    return std::make_shared<TcpInfoConverterLinux>();
}

boost::property_tree::ptree TcpInfoConverterLinux::convert(const TcpInfoBuffer& b) const
{
    boost::property_tree::ptree t;
    t.put("state", u8(b, State));
    t.put("ca_state", u8(b, CaState));
    t.put("retransmits", u8(b, Retransmits));
    t.put("probes", u8(b, Probes));
    t.put("backoff", u8(b, Backoff));
    t.put("options", u8(b, Options));
    // Two scales share one byte: 0x97 gives snd_wscale 7 and rcv_wscale 9.
    t.put("snd_wscale", u8(b, WindowScales) & 0x0Fu);
    t.put("rcv_wscale", (u8(b, WindowScales) >> 4) & 0x0Fu);
    t.put("rto", u32(b, Rto));
    t.put("ato", u32(b, Ato));
    t.put("snd_mss", u32(b, SndMss));
    t.put("rcv_mss", u32(b, RcvMss));
    t.put("unacked", u32(b, Unacked));
    t.put("sacked", u32(b, Sacked));
    t.put("lost", u32(b, Lost));
    t.put("retrans", u32(b, Retrans));
    t.put("fackets", u32(b, Fackets));
    t.put("last_data_sent", u32(b, LastDataSent));
    t.put("last_data_recv", u32(b, LastDataRecv));
    t.put("last_ack_recv", u32(b, LastAckRecv));
    t.put("pmtu", u32(b, Pmtu));
    t.put("rcv_ssthresh", u32(b, RcvSsthresh));
    t.put("snd_ssthresh", u32(b, SndSsthresh));
    // The kernel reports these times in microseconds, so dividing by 1000 gives milliseconds:
    // 23456 becomes 23.456.
    t.put("rtt", fixed3(u32(b, Rtt) / 1000.0));
    t.put("rttvar", fixed3(u32(b, Rttvar) / 1000.0));
    // The congestion window in segments times the send MSS gives bytes: 10 segments of 1448 give
    // 14480.
    t.put("snd_cwnd", static_cast<uint32_t>(u32(b, SndCwnd) * u32(b, SndMss)));
    t.put("rcv_rtt", fixed3(u32(b, RcvRtt) / 1000.0));
    t.put("advmss", u32(b, Advmss));
    t.put("reordering", u32(b, Reordering));
    t.put("rcv_space", u32(b, RcvSpace));
    t.put("total_retrans", u32(b, TotalRetrans));
    return t;
}

}  // namespace Tavro::EngineStats
