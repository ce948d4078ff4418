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

// Decides from the first line, its line end included. A person or a plain client sends printable
// text; the client's encrypted line is an IV of random bytes and a ciphertext, byte-stuffed with
// 0xEF escapes. So, in this order:
//  1. printable text (line end aside) that starts like a greeting (two consecutive capitals, "ZA"
//     wrapping, then a blank or the end) is plain, rotated by the distance of its first letter
//     from "H";
//  2. printable text whose first word is a known command is plain, unrotated;
//  3. a line that decrypts, with the key its own first 16 bytes give, to printable text starting
//     with a known command word is encrypted;
//  4. other printable text is plain; anything else is encrypted when it is long enough to hold an
//     IV (its answer is an error the client can decode), else plain.
// A plain greeting or command is never misread. A client's encrypted line passes for plain only
// when all its bytes are printable, each by a chance of 95 in 256 (an escape never is), and it
// starts like a greeting or a command word (about 3e-5 more). Its first line is "HI" and a
// 36-character id, 55 bytes or more: with the padding most lines carry, all printable about once
// in 1e25, near 4e-30 in all. Other printable text of 18 bytes or more can still decrypt to a
// command, once in 33,000 at 18 bytes ("HI" or "ME" from the last two); it is no command the
// peer serves in either mode.
// The thread factory gives the trial decryption its lock, as every encryptor of the peer has one.
LineMode decideLineMode(std::string_view firstLine, const std::shared_ptr<IEncryptor>& cipher,
                        const std::shared_ptr<IThreadFactory>& threadFactory);

}  // namespace Tavro::Peer
