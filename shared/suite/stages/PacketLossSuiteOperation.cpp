/*
 * Coordinates the send and report stages of the packet-loss measurement under one recursive lock.
 * The first transfer start launches a sender thread, which later hands back its control
 * connection, while a later transfer start supplies the report calculator. Whichever of
 * setControlSocket and switchToReport comes second finds both pieces and launches the report
 * thread, so the two may arrive in either order. Clearing m_sendCalculator in switchToReport is
 * what makes the sender's next sendWhileCurrent fail.
 */
#include "stages/PacketLossSuiteOperation.h"

#include <utility>

#include "engine/IRunningStage.h"
#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/log/Logger.h"
#include "platform/net/ISocket.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"
#include "platform/threads/StartThread.h"
#include "stages/PacketLossGetReportStage.h"
#include "stages/PacketLossSendStage.h"

namespace Tavro {

namespace {

std::shared_ptr<ILock> makeLock(const std::weak_ptr<IStageSuite>& suite)
{
    std::shared_ptr<IStageSuite> owner = suite.lock();
    // When the suite is already gone, a stand-alone companion-level lock is used so that m_lock is
    // never null.
    return owner ? owner->createLock(LockLevel::Companion)
                 : std::make_shared<Posix::Lock>(LockLevel::Companion);
}

void runDetached(IStageSuite& suite, std::shared_ptr<Runnable> stage, const char* what)
{
    std::shared_ptr<IThreadFactory> factory = suite.threadFactory();
    std::shared_ptr<IThread> thread = factory ? startThread(*factory, std::move(stage)) : nullptr;
    // When no thread runs the stage, it is dropped and only a warning is logged.
    if (!thread || !thread->started()) {
        TAVRO_LOG(LogLevel::Warning, "Cannot start the packet loss %s.", what);
    }
}

}  // namespace

PacketLossSuiteOperation::PacketLossSuiteOperation(std::weak_ptr<IStageSuite> suite,
                                                   const Config::PacketLoss& config,
                                                   std::shared_ptr<ConnectionResolver> resolver)
    : m_suite(std::move(suite)), m_resolver(std::move(resolver)), m_lock(makeLock(m_suite)), m_config(config)
{
}

PacketLossSuiteOperation::~PacketLossSuiteOperation() = default;

void PacketLossSuiteOperation::onStageStarted(const Config::Stage& config,
                                              std::shared_ptr<ThroughputCalculator> calculator,
                                              const std::shared_ptr<IRunningStage>& stage)
{
    if ((config.type != StageType::Download && config.type != StageType::Upload) || !stage) {
        return;
    }
    ScopedLock guard(m_lock);
    // A held control socket means a sender has handed its connection over and no report has taken
    // it yet, so this start gets the report; otherwise it starts a sender.
    if (!m_controlSocket) {
        startSending(std::move(calculator), stage);
    } else {
        switchToReport(std::move(calculator));
    }
}

void PacketLossSuiteOperation::startSending(std::shared_ptr<ThroughputCalculator> calculator,
                                            const std::shared_ptr<IRunningStage>& stage)
{
    // Locking again is allowed because m_lock is recursive, and onStageStarted already holds it.
    ScopedLock guard(m_lock);
    std::shared_ptr<IStageSuite> suite = m_suite.lock();
    // A suite without sockets (one whose stages never connect) has nothing to send with.
    if (!suite || !suite->socketFactory()) {
        return;
    }
    m_sendCalculator = calculator;
    auto sender = std::make_shared<PacketLossSendStage>(suite, m_config, weak_from_this(), m_resolver,
                                                        std::move(calculator), stage);
    runDetached(*suite, std::move(sender), "sender");
}

void PacketLossSuiteOperation::setControlSocket(std::shared_ptr<ISocket> socket)
{
    ScopedLock guard(m_lock);
    m_controlSocket = std::move(socket);
    startReport();
}

bool PacketLossSuiteOperation::sendWhileCurrent(const std::shared_ptr<ThroughputCalculator>& calculator,
                                                const std::function<void()>& send)
{
    ScopedLock guard(m_lock);
    // Comparing with m_sendCalculator, which switchToReport clears, lets the report side stop the
    // sender without touching the sender's thread.
    if (!calculator || calculator != m_sendCalculator) {
        return false;
    }
    // send runs while the lock is held, so the snapshot in switchToReport sees either all of this
    // datagram's count or none of it.
    send();
    return true;
}

void PacketLossSuiteOperation::switchToReport(std::shared_ptr<ThroughputCalculator> calculator)
{
    ScopedLock guard(m_lock);
    if (m_suite.expired()) {
        return;
    }
    m_reportCalculator = std::move(calculator);
    if (m_sendCalculator && m_reportCalculator) {
        // The report stage compares the server's count with what was sent.
        m_reportCalculator->updatePacketLoss(m_sendCalculator->snapshot().m_packetsSent, -1, -1, -1);
    }
    m_sendCalculator.reset();
    startReport();
}

void PacketLossSuiteOperation::startReport()
{
    ScopedLock guard(m_lock);
    if (!m_controlSocket || !m_reportCalculator) {
        return;
    }
    // Both members are emptied before the stage is made, so a later call from either entry point
    // launches no second report from the same pair.
    std::shared_ptr<ISocket> controlSocket = std::move(m_controlSocket);
    std::shared_ptr<ThroughputCalculator> calculator = std::move(m_reportCalculator);
    m_controlSocket.reset();
    m_reportCalculator.reset();
    std::shared_ptr<IStageSuite> suite = m_suite.lock();
    if (!suite) {
        return;
    }
    auto report = std::make_shared<PacketLossGetReportStage>(suite, m_config, weak_from_this(), m_resolver,
                                                             std::move(controlSocket), std::move(calculator));
    report->setUdpLatencyReceiver(m_udpLatencyReceiver);
    runDetached(*suite, std::move(report), "report");
}

}  // namespace Tavro
