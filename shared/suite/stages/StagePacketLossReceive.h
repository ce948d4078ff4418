#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/threads/ISemaphore.h"
#include "stages/framework/Stage.h"
#include "stats/Reading.h"

namespace Tavro {

// The control-connection half of the stand-alone packet-loss stage: greets the server with the
// stage's token, announces the client ("INITPLOSS", or "ME <id> <id>"), then asks "PLOSS" every
// 200 ms while the sender runs and puts the server's counts into the calculator, reporting each
// reading as progress. It ends when it is closed, the calculator is done, or the server has
// received everything the sender says it sent.
//
// Threads: initPacketLoss and run belong to the sender's and the receiver's thread in turn (the
// sender starts the receiver only after the handshake); setSentCount, waitDone and reading come
// from the sender while run polls.
class StagePacketLossReceive : public Stage {
public:
    static constexpr std::int64_t kPollMicros = 200000;
    static constexpr std::int64_t kUnlimited = -1;

    StagePacketLossReceive(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                           std::shared_ptr<ConnectionResolver> resolver,
                           std::shared_ptr<ThroughputCalculator> calculator,
                           std::weak_ptr<IProgressListener> listener, StageStartTime startTime);
    ~StagePacketLossReceive() override;

    void run() override;
    int errorCode() const override { return 5; }

    // Connects, greets with the token and announces the client id. False when any step failed
    // (connect and greeting failures are reported by the framework) or the server refused both
    // announcements.
    bool initPacketLoss(int clientId, const std::string& token);
    // What the sender sent in all, or kUnlimited while it does not know yet.
    void setSentCount(std::int64_t count) { m_sentCount.store(count); }
    std::int64_t sentCount() const { return m_sentCount.load(); }
    // Blocks until run() has ended.
    void waitDone();
    // Lets waitDone return without run(): for a receiver whose thread could not start.
    void markDone();
    Reading reading();

private:
    void updateReading();

    std::atomic<std::int64_t> m_sentCount{kUnlimited};
    std::mutex m_readingMutex;
    Reading m_reading;
    std::shared_ptr<ISemaphore> m_doneSemaphore;
};

}  // namespace Tavro
