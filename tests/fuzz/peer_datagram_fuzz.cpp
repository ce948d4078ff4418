// The peer's UDP side: a datagram is parsed, counted in a loss table that lives across inputs
// (some tokens announced, as by greeting connections), and answered with RECV. Beyond not
// crashing: a parsed datagram formats to the client's form, which parses back the same (and is
// the input itself when the input was in that form); the counts stay consistent; the remembered
// sequence numbers stay within their bounds; and the RECV text reads back, as the client reads
// it, to the datagram's numbers and the counts.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "peer/LossDatagram.h"
#include "peer/LossTable.h"

namespace {

using Linkgauge::Fuzz::check;
using Tavro::Peer::LossCounts;
using Tavro::Peer::LossTable;

std::int64_t clamp32(std::int64_t value)
{
    return value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value;
}

void checkRecv(const std::string& text, std::int32_t sequence, std::int64_t stamp, const LossCounts& counts)
{
    // The client's reading: "RECV %d %lld [%d %d %d]".
    int id = 0;
    long long echoed = 0;
    int received = 0;
    int highest = 0;
    int duplicates = 0;
    check(std::sscanf(text.c_str(), "RECV %d %lld [%d %d %d]", &id, &echoed, &received, &highest,
                      &duplicates) == 5,
          "RECV does not read back as the client reads it");
    check(id == sequence && echoed == stamp, "RECV does not echo the datagram's number and stamp");
    check(received == clamp32(counts.received) && highest == clamp32(counts.highest) &&
              duplicates == clamp32(counts.duplicates),
          "RECV does not carry the counts");
}

bool sameCounts(const LossCounts& a, const LossCounts& b)
{
    return a.received == b.received && a.duplicates == b.duplicates && a.highest == b.highest;
}

std::vector<std::string_view> pieces(std::string_view text)
{
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        std::size_t blank = text.find(' ', start);
        out.push_back(text.substr(start, blank - start));
        if (blank == std::string_view::npos) {
            return out;
        }
        start = blank + 1;
    }
}

// The client's form is the input itself, but for the line end and numbers written with leading
// zeros (or "-0"), which read the same.
void checkSameBytes(std::string_view input, std::string_view canonical)
{
    auto in = pieces(input);
    auto out = pieces(canonical);
    check(in.size() == out.size(), "the client's form has another number of fields than the input");
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == out[i]) {
            continue;
        }
        check(i != 0 && i != 3 && !in[i].empty(), "\"LOSS\" or the token did not come out as it went in");
        std::string_view digits = in[i].substr(in[i].front() == '-' ? 1 : 0);
        check((digits.size() > 1 && digits.front() == '0') || digits == "0",
              "a number changed beyond its leading zeros or sign of zero");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Both live as long as the process, as in the peer; the table is bounded however many inputs
    // pass through it.
    static auto& table = *new LossTable(0.1, 0.2);
    static auto& announcements = *new std::deque<LossTable::Announcement>();
    static auto& announced = *new std::deque<std::string>();  // their tokens

    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto datagram = Tavro::Peer::parseLossDatagram(bytes);
    if (!datagram) {
        return 0;
    }
    check(datagram->sequence >= 0, "a datagram was read with a negative sequence number");
    const std::string canonical = Tavro::Peer::formatLossDatagram(*datagram);
    check(Tavro::Peer::parseLossDatagram(canonical) == datagram, "the client's form reads back differently");
    checkSameBytes(bytes, canonical);

    // An odd client id greets first; at most 16 greetings are held, the oldest released.
    if (datagram->clientId % 2 != 0) {
        announcements.push_back(table.announce(datagram->token));
        announced.push_back(datagram->token);
        if (announcements.size() > 16) {
            announcements.pop_front();
            announced.pop_front();
        }
    }
    const bool counted = std::find(announced.begin(), announced.end(), datagram->token) != announced.end();
    const bool stamped = datagram->stamp.has_value();
    const LossCounts before = table.counts(datagram->token, datagram->clientId);
    auto deliveries = table.record(datagram->token, datagram->clientId, datagram->sequence, stamped);
    check(deliveries.size() <= 2, "one datagram made more than two deliveries");
    for (const LossCounts& counts : deliveries) {
        check(counts.received > 0 && counts.duplicates >= 0 && counts.duplicates < counts.received,
              "a delivery's counts are inconsistent");
        check(counts.highest >= datagram->sequence && counts.highest <= INT32_MAX,
              "a delivery's highest sequence number is out of range");
        if (stamped) {
            checkRecv(Tavro::Peer::formatRecv(datagram->sequence, *datagram->stamp, counts),
                      datagram->sequence, *datagram->stamp, counts);
        }
    }
    const LossCounts after = table.counts(datagram->token, datagram->clientId);
    if (counted) {
        // PLOSS sees what the last delivery reported; a dropped datagram changes nothing.
        check(sameCounts(after, deliveries.empty() ? before : deliveries.back()),
              "the counts differ from what the last delivery reported");
    } else {
        check(sameCounts(after, LossCounts{}), "an unannounced token was counted");
        check(stamped || deliveries.empty(), "an unannounced token was answered without a stamp to echo");
    }
    check(table.trackedBlocks() <= LossTable::kMaxAnnouncedBlocks + LossTable::kMaxEchoBlocks,
          "the loss table outgrew its bounds");

    // PLOSS reads back as the client reads it: "PLOSS", received, duplicates, highest id.
    std::string ploss = Tavro::Peer::formatPloss(after);
    int received = 0;
    int duplicates = 0;
    int highest = 0;
    check(std::sscanf(ploss.c_str(), "PLOSS %d %d %d", &received, &duplicates, &highest) == 3,
          "PLOSS does not read back as the client reads it");
    check(received == clamp32(after.received) && duplicates == clamp32(after.duplicates) &&
              highest == clamp32(after.highest),
          "PLOSS does not carry the counts");
    return 0;
}
