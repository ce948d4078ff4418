#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Tavro::Peer {

// How the peer's servers (the control server and the HTTP services alike) make room in a full
// table, so that a crowd that connects and then waits cannot keep other clients out.

// One open connection as the choice of a connection to close sees it.
struct HeldConnection {
    static constexpr std::int64_t kBusy = -1;

    std::string_view address;
    std::int64_t
        quietSince;  // while quiet, a stamp that is smaller the longer it has been; negative while busy
};

// Which held connection to close so that a newcomer from `newcomer` gets a place in a full table:
// of the addresses that hold the most connections, the connection quiet the longest, provided
// that address holds more than the newcomer's will once admitted, so that no address is pushed
// below the newcomer's share. Empty when no such connection is quiet.
std::optional<std::size_t> connectionToClose(const std::vector<HeldConnection>& held,
                                             std::string_view newcomer);

// connectionToClose's choice, claimed: claim(index, quietSince) takes that connection for closing
// unless it went back to work since `held` was looked at. A refused one counts as busy from then
// on, and the choice goes on among the rest. The index claimed; empty when none could be.
template <typename Claim>
std::optional<std::size_t> claimConnectionToClose(std::vector<HeldConnection>& held,
                                                  std::string_view newcomer, Claim&& claim)
{
    while (auto chosen = connectionToClose(held, newcomer)) {
        if (claim(*chosen, held[*chosen].quietSince)) {
            return chosen;
        }
        held[*chosen].quietSince = HeldConnection::kBusy;
    }
    return std::nullopt;
}

}  // namespace Tavro::Peer
