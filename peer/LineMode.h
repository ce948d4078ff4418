#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/crypto/IEncryptor.h"
#include "platform/threads/IThreadFactory.h"

namespace Tavro::Peer {

// How the lines of one connection are coded: settled by its first line, kept to its end.
struct LineMode {
    bool encrypted = false;
    std::uint8_t rotation = 0;  // plain text with its letters shifted; 0 = as it is

    bool operator==(const LineMode&) const = default;
};

// Decides from the first line, its line end included. The client's encrypted line is an IV of
// random bytes and a ciphertext, so by chance it can look like a rotated greeting ("AB " and
// more); it always decrypts to a command, though, with the key its own IV gives. So:
//  1. a line that decrypts to printable text starting with a known command word is encrypted;
//  2. otherwise printable text is plain, rotated by the distance of its first letter from "H"
//     when it starts like a greeting (two consecutive capitals, then a blank or the end);
//  3. anything else is encrypted when it is long enough to hold an IV (its answer is an error
//     the client can decode), else plain.
// A plain line passes the first test only by chance: its first 16 bytes, taken as an IV, must turn
// the rest into a command. A greeting of "HI " and 15 more bytes does about once in 33,000 (two
// bytes reading "HI" or "ME"); one with a 36-character id about once in eight million.
// The thread factory gives the trial decryption its lock, as every encryptor of the peer has one.
LineMode decideLineMode(std::string_view firstLine, const std::shared_ptr<IEncryptor>& cipher,
                        const std::shared_ptr<IThreadFactory>& threadFactory);

}  // namespace Tavro::Peer
