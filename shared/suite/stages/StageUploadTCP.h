#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stages/TransferStage.h"

namespace Tavro {

// One connection of the multi-connection TCP upload. Each transfer is an "UPLOAD <bytes>
// <duration ms> <interval ms>" line followed by random payload, so that line and payload add up
// to the announced bytes on the wire, then one short reply from the server. The payload written
// counts, except the writes of the first 300 ms of the first transfer (the connection's start-up,
// each of which restarts the progress interval), and the request line counts once, at its length,
// with the first report. Writes start at 4096 bytes; once the stage has run
// 2 s the write size adapts: it shrinks by 1.2 when a write took longer than a progress interval,
// else grows by 1.1, between 1480 bytes and the buffer. (By then the socket buffer is full and
// the congestion window open, so write times follow the link, not the start-up.) The payload is a
// window of the suite's random pool, never generated per write.
//
// Failures of its own exchange carry code 4 (connect and handshake failures the stage's 3). A
// server that closes instead of replying fails the connection, so the threaded stage replaces
// it. With the kernel accelerator present and allowed the module carries the transfer and
// finishes the stage itself; when it refuses, the socket path takes over.
class StageUploadTCP : public TransferStage {
public:
    static constexpr int kExchangeErrorCode = 4;
    static constexpr std::size_t kDefaultBufferBytes = 327680;
    static constexpr std::size_t kInitialWriteBytes = 4096;
    // Writes of the first transfer that end within this time of its request are not counted.
    static constexpr std::int64_t kWarmUpMicros = 300000;
    // The write size keeps its start value until the stage has run this long.
    static constexpr std::int64_t kAdaptAfterMicros = 2000000;

    using TransferStage::TransferStage;

    void run() override;

    // For the accelerator: until the stage is closed or cancelled (the threaded stage closes it
    // once its calculator is done). Its first byte report also counts the request line the
    // module sent.
    bool isTransferWanted() override { return !isStopped(); }
    void addPendingBytes(std::uint64_t count) override;

    // The payload buffer for a configured "blockSize" (0 = unset).
    static std::size_t bufferSizeFor(std::int64_t blockSize)
    {
        return TransferStage::bufferSizeFor(blockSize, kDefaultBufferBytes);
    }
    // "UPLOAD <packetSizeBytes> <duration ms> <interval ms>\n".
    static std::string requestLine(const Config::Stage& config, std::int64_t progressIntervalMicros);

    std::size_t writeSize() const { return m_writeSize; }

protected:
    // Closes the socket at the end; the stage itself stays open, so that the completion is
    // still reported.
    void endConnection() override;

private:
    bool runAccelerated(const std::string& request, std::size_t bufferSize);
    // Closed or cancelled; !isRunning() also counts a done calculator. The write loop asks the
    // calculator only when it hands bytes over, so that no lock is taken at every write.
    bool isStopped() const { return isClosed() || isCancelled(); }
    bool calculatorDone() const;
    void fail(const std::string& what, const Error& cause);

    std::size_t m_writeSize = kInitialWriteBytes;
    // The accelerator's request line, counted with its first report.
    std::uint64_t m_kmodCommandBytes = 0;
};

}  // namespace Tavro
