/*
 * Runs the sending half of the packet-loss measurement on its own thread. It opens a UDP socket,
 * connects and greets on the control connection, and announces a random client id. It then hands
 * that connection to the operation, which may start the report from it. LOSS datagrams follow
 * until the count is reached, a stop condition holds, or the operation refuses the next send. Each
 * send runs inside the operation's lock and the calculator's sent-count callback, so a send and
 * the report's snapshot of the sent count cannot interleave.
 */
#include "stages/PacketLossSendStage.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>

#include "engine/IRunningStage.h"
#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/log/Logger.h"
#include "platform/net/ISocket.h"
#include "stages/LossDatagramSender.h"
#include "stages/PacedSleep.h"
#include "stages/PacketLossProtocol.h"
#include "stages/PacketLossSuiteOperation.h"

namespace Tavro {

PacketLossSendStage::PacketLossSendStage(std::shared_ptr<IStageSuite> suite, const Config::PacketLoss& config,
                                         std::weak_ptr<PacketLossSuiteOperation> parent,
                                         std::shared_ptr<ConnectionResolver> resolver,
                                         std::shared_ptr<ThroughputCalculator> calculator,
                                         std::weak_ptr<IRunningStage> transfer)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), StageStartTime(), true),
      m_parent(std::move(parent)),
      m_transfer(std::move(transfer))
{
}

PacketLossSendStage::~PacketLossSendStage() = default;

std::shared_ptr<IProgressListener> PacketLossSendStage::progressListener()
{
    // The stage is its own listener, which requires it to be owned by a shared_ptr, as the
    // operation creates it.
    return shared_from_this();
}

void PacketLossSendStage::onError(std::shared_ptr<Suite>, const Error&) {}

bool PacketLossSendStage::announce(Stage& stage, int clientId)
{
    // Reads one reply line on the stage's current socket. A missing socket, a failed read and an
    // error reply all count as refused.
    const auto replyIsAccepted = [&stage] {
        std::shared_ptr<ISocket> socket = stage.socket();
        if (!socket) {
            return false;
        }
        Outcome<std::vector<std::uint8_t>> reply = readReplyLine(*socket, kReplyBytes);
        return reply.ok &&
               !stage.isErrorReply(reply.value.data(), static_cast<std::int64_t>(reply.value.size()), false);
    };
    stage.sendCommand("INITPLOSS\n");
    if (replyIsAccepted()) {
        return true;
    }
    // A server that does not know this client yet takes its id instead.
    stage.sendCommand("ME " + std::to_string(clientId) + " " + std::to_string(clientId) + "\n");
    return replyIsAccepted();
}

bool PacketLossSendStage::shouldStop()
{
    // This is checked before every datagram and also through pacedSleep's predicate during each
    // pause.
    if (isClosed() || m_parent.expired() || (m_calculator && m_calculator->isDone())) {
        return true;
    }
    std::shared_ptr<IRunningStage> transfer = m_transfer.lock();
    return !transfer || transfer->isFinished();
}

void PacketLossSendStage::run()
{
    std::shared_ptr<ISocketFactory> factory;
    // Without a resolver, the failure is built here so that both cases take the same error path.
    Outcome<ConnectionResolver::Connection> udp =
        resolver() ? resolver()->openUdpSocket(kUdpTimeoutSeconds, factory, 0)
                   : Outcome<ConnectionResolver::Connection>::failure(
                         Error(ErrorCode::NoDestination, "No destination"));
    if (udp.ok) {
        m_udpSocket = udp.value.socket;
    } else {
        notifyError(Error(errorCode(), "Cannot create udp socket: " + udp.error.message, udp.error));
    }
    // A UDP failure was reported above and ends the stage here too. Only the UDP socket is closed
    // on this path.
    if (connect().isError() || !m_udpSocket || hello(std::string()).isError()) {
        if (m_udpSocket) {
            m_udpSocket->close();
        }
        return;
    }

    // The client id only tells this sender's datagrams apart from others with the same token.
    std::minstd_rand idSource(static_cast<std::uint32_t>(now()));
    // Seeded from now(). The same id goes into the announcement and into every datagram the
    // LossDatagramSender sends.
    const int clientId = std::uniform_int_distribution<int>(0, RAND_MAX)(idSource);
    announce(*this, clientId);

    if (std::shared_ptr<PacketLossSuiteOperation> parent = m_parent.lock()) {
        // Handing the socket over may start the report at once if the second transfer has already
        // started.
        parent->setControlSocket(socket());
    } else {
        TAVRO_LOG(LogLevel::Warning, "No parent operation");
        m_udpSocket->close();
        return;
    }

    // Sequence numbers and counts travel as signed 32-bit values.
    const std::int64_t count =
        std::min<std::int64_t>(m_config.pingCount != 0 ? m_config.pingCount : kUnlimitedCount, INT32_MAX);
    Config::LoadedLatencySettings settings = m_stageSuite->config().loadedLatency();
    settings.enableUdp = false;  // these datagrams never carry a clock value
    LossDatagramSender sender(m_udpSocket, m_stageSuite->clock(), clientId, m_stageSuite->config().testId(),
                              settings);
    const auto send = [&] {
        if (sender.sendNext()) {
            // Only a datagram that sendNext reports as sent raises the published count.
            m_sent.store(sender.sent());
        }
        return static_cast<std::int32_t>(sender.sent());
    };
    // The transfer's final reading is taken once its calculator is done: a datagram sent after
    // it would be in the count the report compares with but not in that reading.
    const auto sendOne = [&] {
        if (m_calculator) {
            m_calculator->countSentWhileRunning(send);
        } else {
            send();
        }
    };
    while (sender.sent() < count && !shouldStop()) {
        std::shared_ptr<PacketLossSuiteOperation> parent = m_parent.lock();
        // False here means switchToReport has already taken the sent count, so no further datagram
        // may go out.
        if (!parent || !parent->sendWhileCurrent(m_calculator, sendOne)) {
            break;
        }
        // The operation is released before the pause so that this stage does not keep it alive
        // while sleeping; shouldStop then sees it expire.
        parent.reset();
        pacedSleep(drawPause(*m_stageSuite, m_config.packetLossDelayMicroseconds,
                             m_config.packetLossDelayMicroseconds),
                   [this] { return shouldStop(); });
    }
    // The control connection stays open: the operation holds it for the report.
    m_udpSocket->close();
}

}  // namespace Tavro
