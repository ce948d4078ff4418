#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "platform/threads/ILock.h"
#include "platform/threads/IThreadFactory.h"

namespace Tavro {

// A buffer of random bytes filled once; every request gets a window of it at a random offset.
// The pool is never consumed, so windows may overlap or repeat. Every byte is in 1..255, so a
// payload cut from the pool never holds a zero byte.
class RandomBytePool {
public:
    RandomBytePool(std::uint64_t size, std::uint32_t seed, std::shared_ptr<IThreadFactory> threadFactory);

    // n bytes inside the pool, valid while the pool lives; null (after one log line) for n = 0
    // or n larger than the pool.
    const std::uint8_t* take(std::uint64_t n);
    // A copy of take(n); empty when take gives null.
    std::vector<std::uint8_t> takeVector(std::uint64_t n);

    std::uint64_t size() const { return m_size; }

private:
    void fill();

    std::mt19937 m_engine;
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_size;
    std::shared_ptr<ILock> m_lock;
};

}  // namespace Tavro
