/*
 * Keeps one pool of random bytes, filled at construction, and hands out pointers into it. fill
 * draws every byte from the seeded engine, take picks a random window offset, and takeVector
 * copies that window. Both fill and take use the engine, so each use of it is held under m_lock.
 */
#include "platform/crypto/RandomBytePool.h"

#include "platform/log/Logger.h"
#include "platform/threads/ScopedLock.h"

namespace Tavro {

RandomBytePool::RandomBytePool(std::uint64_t size, std::uint32_t seed,
                               std::shared_ptr<IThreadFactory> threadFactory)
    : m_engine(seed), m_bytes(size, 0), m_size(size)
{
    // Without a thread factory no lock is created, and m_lock stays empty.
    if (threadFactory) {
        m_lock = threadFactory->createLock(LockLevel::Record);
    }
    fill();
}

void RandomBytePool::fill()
{
    ScopedLock guard(m_lock);
    for (std::uint8_t& byte : m_bytes) {
        // engine() / 0x01010101 is 0..255 with 255 only for the single top value; drawing again
        // on 255 leaves 0..254 equally likely, stored as 1..255.
        std::uint32_t value;
        do {
            value = static_cast<std::uint32_t>(m_engine()) / 16843009u;
        } while (value == 255);
        byte = static_cast<std::uint8_t>(value + 1);
    }
}

const std::uint8_t* RandomBytePool::take(std::uint64_t n)
{
    if (n == 0) {
        TAVRO_LOG(LogLevel::Info, "Unprocessable request for 0 bytes from buffer");
        return nullptr;
    }
    if (n > m_size) {
        TAVRO_LOG(LogLevel::Warning, "Buffer is too small to fulfill request - requested %llu, have %llu",
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(m_size));
        return nullptr;
    }
    std::uint64_t offset;
    {
        ScopedLock guard(m_lock);
        // The offset ranges over 0..m_size - n inclusive, so the window always ends inside the
        // pool. With 1000 bytes and n = 16, the offset is at most 984.
        offset = std::uniform_int_distribution<std::uint64_t>(0, m_size - n)(m_engine);
    }
    // Only the offset draw is locked. The pool bytes are written only by fill, which runs in the
    // constructor.
    return m_bytes.data() + offset;
}

std::vector<std::uint8_t> RandomBytePool::takeVector(std::uint64_t n)
{
    const std::uint8_t* bytes = take(n);
    if (bytes == nullptr) {
        return {};
    }
    return std::vector<std::uint8_t>(bytes, bytes + n);
}

}  // namespace Tavro
