#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/Stage.h"
#include "engine/IProgressListener.h"
#include "stages/PacketLossProtocol.h"
#include "stages/framework/Stage.h"

namespace Tavro {

class PacketLossSuiteOperation;
class UDPLatencyReceiver;

// The reporting half of the suite-wide packet-loss measurement: on the control connection the
// send stage handed over, asks "PLOSS" every half second how many of the sender's datagrams the
// server received, and writes changed counts into the second transfer stage's calculator. It
// stops when that calculator is done or everything sent has arrived.
//
// Like the send stage it is its own (silent) listener and holds the operation weakly: it ends at
// once when the operation is gone.
class PacketLossGetReportStage : public Stage,
                                 public IProgressListenerBase,
                                 public std::enable_shared_from_this<PacketLossGetReportStage> {
public:
    static constexpr std::size_t kReplyBytes = 1024;
    static constexpr std::int64_t kPollMicros = 500000;

    PacketLossGetReportStage(std::shared_ptr<IStageSuite> suite, const Config::PacketLoss& config,
                             std::weak_ptr<PacketLossSuiteOperation> parent,
                             std::shared_ptr<ConnectionResolver> resolver,
                             std::shared_ptr<ISocket> controlSocket,
                             std::shared_ptr<ThroughputCalculator> calculator);
    ~PacketLossGetReportStage() override;

    void run() override;
    std::shared_ptr<IProgressListener> progressListener() override;
    int errorCode() const override { return 5; }

    void setUdpLatencyReceiver(std::weak_ptr<UDPLatencyReceiver> receiver)
    {
        m_udpLatencyReceiver = std::move(receiver);
    }

    // One "PLOSS" exchange on the control connection; all -1 on any failure, which is reported
    // with code 5 (and dropped by this stage's own listener).
    PacketLossCounts queryPacketLoss(const std::shared_ptr<ISocket>& controlSocket);

    // The exchange for any stage. The reply is decoded with the stage's encryptor (the
    // stand-alone stage's connection may be encrypted; plain text stays as it is). Failures go to
    // the stage's notifyError with code 5; a command that could not be written only when
    // reportWriteFailure is set.
    static PacketLossCounts queryPacketLoss(Stage& stage, const std::shared_ptr<ISocket>& controlSocket,
                                            bool reportWriteFailure);

private:
    std::shared_ptr<ISocket> m_controlSocket;
    std::weak_ptr<PacketLossSuiteOperation> m_parent;
    std::weak_ptr<UDPLatencyReceiver> m_udpLatencyReceiver;
};

}  // namespace Tavro
