#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "peer/LossTable.h"
#include "peer/PeerOptions.h"
#include "peer/UdpResponder.h"
#include "peer/UploadTally.h"
#include "platform/crypto/IEncryptor.h"
#include "platform/threads/IThreadFactory.h"

namespace Tavro::Peer {

// What every connection and datagram of one running peer shares.
struct PeerContext {
    explicit PeerContext(PeerOptions peerOptions);

    PeerOptions options;
    UploadTally uploads;
    LossTable losses;
    UdpIntake udp;
    std::shared_ptr<IEncryptor> cipher;
    std::shared_ptr<IThreadFactory> threadFactory;
};

// DOWNLOAD streams from this one buffer, filled once. Its bytes are all 0x80 or above, so no
// window of it reads as an "ERROR" reply.
const std::vector<std::uint8_t>& downloadPattern();

}  // namespace Tavro::Peer
