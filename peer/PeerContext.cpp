/*
 * Builds the state that all connections and datagrams of one peer share, and the DOWNLOAD buffer,
 * which is filled once on first use and never freed.
 */
#include "peer/PeerContext.h"

#include <random>

#include "platform/crypto/AESEncryptor.h"
#include "platform/threads/PosixThreadFactory.h"

namespace Tavro::Peer {

// losses is declared before udp, so it is already built when udp is given it.
PeerContext::PeerContext(PeerOptions peerOptions)
    : options(std::move(peerOptions)),
      losses(options.udpDropRate, options.udpDuplicateRate),
      udp(losses),
      cipher(std::make_shared<AESEncryptor>()),
      threadFactory(std::make_shared<Posix::ThreadFactory>())
{
}

const std::vector<std::uint8_t>& downloadPattern()
{
    // Connection threads read it for as long as the process runs: never destroyed.
    static const auto& pattern = *[] {
        // 4 << 20 bytes is 4 MiB; the fixed seed makes every run stream the same bytes.
        auto* bytes = new std::vector<std::uint8_t>(4 << 20);
        std::mt19937 engine(20240607);
        for (auto& byte : *bytes) {
            // Setting the top bit keeps every byte at 0x80 or above.
            byte = static_cast<std::uint8_t>(0x80 | (engine() & 0x7F));
        }
        return bytes;
    }();
    return pattern;
}

}  // namespace Tavro::Peer
