/*
 * Runs one download or upload through a kernel module device and reports its progress to a stage.
 * run validates its inputs, opens the device and checks its API level, then starts the transfer
 * with an ioctl whose request is built from the stage's flags. It then polls the device for counts
 * of moved bytes until the stage stops wanting the transfer or a read fails. Once the device is
 * open, every exit from run closes it.
 */
#include "platform/net/KmodTransfer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/log/Logger.h"
#include "platform/net/TransferFlag.h"

namespace Tavro {

namespace {

constexpr int kDownloadStageType = 3;
constexpr int kUploadStageType = 4;
constexpr int32_t kRealTimePriority = 5;

void sleepMicros(uint32_t micros)
{
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

}  // namespace

IKmodTransferStage::~IKmodTransferStage() = default;

// Uses the real device and a real microsecond sleep. The other constructor lets tests supply both.
KmodTransfer::KmodTransfer(IKmodTransferStage* stage, std::vector<uint8_t> command, uint64_t transferSize,
                           uint64_t chunkSize, int socketFd)
    : KmodTransfer(stage, std::move(command), transferSize, chunkSize, socketFd,
                   std::make_shared<Posix::KmodDevice>(), sleepMicros)
{
}

KmodTransfer::KmodTransfer(IKmodTransferStage* stage, std::vector<uint8_t> command, uint64_t transferSize,
                           uint64_t chunkSize, int socketFd, std::shared_ptr<IKmodDevice> device,
                           Sleeper sleeper)
    : m_stage(stage),
      m_command(std::move(command)),
      m_transferSize(transferSize),
      m_chunkSize(chunkSize),
      m_socketFd(socketFd),
      m_device(std::move(device)),
      m_sleeper(std::move(sleeper))
{
}

KmodTransfer::~KmodTransfer()
{
    close();
}

int KmodTransfer::openDevice()
{
    // The local device object only wraps system calls, so the returned descriptor stays open and
    // the caller must close it.
    Posix::KmodDevice device;
    return openDevice(device);
}

int KmodTransfer::openDevice(IKmodDevice& device)
{
    // Returns -1 when the open fails or when the reported API level is not kApiLevel. After a
    // successful open, the descriptor is closed before returning -1.
    const int fd = device.open(kDevicePath, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    int32_t argument = 0;
    const int level = device.ioctl(fd, kApiLevelRequest, &argument);
    if (level < 0) {
        const int error = errno;
        TAVRO_LOG(LogLevel::Warning, "Failed to query kernel module api level (%d): %s", level,
                  systemErrorText(error).c_str());
        device.close(fd);
        return -1;
    }
    if (level != kApiLevel) {
        TAVRO_LOG(LogLevel::Warning, "Kernel module version %d, expected %d.", level, kApiLevel);
        device.close(fd);
        return -1;
    }
    return fd;
}

void KmodTransfer::close()
{
    // Resetting the descriptor to -1 means that the destructor, running after run has already
    // closed the device, does not close it a second time.
    if (m_deviceFd >= 0) {
        m_device->close(m_deviceFd);
        m_deviceFd = -1;
    }
}

KmodTransferRequest KmodTransfer::buildRequest(uint8_t flags) const
{
    KmodTransferRequest request;
    // Zeroing first leaves every field not set below at zero. run checks the command against
    // kMaxCommandLength before building the request.
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.command, m_command.data(), m_command.size());
    request.commandLength = m_command.size();
    request.transferSize = m_transferSize;
    // MsgMore takes precedence when both it and WaitAll are set. With neither, socketFlags stays
    // 0.
    if ((flags & Config::MsgMore) != 0) {
        request.socketFlags = MSG_MORE;
    } else if ((flags & Config::WaitAll) != 0) {
        request.socketFlags = MSG_WAITALL;
    }
    request.chunkSize = m_chunkSize;
    request.socket = m_socketFd;
    // SchedRt gives SCHED_RR at priority 5. Otherwise the policy is -1 and the priority 0.
    const bool realTime = (flags & Config::SchedRt) != 0;
    request.schedPriority = realTime ? kRealTimePriority : 0;
    request.schedPolicy = realTime ? SCHED_RR : -1;
    return request;
}

bool KmodTransfer::run()
{
    unsigned long requestNumber = 0;
    const int type = m_stage->stageType();
    if (type == kDownloadStageType) {
        requestNumber = kDownloadRequest;
    } else if (type == kUploadStageType) {
        requestNumber = kUploadRequest;
    } else {
        TAVRO_LOG(LogLevel::Warning, "Invalid kernel acceleration stage type.");
        return false;
    }
    // Descriptor 0 is valid: a process started with stdin closed hands it out.
    if (m_socketFd < 0) {
        TAVRO_LOG(LogLevel::Warning, "Missing socket file descriptor.");
        return false;
    }
    // m_used is set only after the start ioctl succeeds, so an instance whose checks or start
    // failed may run again.
    if (m_used.load()) {
        TAVRO_LOG(LogLevel::Warning, "Reusing active/previously active instance not supported.");
        return false;
    }
    if (m_command.size() > kMaxCommandLength) {
        TAVRO_LOG(LogLevel::Warning, "Command too large.");
        return false;
    }
    if (m_deviceFd < 0) {
        m_deviceFd = openDevice(*m_device);
        if (m_deviceFd < 0) {
            return false;
        }
    }

    KmodTransferRequest request = buildRequest(m_stage->transferFlags());
    const int started = m_device->ioctl(m_deviceFd, requestNumber, &request);
    if (started < 0) {
        const int error = errno;
        TAVRO_LOG(LogLevel::Warning, "Kernel module ioctl failed (%d): %d", started, error);
        close();
        return false;
    }
    m_used.store(true);

    while (m_stage->isTransferWanted()) {
        m_sleeper(kProgressIntervalMicros);
        uint64_t moved = 0;
        // Each read fills one 64-bit count of moved bytes, which goes to the stage as pending
        // bytes.
        const ssize_t result = m_device->read(m_deviceFd, &moved, sizeof moved);
        if (result > 0) {
            m_stage->addPendingBytes(moved);
            m_stage->addBytes(false, 0);
            continue;
        }
        const int error = errno;
        // A read of zero or fewer bytes is reported only while the stage still wants the transfer,
        // so a stop requested meanwhile ends the loop quietly. Either way run returns true.
        if (m_stage->isTransferWanted()) {
            m_stage->notifyError(Error(ErrorCode::SystemError, static_cast<int>(result), "read failed",
                                       Error::fromErrnoValue(error)));
        }
        close();
        return true;
    }
    // finish is reached only when the stage stops wanting the transfer before any read fails.
    m_stage->finish();
    close();
    return true;
}

}  // namespace Tavro
