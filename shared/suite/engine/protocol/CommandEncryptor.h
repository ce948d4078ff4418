#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto/IEncryptor.h"
#include "platform/crypto/RandomBytePool.h"
#include "platform/threads/ILock.h"
#include "platform/threads/IThreadFactory.h"

namespace Tavro {

// Turns the text lines of the control protocol into wire bytes and back, for one connection.
//
// Encrypted mode: each line goes out as a fresh 16-byte IV and the AES-256-CTR ciphertext of the
// text (plus, usually, 0xEF and up to 20 random padding bytes), byte-stuffed so that it holds no
// 0x00, 0x0A, 0x0D or 0x16, and ended by one 0x0A. The session key is fixed by the first IV the
// connection uses or sees, mixed with the build's session-key constant. Plain mode sends the text
// as it is; letter rotation shifts its letters (nothing in this program switches it on).
//
// The mode fields, the cipher and the key are guarded by the encryptor's own lock, which is
// innermost: the encryptor never calls out while holding it.
class CommandEncryptor {
public:
    static constexpr std::size_t kPoolSize = 1024;
    static constexpr std::size_t kIvSize = 16;
    static constexpr std::size_t kKeySize = 32;
    static constexpr int kMaxPadding = 20;
    static constexpr std::uint8_t kEscape = 0xEF;

    CommandEncryptor(std::shared_ptr<IEncryptor> cipher, std::shared_ptr<IThreadFactory> threadFactory,
                     std::uint32_t seed);

    // One command text (its one trailing "\n" is replaced by the framing) into wire bytes.
    std::vector<std::uint8_t> encode(const char* text, std::size_t length, bool framed);

    // Wire bytes of one reply back into text. Never fails: malformed input gives empty or
    // shortened text. In plain mode the reply keeps its line end.
    std::string decode(const std::vector<std::uint8_t>& bytes, bool framed);
    std::string decode(const std::string& bytes, bool framed);

    // Settles the mode from the first bytes of a peer that never had its mode set: a greeting
    // whose first two letters are consecutive gives plain text with that rotation; 16 or more
    // bytes with one outside letters, digits, blank, "-", "." and "_" give encrypted mode.
    void detectPeerMode(const std::uint8_t* bytes, std::size_t length);

    void setMode(bool encrypted, std::uint8_t rotation);
    bool isEncrypted() const;
    void setEncrypted(bool encrypted);
    std::uint8_t rotation() const;
    void setRotation(std::uint8_t rotation);
    bool isActive() const;

    void setCipher(std::shared_ptr<IEncryptor> cipher);
    std::shared_ptr<IEncryptor> cipher() const;

    // Builds the key from this IV when there is none yet; afterwards the key never changes.
    const std::vector<std::uint8_t>& sessionKey(const std::vector<std::uint8_t>& iv);
    // The key as it is: empty before the first message.
    const std::vector<std::uint8_t>& storedSessionKey() const;

    // 16 consecutive pool bytes at a random offset.
    std::vector<std::uint8_t> newIv();

private:
    // The mode and cipher as one consistent copy, taken under the lock.
    struct ModeSnapshot {
        std::shared_ptr<IEncryptor> cipher;
        bool encrypted = false;
        std::uint8_t rotation = 0;
    };
    ModeSnapshot modeSnapshot() const;

    std::string decodeEncrypted(const std::uint8_t* bytes, std::size_t length, bool framed,
                                const std::shared_ptr<IEncryptor>& cipher);

    RandomBytePool m_pool;
    std::vector<std::uint8_t> m_sessionKey;
    std::shared_ptr<IEncryptor> m_cipher;
    std::shared_ptr<ILock> m_lock;
    std::shared_ptr<IThreadFactory> m_threadFactory;
    std::mt19937 m_random;
    bool m_modeDetected = false;
    bool m_encrypted = false;
    std::uint8_t m_rotation = 0;
};

}  // namespace Tavro
