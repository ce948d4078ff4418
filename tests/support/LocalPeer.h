#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "peer/Peer.h"

namespace Tavro::Testing {

// A test server listening on a free loopback port only (whatever the options listened on); a
// start that fails fails the test.
inline std::unique_ptr<Peer::Peer> startLocalPeer(Peer::PeerOptions options = {})
{
    options.listen = {"127.0.0.1:0"};
    auto peer = std::make_unique<Peer::Peer>(options);
    std::string error;
    EXPECT_TRUE(peer->start(error)) << error;
    return peer;
}

}  // namespace Tavro::Testing
