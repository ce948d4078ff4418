#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/KmodTransfer.h"
#include "stages/framework/Stage.h"

namespace Tavro {

class SuiteClock;

// What a connection of the TCP download and of the TCP upload share: the buffer bounds, the
// adaptive read or write size, the hand-over of moved bytes once per progress interval, the
// accelerator's transfer and the stage's end. Each subclass keeps its own exchange in run() and
// says when the accelerator's transfer is still wanted.
class TransferStage : public Stage, public IKmodTransferStage {
public:
    static constexpr std::size_t kMinBufferBytes = 1480;
    static constexpr std::size_t kMaxBufferBytes = 1048576;
    // A read or write that outlasted a progress interval shrinks the next one by this.
    static constexpr double kShrinkFactor = 1.2;

    TransferStage(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                  std::shared_ptr<ConnectionResolver> resolver,
                  std::shared_ptr<ThroughputCalculator> calculator,
                  std::shared_ptr<EngineStats::ThroughputStats> stats,
                  std::weak_ptr<IProgressListener> listener, StageStartTime startTime);
    ~TransferStage() override;

    int errorCode() const override { return 3; }
    // Reports what is pending, ends the connection where the subclass does, records the close
    // time, brings the calculator up to date, then reports the completion.
    void finish() override;

    // The accelerator's view of this stage (the framework's operations).
    int stageType() override { return static_cast<int>(m_config.type); }
    std::uint8_t transferFlags() override { return m_config.transferFlags; }
    void addPendingBytes(std::uint64_t count) override { Stage::addPendingBytes(count); }
    void addBytes(bool final, std::int64_t bytes) override { Stage::addBytes(final, bytes); }
    void notifyError(const Error& error) override { Stage::notifyError(error); }

    // The buffer for a configured "blockSize" (0 = unset: `unsetBytes`), within the bounds.
    static std::size_t bufferSizeFor(std::int64_t blockSize, std::size_t unsetBytes);
    // The next read or write size: divided by kShrinkFactor (not below kMinBufferBytes) when
    // the last one took longer than a progress interval, else multiplied by `growFactor` (not
    // above `bufferSize`). A size already at its bound stays.
    static std::size_t adaptedChunk(std::size_t current, std::int64_t tookMicros, std::int64_t intervalMicros,
                                    std::size_t bufferSize, double growFactor);

protected:
    // The bytes a read or write loop moves, handed to addBytes once per progress interval (more
    // often would not report sooner; only then does the loop ask the calculator whether the stage
    // is done). The clock and the interval are taken once, keeping locks out of the loop.
    class HandOver {
    public:
        explicit HandOver(TransferStage& stage);

        // The time of the last read or write, or of the hand-over that followed it.
        std::int64_t lastMicros() const { return m_lastMicros; }
        std::int64_t intervalMicros() const { return m_intervalMicros; }
        std::int64_t clockMicros() const;
        // A read or write just ended: its time, which lastMicros() now returns.
        std::int64_t stamp();
        // Counts the bytes of the read or write last stamped and hands all that is pending to
        // addBytes when a progress interval has passed since the last hand-over, or at once when
        // `handNow`. True when it handed over.
        bool add(std::int64_t bytes, bool handNow = false);
        // Hands what is pending to addBytes as a final report (a block or transfer ended).
        void handOverFinal();
        // The read or write last stamped starts a new progress interval, here and in the stage's
        // own reports: nothing is handed on until a whole interval later.
        void restartInterval();

    private:
        TransferStage& m_stage;
        std::shared_ptr<SuiteClock> m_clock;
        std::int64_t m_intervalMicros;
        std::int64_t m_lastMicros;
        std::int64_t m_lastHandOverMicros;
        std::int64_t m_unreported = 0;
    };

    // The accelerator's transfer of this connection; a test hands in a stand-in device here.
    virtual std::unique_ptr<KmodTransfer> makeKmodTransfer(std::vector<std::uint8_t> command,
                                                           std::uint64_t transferSize,
                                                           std::uint64_t chunkSize, int socketFd);
    // The request line as the accelerator sends it.
    std::vector<std::uint8_t> kmodCommand(const std::string& request) const;
    // True when the accelerator carried the transfer (and finished the stage); false when it
    // refused, and the socket path takes over on the same connection.
    bool runKmodTransfer(std::vector<std::uint8_t> command, std::uint64_t transferSize,
                         std::size_t chunkSize);
    // Called by finish() after the last report, before the close time is taken.
    virtual void endConnection() {}
};

}  // namespace Tavro
