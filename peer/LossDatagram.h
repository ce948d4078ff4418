#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "peer/LossTable.h"

namespace Tavro::Peer {

// "LOSS <client id> <sequence> <token>[ <stamp>]\n"; the token may be empty when the client
// greeted without an id.
struct LossDatagram {
    std::int32_t clientId = 0;
    std::int32_t sequence = 0;
    std::string token;
    std::optional<std::int64_t> stamp;

    bool operator==(const LossDatagram&) const = default;
};

std::optional<LossDatagram> parseLossDatagram(std::string_view bytes);

// The datagram as the client writes it; parsing it gives the datagram back.
std::string formatLossDatagram(const LossDatagram& datagram);

// "RECV <sequence> <stamp> [<received> <highest> <duplicates>]\n", the brackets literal; counts
// are capped to what a signed 32-bit reader takes.
std::string formatRecv(std::int32_t sequence, std::int64_t stamp, const LossCounts& counts);

// "PLOSS <received> <duplicates> <highest>\n": note the other order than RECV.
std::string formatPloss(const LossCounts& counts);

}  // namespace Tavro::Peer
