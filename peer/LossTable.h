#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tavro::Peer {

// Counts of one sender's LOSS datagrams. received counts every datagram that arrived,
// duplicates included; highest is -1 until one arrived.
struct LossCounts {
    std::int64_t received = 0;
    std::int64_t duplicates = 0;
    std::int64_t highest = -1;
};

// LOSS datagrams counted per token (the id of "HI") and client id. Bounded in both directions:
// duplicate detection covers sequence numbers below kMaxTrackedSequence (a client sends at most
// 1,000,000 per run), and past kMaxSenders the least recently heard sender is forgotten.
class LossTable {
public:
    static constexpr std::int32_t kMaxTrackedSequence = 1 << 22;
    static constexpr std::size_t kMaxSenders = 256;

    // The drop and duplicate switches, as shares from 0 to 1. They are applied per sender and
    // deterministically (0.25 drops exactly every fourth datagram) so that tests know the counts.
    LossTable(double dropRate, double duplicateRate);

    // One arriving datagram. Returns the counts after each delivery it stands for: none when the
    // drop switch swallowed it, two when the duplicate switch doubled it.
    std::vector<LossCounts> record(const std::string& token, std::int32_t clientId, std::int32_t sequence);

    // The counts of one sender of the token: the given client id, or else the one heard last.
    LossCounts counts(const std::string& token, std::optional<std::int32_t> clientId) const;

private:
    struct Sender {
        LossCounts counts;
        std::vector<std::uint64_t> seen;  // bit per sequence number
        std::int64_t dropDue = 0;         // in millionths, like the rates
        std::int64_t duplicateDue = 0;
        std::uint64_t lastHeard = 0;
    };
    using Key = std::pair<std::string, std::int32_t>;

    static void deliver(Sender& sender, std::int32_t sequence);
    Sender& senderFor(const Key& key);

    std::int64_t m_dropRate;  // millionths, so that 0.1 adds up to exactly one in ten
    std::int64_t m_duplicateRate;
    mutable std::mutex m_lock;
    std::map<Key, Sender> m_senders;
    std::map<std::string, std::int32_t> m_latestClient;
    std::uint64_t m_clock = 0;
};

}  // namespace Tavro::Peer
