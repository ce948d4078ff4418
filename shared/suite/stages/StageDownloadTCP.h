#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stages/TransferStage.h"

namespace Tavro {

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
class StageDownloadTCP : public TransferStage {
public:
    static constexpr std::uint64_t kInitialReceiveChunk = 4096;
    // Without a configured "blockSize" the reads grow to 32 KiB at most. On the links this client
    // measures a read returns what has arrived, well below that; only loopback fills it, where
    // the extra system calls cost CPU time, not speed that a user sees.
    static constexpr std::size_t kDefaultBufferBytes = 32768;
    // An error reply is a short line: the first read of a block, a copy, takes no more than this.
    static constexpr std::size_t kErrorReplyProbeBytes = 1024;

    using TransferStage::TransferStage;

    void run() override;

    // For the accelerator: until the stage ends or its calculator is done.
    bool isTransferWanted() override { return isRunning(); }

    // The receive buffer for a configured "blockSize" (0 = unset).
    static std::size_t bufferSizeFor(std::int64_t blockSize)
    {
        return TransferStage::bufferSizeFor(blockSize, kDefaultBufferBytes);
    }
    // The bytes each "DOWNLOAD" asks for: "maxBytesPerConnection" when positive, else
    // "packetSizeBytes".
    static std::int64_t requestBytesFor(const Config::Stage& config);

    std::uint64_t receiveChunk() const { return m_receiveChunk; }

protected:
    std::uint64_t m_receiveChunk = kInitialReceiveChunk;
    bool m_fixedChunk = false;
    // Every read is handed to addBytes at once (the primer's pause comes with each); otherwise
    // the bytes are handed on once per progress interval.
    bool m_handEachRead = false;

private:
    // One "DOWNLOAD" sent; false (reported) when it could not be.
    bool sendRequest(const std::string& request);
    void failRead(const Error& cause);
};

}  // namespace Tavro
