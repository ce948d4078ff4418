#pragma once

#include <array>
#include <cstddef>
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

// LOSS datagrams counted per token (the id of "HI") and client id.
//
// A token counts only while a control connection holds an announcement of it: anyone can send
// a datagram, so datagrams of unknown tokens must not push a real sender out or falsify it.
// Datagrams that carry a clock stamp are the exception: the UDP loaded-latency stage sends them
// without ever greeting, and expects a RECV echo with its counts. Those of unannounced tokens
// are counted apart, in a pool of their own that never touches an announced sender.
//
// Everything is bounded: announced tokens, senders per token and in the echo pool (the least
// recently heard goes first), and the sequence numbers remembered for duplicate detection. Those
// are kept in blocks made as numbers are seen, up to a number of blocks per sender and per
// pool; a number beyond them is counted but cannot be recognised as a duplicate.
class LossTable {
public:
    static constexpr std::size_t kMaxAnnouncedTokens = 1024;
    static constexpr std::size_t kMaxSendersPerToken = 8;
    static constexpr std::size_t kMaxEchoSenders = 256;
    static constexpr std::int32_t kBlockSequences = 1024;
    static constexpr std::size_t kMaxBlocksPerSender = 1024;   // a run sends at most 1,000,000
    static constexpr std::size_t kMaxAnnouncedBlocks = 65536;  // about 11 MiB
    static constexpr std::size_t kMaxEchoBlocks = 16384;       // about 3 MiB

    // Keeps its token counted while it lives. An empty one (past kMaxAnnouncedTokens) does not.
    class Announcement {
    public:
        Announcement() = default;
        Announcement(Announcement&& other) noexcept;
        Announcement& operator=(Announcement&& other) noexcept;
        Announcement(const Announcement&) = delete;
        Announcement& operator=(const Announcement&) = delete;
        ~Announcement();

        bool active() const { return m_table != nullptr; }

    private:
        friend class LossTable;
        Announcement(LossTable* table, std::string token) : m_table(table), m_token(std::move(token)) {}
        void release();

        LossTable* m_table = nullptr;
        std::string m_token;
    };

    // The drop and duplicate switches, as shares from 0 to 1. They are applied per sender and
    // deterministically (0.25 drops exactly every fourth datagram) so that tests know the counts.
    LossTable(double dropRate, double duplicateRate);

    // The table must outlive every announcement it gave.
    Announcement announce(const std::string& token);

    // One arriving datagram. Returns the counts after each delivery it stands for: none when the
    // drop switch swallowed it or nobody announced its token and it has no stamp, two when the
    // duplicate switch doubled it.
    std::vector<LossCounts> record(const std::string& token, std::int32_t clientId, std::int32_t sequence,
                                   bool stamped);

    // The counts of one sender of an announced token: the given client id, or else the one heard
    // last.
    LossCounts counts(const std::string& token, std::optional<std::int32_t> clientId) const;

    // Blocks of remembered sequence numbers in use, announced and echo pool together.
    std::size_t trackedBlocks() const;

private:
    using Block = std::array<std::uint64_t, kBlockSequences / 64>;
    struct Sender {
        LossCounts counts;
        std::map<std::int32_t, Block> seen;  // by sequence / kBlockSequences
        std::int64_t dropDue = 0;            // in millionths, like the rates
        std::int64_t duplicateDue = 0;
        std::uint64_t lastHeard = 0;
    };
    struct Token {
        std::size_t announcements = 0;
        std::map<std::int32_t, Sender> senders;
        std::int32_t latestClient = 0;
    };
    // Where a sender's blocks are counted against a limit.
    struct Budget {
        std::size_t used = 0;
        std::size_t limit;
    };

    void release(const std::string& token);
    void deliver(Sender& sender, std::int32_t sequence, Budget& budget);
    std::vector<LossCounts> take(Sender& sender, std::int32_t sequence, Budget& budget);
    Sender* announcedSender(const std::string& token, std::int32_t clientId);
    Sender& echoSender(const std::string& token, std::int32_t clientId);

    std::int64_t m_dropRate;  // millionths, so that 0.1 adds up to exactly one in ten
    std::int64_t m_duplicateRate;
    mutable std::mutex m_lock;
    std::map<std::string, Token> m_tokens;
    std::map<std::pair<std::string, std::int32_t>, Sender> m_echoSenders;
    Budget m_announcedBlocks{0, kMaxAnnouncedBlocks};
    Budget m_echoBlocks{0, kMaxEchoBlocks};
    std::uint64_t m_clock = 0;
};

}  // namespace Tavro::Peer
