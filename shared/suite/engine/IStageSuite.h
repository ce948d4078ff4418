#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "config/Suite.h"
#include "http/IFactory.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/ILock.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/time/SuiteClock.h"
#include "stats/AggregatedMeasurement.h"

namespace Tavro {

class CommandEncryptor;
class IProgressListener;
class Suite;

// The suite as a stage sees it: what the stages of a run share and ask for, and nothing of how
// the suite runs them. A stage's header then shows its real dependencies, and a stage can be
// built in a test without a whole suite.
//
// Threads: every operation may be called from any stage thread at any time. The random draws
// take the suite's lock; the encryptor and the random pool lock themselves; the rest are plain
// reads of what was fixed at construction. createLock makes a lock at its level of the lock
// order (platform/threads/LockOrder.h).
class IStageSuite {
public:
    virtual ~IStageSuite();

    // The suite as the listeners know it: every report names it. Only passed on, never used.
    virtual std::shared_ptr<Suite> reportingSuite() = 0;
    // The suite listener, where a stage without a listener of its own reports.
    virtual std::shared_ptr<IProgressListener> progressListener() = 0;

    virtual const Config::Suite& config() const = 0;
    // May be empty.
    virtual std::shared_ptr<SuiteClock> clock() = 0;
    // May be empty.
    virtual std::shared_ptr<IThreadFactory> threadFactory() = 0;
    virtual std::shared_ptr<ISocketFactory> socketFactory() = 0;
    virtual const std::shared_ptr<Http::IFactory>& httpFactory() const = 0;
    // A lock from the thread factory, or a POSIX lock without one.
    virtual std::shared_ptr<ILock> createLock(LockLevel level) = 0;

    // Uniform in [lo, hi] (the bounds swapped when hi < lo).
    virtual int randomInt(int lo, int hi) = 0;
    // n random payload bytes, valid while the suite lives; null for 0 or more than the pool holds.
    virtual const std::uint8_t* takeRandomBytes(std::uint64_t n) = 0;

    // A new encryptor for one connection, in the suite's current mode.
    virtual std::shared_ptr<CommandEncryptor> createCommandEncryptor() = 0;
    // A server refused encrypted (or rotated) lines: every later connection starts without.
    virtual void disableCommandEncryption() = 0;
    virtual void disableCommandRotation() = 0;

    // Whether the kernel transfer accelerator answered when the suite was made.
    virtual bool isKmodPresent() const = 0;
    // The windows of a finished latency series, kept when the configuration reports samples.
    virtual void addLatencyStats(
        int latencyKind, const std::deque<EngineStats::LoadedLatency::AggregatedMeasurement>& windows) = 0;
};

}  // namespace Tavro
