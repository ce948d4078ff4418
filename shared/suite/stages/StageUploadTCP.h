#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/KmodTransfer.h"
#include "stages/framework/Stage.h"

namespace Tavro {

namespace EngineStats {
class ThroughputStats;
}  // namespace EngineStats

// One connection of the multi-connection TCP upload. Each transfer is an "UPLOAD <bytes>
// <duration ms> <interval ms>" line followed by random payload, so that line and payload add up
// to the announced bytes on the wire, then one short reply from the server. Everything written
// counts, the request line's wire bytes included, except the writes of the first 300 ms of the
// first transfer (the connection's start-up). Writes start at 4096 bytes; once the stage has run
// 2 s the write size adapts: it shrinks by 1.2 when a write took longer than a progress interval,
// else grows by 1.1, between 1480 bytes and the buffer. (By then the socket buffer is full and
// the congestion window open, so write times follow the link, not the start-up.) The payload is a
// window of the suite's random pool, never generated per write.
//
// Failures of its own exchange carry code 4 (connect and handshake failures the stage's 3). A
// server that closes instead of replying fails the connection, so the threaded stage replaces
// it. With the kernel accelerator present and allowed the module carries the transfer and
// finishes the stage itself; when it refuses, the socket path takes over.
class StageUploadTCP : public Stage, public IKmodTransferStage {
public:
    static constexpr int kExchangeErrorCode = 4;
    static constexpr std::size_t kDefaultBufferBytes = 327680;
    static constexpr std::size_t kMinBufferBytes = 1480;
    static constexpr std::size_t kMaxBufferBytes = 1048576;
    static constexpr std::size_t kInitialWriteBytes = 4096;
    // Writes of the first transfer that end within this time of its request are not counted.
    static constexpr std::int64_t kWarmUpMicros = 300000;
    // The write size keeps its start value until the stage has run this long.
    static constexpr std::int64_t kAdaptAfterMicros = 2000000;

    StageUploadTCP(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                   std::shared_ptr<ConnectionResolver> resolver,
                   std::shared_ptr<ThroughputCalculator> calculator,
                   std::shared_ptr<EngineStats::ThroughputStats> stats,
                   std::weak_ptr<IProgressListener> listener, StageStartTime startTime);
    ~StageUploadTCP() override;

    void run() override;
    int errorCode() const override { return 3; }
    // Reports what is pending, closes the socket (the stage itself stays open, so that the
    // completion is reported), records the close time, brings the calculator up to date and
    // reports the completion.
    void finish() override;

    // The accelerator's view of this stage. Its first byte report also counts the request line
    // the module sent.
    int stageType() override { return static_cast<int>(m_config.type); }
    std::uint8_t transferFlags() override { return m_config.transferFlags; }
    // Until the stage is closed or cancelled: the threaded stage closes it once its calculator
    // is done.
    bool isTransferWanted() override { return !isStopped(); }
    void addPendingBytes(std::uint64_t count) override;
    void addBytes(bool final, std::int64_t bytes) override { Stage::addBytes(final, bytes); }
    void notifyError(const Error& error) override { Stage::notifyError(error); }

    // The payload buffer for a configured "blockSize" (0 = unset).
    static std::size_t bufferSizeFor(std::int64_t blockSize);
    // "UPLOAD <packetSizeBytes> <duration ms> <interval ms>\n".
    static std::string requestLine(const Config::Stage& config, std::int64_t progressIntervalMicros);

    std::size_t writeSize() const { return m_writeSize; }

protected:
    // The accelerator's transfer of this connection; a test hands in a stand-in device here.
    virtual std::unique_ptr<KmodTransfer> makeKmodTransfer(std::vector<std::uint8_t> command,
                                                           std::uint64_t transferSize,
                                                           std::uint64_t chunkSize, int socketFd);

private:
    bool runAccelerated(const std::string& request, std::size_t bufferSize);
    // Closed or cancelled; !isRunning() also counts a done calculator. The write loop asks the
    // calculator only when it hands bytes over, so that no lock is taken at every write.
    bool isStopped() const { return isClosed() || isCancelled(); }
    bool calculatorDone() const;
    void adaptWriteSize(std::int64_t writeMicros, std::int64_t intervalMicros, std::size_t bufferSize);
    void fail(const std::string& what, const Error& cause);

    std::size_t m_writeSize = kInitialWriteBytes;
    // The accelerator's request line, counted with its first report.
    std::uint64_t m_kmodCommandBytes = 0;
};

}  // namespace Tavro
