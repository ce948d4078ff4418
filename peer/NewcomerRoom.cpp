/*
 * Picks the held connection to close for a newcomer. It tallies connections per address and gives
 * up when the largest tally would not exceed the newcomer's own count once admitted; otherwise it
 * returns the longest-quiet connection of a top address.
 */
#include "peer/NewcomerRoom.h"

#include <algorithm>
#include <map>

namespace Tavro::Peer {

std::optional<std::size_t> connectionToClose(const std::vector<HeldConnection>& held,
                                             std::string_view newcomer)
{
    std::map<std::string_view, std::size_t> counts;
    std::size_t most = 0;
    for (const HeldConnection& connection : held) {
        most = std::max(most, ++counts[connection.address]);
    }
    const auto own = counts.find(newcomer);
    const std::size_t newcomerWillHold = (own == counts.end() ? 0 : own->second) + 1;
    // Example: A holds 3 and newcomer B holds 1, so B will hold 2; 3 > 2 lets an A connection go.
    // With A at 2, 2 <= 2 and nothing goes.
    if (most <= newcomerWillHold) {
        return std::nullopt;
    }
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < held.size(); ++i) {
        // Busy entries (negative stamps) are skipped, and on equal stamps the earlier index wins.
        if (held[i].quietSince >= 0 && counts.at(held[i].address) == most &&
            (!chosen || held[i].quietSince < held[*chosen].quietSince)) {
            chosen = i;
        }
    }
    return chosen;
}

}  // namespace Tavro::Peer
