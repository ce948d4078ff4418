/*
 * Implements LossTable. Announcements are move-only handles that count how many holders a token
 * has, and the last release erases the token with its senders. record takes the lock and picks a
 * sender: the announced one first, else an echo-pool sender for stamped datagrams. take then
 * applies the deterministic drop and duplicate accumulators, and deliver updates the counts and a
 * bitmap of seen sequences. Bitmap blocks are charged to the pool's Budget and given back when a
 * sender is evicted or its token released.
 */
#include "peer/LossTable.h"

#include <algorithm>
#include <cmath>

namespace Tavro::Peer {

namespace {

constexpr std::int64_t kMillion = 1'000'000;

// The least recently heard of a map of senders.
template <typename Map>
typename Map::iterator leastRecentlyHeard(Map& senders)
{
    // A linear scan, and lastHeard values come from the increasing m_clock. The smallest one is
    // the sender untouched the longest.
    return std::min_element(senders.begin(), senders.end(), [](const auto& a, const auto& b) {
        return a.second.lastHeard < b.second.lastHeard;
    });
}

}  // namespace

// The source keeps no table pointer, so its destructor releases nothing and the token is released
// only once.
LossTable::Announcement::Announcement(Announcement&& other) noexcept
    : m_table(std::exchange(other.m_table, nullptr)), m_token(std::move(other.m_token))
{
}

LossTable::Announcement& LossTable::Announcement::operator=(Announcement&& other) noexcept
{
    if (this != &other) {
        // Lets go of the token this handle held before taking over the other one, so its count
        // drops.
        release();
        m_table = std::exchange(other.m_table, nullptr);
        m_token = std::move(other.m_token);
    }
    return *this;
}

LossTable::Announcement::~Announcement()
{
    release();
}

void LossTable::Announcement::release()
{
    if (m_table != nullptr) {
        // Nulls m_table before calling, so a second release() does nothing.
        std::exchange(m_table, nullptr)->release(m_token);
    }
}

// Rates are clamped to 0..1 and kept in millionths: 0.25 becomes 250000, -1 becomes 0 and 2
// becomes 1000000.
LossTable::LossTable(double dropRate, double duplicateRate)
    : m_dropRate(std::llround(std::clamp(dropRate, 0.0, 1.0) * kMillion)),
      m_duplicateRate(std::llround(std::clamp(duplicateRate, 0.0, 1.0) * kMillion))
{
}

LossTable::Announcement LossTable::announce(const std::string& token)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_tokens.find(token);
    if (found == m_tokens.end()) {
        // Only a new token is refused at the limit. A token already held can still gain
        // announcements.
        if (m_tokens.size() >= kMaxAnnouncedTokens) {
            return {};
        }
        found = m_tokens.emplace(token, Token{}).first;
    }
    found->second.announcements += 1;
    return Announcement(this, token);
}

void LossTable::release(const std::string& token)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_tokens.find(token);
    // The token stays while other announcements still hold it.
    if (found == m_tokens.end() || --found->second.announcements > 0) {
        return;
    }
    // Gives the shared announced budget back the blocks of every sender under this token.
    for (const auto& [clientId, sender] : found->second.senders) {
        m_announcedBlocks.used -= sender.seen.size();
    }
    m_tokens.erase(found);
}

void LossTable::deliver(Sender& sender, std::int32_t sequence, Budget& budget)
{
    LossCounts& counts = sender.counts;
    counts.received += 1;
    counts.highest = std::max<std::int64_t>(counts.highest, sequence);

    // For example, sequence 2050 is in block 2 at offset 2, which is bit 2 of word 0.
    std::int32_t index = sequence / kBlockSequences;
    auto block = sender.seen.find(index);
    if (block == sender.seen.end()) {
        // A new block is refused when the sender has 1024 blocks or the pool budget is spent. A
        // later repeat of such a sequence then goes uncounted as a duplicate.
        if (sender.seen.size() >= kMaxBlocksPerSender || budget.used >= budget.limit) {
            return;  // beyond what is remembered: counted, not checked
        }
        block = sender.seen.emplace(index, Block{}).first;
        budget.used += 1;
    }
    auto offset = static_cast<std::size_t>(sequence % kBlockSequences);
    std::uint64_t& word = block->second[offset / 64];
    std::uint64_t bit = std::uint64_t{1} << (offset % 64);
    if (word & bit) {
        counts.duplicates += 1;
    }
    word |= bit;
}

