#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/errors/Error.h"
#include "platform/net/KmodDevice.h"

namespace Tavro {

// What the accelerator client needs from the download or upload stage it serves.
class IKmodTransferStage {
public:
    virtual ~IKmodTransferStage();
    // 3 download, 4 upload.
    virtual int stageType() = 0;
    virtual uint8_t transferFlags() = 0;
    // Whether the module's transfer is still followed: false ends the reporting loop, which then
    // finishes the stage.
    virtual bool isTransferWanted() = 0;
    // Adds to the stage's count of transferred bytes not yet reported.
    virtual void addPendingBytes(uint64_t count) = 0;
    virtual void addBytes(bool final, int64_t bytes) = 0;
    virtual void notifyError(const Error& error) = 0;
    virtual void finish() = 0;
};

// The transfer request handed to the module: 304 bytes, integers in host byte order.
struct KmodTransferRequest {
    uint8_t command[256];
    uint64_t commandLength;
    uint64_t transferSize;
    uint32_t socketFlags;
    uint32_t reserved1;
    uint64_t chunkSize;
    int32_t socket;
    int32_t schedPriority;
    int32_t schedPolicy;
    uint32_t reserved2;
};
static_assert(sizeof(KmodTransferRequest) == 304);
static_assert(offsetof(KmodTransferRequest, commandLength) == 256);
static_assert(offsetof(KmodTransferRequest, socketFlags) == 272);
static_assert(offsetof(KmodTransferRequest, chunkSize) == 280);
static_assert(offsetof(KmodTransferRequest, socket) == 288);
static_assert(offsetof(KmodTransferRequest, reserved2) == 300);

// Hands one TCP download or upload to the kernel transfer-accelerator module and reports the
// module's byte counter to the stage every 100 ms until the stage stops. An instance runs once.
class KmodTransfer {
public:
    static constexpr const char* kDevicePath = "/dev/linkgauge";
    static constexpr int kApiLevel = 102;
    static constexpr unsigned long kApiLevelRequest = 0xC004DD02UL;
    static constexpr unsigned long kDownloadRequest = 0xC004DD0AUL;
    static constexpr unsigned long kUploadRequest = 0xC004DD14UL;
    static constexpr std::size_t kMaxCommandLength = 256;
    static constexpr uint32_t kProgressIntervalMicros = 100000;

    using Sleeper = std::function<void(uint32_t micros)>;

    // command: the control command, already encoded for the wire, that starts the transfer.
    KmodTransfer(IKmodTransferStage* stage, std::vector<uint8_t> command, uint64_t transferSize,
                 uint64_t chunkSize, int socketFd);
    KmodTransfer(IKmodTransferStage* stage, std::vector<uint8_t> command, uint64_t transferSize,
                 uint64_t chunkSize, int socketFd, std::shared_ptr<IKmodDevice> device, Sleeper sleeper);
    ~KmodTransfer();

    KmodTransfer(const KmodTransfer&) = delete;
    KmodTransfer& operator=(const KmodTransfer&) = delete;

    // The device descriptor when a module of the expected API level answers, else -1.
    static int openDevice();
    static int openDevice(IKmodDevice& device);

    // True once a transfer was started (it has then run to its end), false when it did not start.
    bool run();
    void close();

private:
    KmodTransferRequest buildRequest(uint8_t flags) const;

    IKmodTransferStage* m_stage;
    std::vector<uint8_t> m_command;
    uint64_t m_transferSize;
    uint64_t m_chunkSize;
    int m_socketFd;
    int m_deviceFd = -1;  // 0 is a valid descriptor
    std::atomic<bool> m_used{false};
    std::shared_ptr<IKmodDevice> m_device;
    Sleeper m_sleeper;
};

}  // namespace Tavro
