#include "peer/LossTable.h"

#include <algorithm>
#include <cmath>

namespace Tavro::Peer {

namespace {
constexpr std::int64_t kMillion = 1'000'000;
}  // namespace

LossTable::LossTable(double dropRate, double duplicateRate)
    : m_dropRate(std::llround(std::clamp(dropRate, 0.0, 1.0) * kMillion)),
      m_duplicateRate(std::llround(std::clamp(duplicateRate, 0.0, 1.0) * kMillion))
{
}

void LossTable::deliver(Sender& sender, std::int32_t sequence)
{
    LossCounts& counts = sender.counts;
    counts.received += 1;
    counts.highest = std::max<std::int64_t>(counts.highest, sequence);
    if (sequence >= kMaxTrackedSequence) {
        return;
    }
    auto word = static_cast<std::size_t>(sequence) / 64;
    std::uint64_t bit = std::uint64_t{1} << (sequence % 64);
    if (sender.seen.size() <= word) {
        sender.seen.resize(word + 1, 0);
    }
    if (sender.seen[word] & bit) {
        counts.duplicates += 1;
    }
    sender.seen[word] |= bit;
}

LossTable::Sender& LossTable::senderFor(const Key& key)
{
    auto found = m_senders.find(key);
    if (found != m_senders.end()) {
        return found->second;
    }
    if (m_senders.size() >= kMaxSenders) {
        auto oldest = std::min_element(m_senders.begin(), m_senders.end(), [](auto& a, auto& b) {
            return a.second.lastHeard < b.second.lastHeard;
        });
        auto latest = m_latestClient.find(oldest->first.first);
        if (latest != m_latestClient.end() && latest->second == oldest->first.second) {
            m_latestClient.erase(latest);
        }
        m_senders.erase(oldest);
    }
    return m_senders[key];
}

std::vector<LossCounts> LossTable::record(const std::string& token, std::int32_t clientId,
                                          std::int32_t sequence)
{
    std::vector<LossCounts> deliveries;
    if (sequence < 0) {
        return deliveries;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    Sender& sender = senderFor({token, clientId});
    sender.lastHeard = ++m_clock;
    m_latestClient[token] = clientId;

    sender.dropDue += m_dropRate;
    if (sender.dropDue >= kMillion) {
        sender.dropDue -= kMillion;
        return deliveries;
    }
    deliver(sender, sequence);
    deliveries.push_back(sender.counts);
    sender.duplicateDue += m_duplicateRate;
    if (sender.duplicateDue >= kMillion) {
        sender.duplicateDue -= kMillion;
        deliver(sender, sequence);
        deliveries.push_back(sender.counts);
    }
    return deliveries;
}

LossCounts LossTable::counts(const std::string& token, std::optional<std::int32_t> clientId) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!clientId) {
        auto latest = m_latestClient.find(token);
        if (latest == m_latestClient.end()) {
            return {};
        }
        clientId = latest->second;
    }
    auto found = m_senders.find({token, *clientId});
    return found == m_senders.end() ? LossCounts{} : found->second.counts;
}

}  // namespace Tavro::Peer
