#pragma once

#include <functional>
#include <memory>

#include "config/Stage.h"
#include "platform/threads/ILock.h"

namespace Tavro {

class ConnectionResolver;
class IRunningStage;
class ISocket;
class IStageSuite;
class ThroughputCalculator;
class UDPLatencyReceiver;

// UDP packet loss measured across the two transfer stages of a suite. While the first transfer
// runs, a PacketLossSendStage announces itself on a control connection ("INITPLOSS") and sends
// numbered LOSS datagrams; once it has handed its connection over and the second transfer has
// started, a PacketLossGetReportStage asks the server on that connection how many arrived
// ("PLOSS") and writes the counts into the second transfer's calculator. Both speak plain text,
// and their results reach the system only through the two calculators.
//
// The suite makes the operation when it starts its first stage, tells it of every stage start,
// and drops it when a stage is cancelled. The stages hold the operation weakly and end when it is
// gone. Every operation runs under m_lock (recursive, a companion lock in
// platform/threads/LockOrder.h): the suite's stage start, the send stage and the report stage
// call in from their own threads.
class PacketLossSuiteOperation : public std::enable_shared_from_this<PacketLossSuiteOperation> {
public:
    PacketLossSuiteOperation(std::weak_ptr<IStageSuite> suite, const Config::PacketLoss& config,
                             std::shared_ptr<ConnectionResolver> resolver);
    virtual ~PacketLossSuiteOperation();

    PacketLossSuiteOperation(const PacketLossSuiteOperation&) = delete;
    PacketLossSuiteOperation& operator=(const PacketLossSuiteOperation&) = delete;

    // Download and upload stages only: the first starts the sender, the next one the report.
    // `calculator` is the stage's own; the sender stops once `stage` has finished.
    void onStageStarted(const Config::Stage& config, std::shared_ptr<ThroughputCalculator> calculator,
                        const std::shared_ptr<IRunningStage>& stage);
    // The sender's control connection, once it is greeted and announced.
    virtual void setControlSocket(std::shared_ptr<ISocket> socket);
    // Runs `send` (one datagram and its count) under the operation's lock while `calculator` is
    // still the one the sender counts for; false once the report has taken the sent count over,
    // so that no datagram goes out after the count the report compares with.
    bool sendWhileCurrent(const std::shared_ptr<ThroughputCalculator>& calculator,
                          const std::function<void()>& send);

private:
    void startSending(std::shared_ptr<ThroughputCalculator> calculator,
                      const std::shared_ptr<IRunningStage>& stage);
    void switchToReport(std::shared_ptr<ThroughputCalculator> calculator);
    void startReport();

    std::weak_ptr<IStageSuite> m_suite;
    std::shared_ptr<ConnectionResolver> m_resolver;
    std::shared_ptr<ILock> m_lock;
    Config::PacketLoss m_config;
    std::shared_ptr<ISocket> m_controlSocket;
    std::shared_ptr<ThroughputCalculator> m_reportCalculator;
    std::shared_ptr<ThroughputCalculator> m_sendCalculator;
    // Handed to the report stage; nothing in this program attaches one.
    std::weak_ptr<UDPLatencyReceiver> m_udpLatencyReceiver;
};

}  // namespace Tavro
