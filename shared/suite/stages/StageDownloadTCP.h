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

// One connection of the multi-connection TCP download. It keeps the server sending with
// "DOWNLOAD <n>" requests, always one ahead of the block it is reading, and counts every byte it
// receives through addBytes. A block is exactly one response: no read runs past its end. The read
// size adapts to how fast the data arrives: it shrinks by 1.2 when a read took longer than a
// progress interval, else grows by 1.2, between 1480 bytes and the buffer. The first read of each
// block is a real copy (it may hold an "ERROR" reply); the later ones carry the transfer flags, so
// with "trunc" the kernel discards the payload uncopied.
//
// A server that closes the connection ends it: what arrived is reported, then the connection
// fails ("Cannot read: ...") so that the threaded stage replaces it, unless the stage was over
// by then. With the kernel accelerator present and allowed the module carries the transfer and
// finishes the stage itself; when it refuses, the socket path takes over on the same connection.
class StageDownloadTCP : public Stage, public IKmodTransferStage {
public:
    static constexpr std::uint64_t kInitialReceiveChunk = 4096;
    // Without a configured "blockSize" the reads grow to 32 KiB at most. On the links this client
    // measures a read returns what has arrived, well below that; only loopback fills it, where
    // the extra system calls cost CPU time, not speed that a user sees.
    static constexpr std::size_t kDefaultBufferBytes = 32768;
    static constexpr std::size_t kMinBufferBytes = 1480;
    static constexpr std::size_t kMaxBufferBytes = 1048576;
    // An error reply is a short line: the first read of a block, a copy, takes no more than this.
    static constexpr std::size_t kErrorReplyProbeBytes = 1024;

    StageDownloadTCP(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                     std::shared_ptr<ConnectionResolver> resolver,
                     std::shared_ptr<ThroughputCalculator> calculator,
                     std::shared_ptr<EngineStats::ThroughputStats> stats,
                     std::weak_ptr<IProgressListener> listener, StageStartTime startTime);
    ~StageDownloadTCP() override;

    void run() override;
    int errorCode() const override { return 3; }
    // Reports what is pending, records the close time, brings the calculator up to date, then
    // reports the completion.
    void finish() override;

    // The accelerator's view of this stage (the framework's operations).
    int stageType() override { return static_cast<int>(m_config.type); }
    std::uint8_t transferFlags() override { return m_config.transferFlags; }
    // Until the stage ends or its calculator is done.
    bool isTransferWanted() override { return isRunning(); }
    void addPendingBytes(std::uint64_t count) override { Stage::addPendingBytes(count); }
    void addBytes(bool final, std::int64_t bytes) override { Stage::addBytes(final, bytes); }
    void notifyError(const Error& error) override { Stage::notifyError(error); }

    // The receive buffer for a configured "blockSize" (0 = unset).
    static std::size_t bufferSizeFor(std::int64_t blockSize);
    // The bytes each "DOWNLOAD" asks for: "maxBytesPerConnection" when positive, else
    // "packetSizeBytes".
    static std::int64_t requestBytesFor(const Config::Stage& config);

    std::uint64_t receiveChunk() const { return m_receiveChunk; }

protected:
    // The accelerator's transfer of this connection; a test hands in a stand-in device here.
    virtual std::unique_ptr<KmodTransfer> makeKmodTransfer(std::vector<std::uint8_t> command,
                                                           std::uint64_t transferSize,
                                                           std::uint64_t chunkSize, int socketFd);

    std::uint64_t m_receiveChunk = kInitialReceiveChunk;
    bool m_fixedChunk = false;
    // Every read is handed to addBytes at once (the primer's pause comes with each); otherwise
    // the bytes are handed on once per progress interval.
    bool m_handEachRead = false;

private:
    // True when the accelerator carried the transfer (and finished the stage).
    bool runAccelerated(const std::string& request, std::int64_t requestBytes, std::size_t bufferSize);
    void adaptReceiveChunk(std::int64_t readMicros, std::int64_t intervalMicros, std::size_t bufferSize);
    // One "DOWNLOAD" sent; false (reported) when it could not be.
    bool sendRequest(const std::string& request);
    void failRead(const Error& cause);
};

}  // namespace Tavro