std::vector<LossCounts> LossTable::take(Sender& sender, std::int32_t sequence, Budget& budget)
{
    std::vector<LossCounts> deliveries;
    // Set even when the datagram is dropped, so a sender that keeps sending is not evicted.
    sender.lastHeard = ++m_clock;
    sender.dropDue += m_dropRate;
    // At rate 250000 the accumulator runs 250000, 500000, 750000, 1000000. The fourth datagram is
    // dropped and it falls back to 0.
    if (sender.dropDue >= kMillion) {
        sender.dropDue -= kMillion;
        return deliveries;
    }
    deliver(sender, sequence, budget);
    deliveries.push_back(sender.counts);
    sender.duplicateDue += m_duplicateRate;
    if (sender.duplicateDue >= kMillion) {
        sender.duplicateDue -= kMillion;
        // Delivers the same sequence again; when its block is remembered the bit is already set,
        // so duplicates goes up by one.
        deliver(sender, sequence, budget);
        deliveries.push_back(sender.counts);
    }
    return deliveries;
}

LossTable::Sender* LossTable::announcedSender(const std::string& token, std::int32_t clientId)
{
    auto found = m_tokens.find(token);
    if (found == m_tokens.end()) {
        return nullptr;
    }
    Token& record = found->second;
    // Updated before the sender is found or made, so counts() without a client id follows the last
    // datagram's client.
    record.latestClient = clientId;
    auto sender = record.senders.find(clientId);
    if (sender != record.senders.end()) {
        return &sender->second;
    }
    if (record.senders.size() >= kMaxSendersPerToken) {
        auto oldest = leastRecentlyHeard(record.senders);
        m_announcedBlocks.used -= oldest->second.seen.size();
        record.senders.erase(oldest);
    }
    // operator[] makes a fresh Sender with zero counts and highest -1.
    return &record.senders[clientId];
}

LossTable::Sender& LossTable::echoSender(const std::string& token, std::int32_t clientId)
{
    auto key = std::make_pair(token, clientId);
    auto found = m_echoSenders.find(key);
    if (found != m_echoSenders.end()) {
        return found->second;
    }
    if (m_echoSenders.size() >= kMaxEchoSenders) {
        auto oldest = leastRecentlyHeard(m_echoSenders);
        m_echoBlocks.used -= oldest->second.seen.size();
        m_echoSenders.erase(oldest);
    }
    return m_echoSenders[key];
}

std::vector<LossCounts> LossTable::record(const std::string& token, std::int32_t clientId,
                                          std::int32_t sequence, bool stamped)
{
    // Rejected before any lookup, since a negative sequence would give a negative block offset.
    if (sequence < 0) {
        return {};
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // An announced token wins even for stamped datagrams, so the echo pool only gets tokens nobody
    // announced.
    if (Sender* sender = announcedSender(token, clientId)) {
        return take(*sender, sequence, m_announcedBlocks);
    }
    if (!stamped) {
        return {};  // nobody announced the token, and nobody waits for an echo
    }
    return take(echoSender(token, clientId), sequence, m_echoBlocks);
}

LossCounts LossTable::counts(const std::string& token, std::optional<std::int32_t> clientId) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_tokens.find(token);
    if (found == m_tokens.end()) {
        return {};
    }
    const Token& record = found->second;
    auto sender = record.senders.find(clientId.value_or(record.latestClient));
    return sender == record.senders.end() ? LossCounts{} : sender->second.counts;
}

std::size_t LossTable::trackedBlocks() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_announcedBlocks.used + m_echoBlocks.used;
}

}  // namespace Tavro::Peer
