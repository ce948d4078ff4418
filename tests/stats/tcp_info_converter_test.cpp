#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "stats/TcpInfoConverter.h"

namespace Tavro::EngineStats {
namespace {

void putU32(TcpInfoBuffer& buffer, size_t offset, uint32_t value)
{
    std::memcpy(buffer.data() + offset, &value, sizeof value);
}

// A record whose every field holds a value of its own, so a field read from the wrong offset
// shows up as a wrong number.
TcpInfoBuffer craftedRecord()
{
    TcpInfoBuffer b{};
    b[0] = 1;     // state
    b[1] = 2;     // ca_state
    b[2] = 3;     // retransmits
    b[3] = 4;     // probes
    b[4] = 5;     // backoff
    b[5] = 255;   // options: an 8-bit field is a number, not a character
    b[6] = 0x7E;  // send scale 14 (low nibble), receive scale 7 (high nibble)
    b[7] = 0xFF;  // flags that are not written
    const std::pair<size_t, uint32_t> words[] = {
        {8, 204000},       // rto
        {12, 40000},       // ato
        {16, 1448},        // snd_mss
        {20, 536},         // rcv_mss
        {24, 11},          // unacked
        {28, 12},          // sacked
        {32, 13},          // lost
        {36, 14},          // retrans
        {40, 15},          // fackets
        {44, 16},          // last_data_sent
        {48, 999999},      // last_ack_sent: not written
        {52, 17},          // last_data_recv
        {56, 18},          // last_ack_recv
        {60, 65535},       // pmtu
        {64, 64076},       // rcv_ssthresh
        {68, 12345},       // rtt, µs
        {72, 500},         // rttvar, µs
        {76, 2147483647},  // snd_ssthresh
        {80, 10},          // snd_cwnd, segments
        {84, 65483},       // advmss
        {88, 3},           // reordering
        {92, 1},           // rcv_rtt, µs
        {96, 65495},       // rcv_space
        {100, 19},         // total_retrans
    };
    for (const auto& [offset, value] : words) {
        putU32(b, offset, value);
    }
    return b;
}

TEST(TcpInfoConverterTest, WritesEveryKeyInOrderWithItsValue)
{
    const boost::property_tree::ptree tree = TcpInfoConverter::create()->convert(craftedRecord());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"state", "1"},
        {"ca_state", "2"},
        {"retransmits", "3"},
        {"probes", "4"},
        {"backoff", "5"},
        {"options", "255"},
        {"snd_wscale", "14"},
        {"rcv_wscale", "7"},
        {"rto", "204000"},
        {"ato", "40000"},
        {"snd_mss", "1448"},
        {"rcv_mss", "536"},
        {"unacked", "11"},
        {"sacked", "12"},
        {"lost", "13"},
        {"retrans", "14"},
        {"fackets", "15"},
        {"last_data_sent", "16"},
        {"last_data_recv", "17"},
        {"last_ack_recv", "18"},
        {"pmtu", "65535"},
        {"rcv_ssthresh", "64076"},
        {"snd_ssthresh", "2147483647"},
        {"rtt", "12.345"},
        {"rttvar", "0.500"},
        {"snd_cwnd", "14480"},
        {"rcv_rtt", "0.001"},
        {"advmss", "65483"},
        {"reordering", "3"},
        {"rcv_space", "65495"},
        {"total_retrans", "19"},
    };
    std::vector<std::pair<std::string, std::string>> actual;
    for (const auto& child : tree) {
        EXPECT_TRUE(child.second.empty()) << child.first;
        actual.emplace_back(child.first, child.second.data());
    }
    EXPECT_EQ(actual, expected);
}

TEST(TcpInfoConverterTest, CongestionWindowBytesWrapAt32Bits)
{
    TcpInfoBuffer b{};
    putU32(b, 80, 0x10000);  // snd_cwnd
    putU32(b, 16, 0x10001);  // snd_mss
    const auto tree = TcpInfoConverterLinux().convert(b);
    EXPECT_EQ(tree.get<std::string>("snd_cwnd"), "65536");
}

TEST(TcpInfoConverterTest, ZeroRecordWritesZeroTimesWithDecimals)
{
    const auto tree = TcpInfoConverterLinux().convert(TcpInfoBuffer{});
    EXPECT_EQ(tree.size(), 31u);
    EXPECT_EQ(tree.get<std::string>("rtt"), "0.000");
    EXPECT_EQ(tree.get<std::string>("snd_wscale"), "0");
    EXPECT_EQ(tree.get<std::string>("rcv_wscale"), "0");
}

}  // namespace
}  // namespace Tavro::EngineStats
