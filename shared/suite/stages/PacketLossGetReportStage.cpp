/*
 * Polls the test server over the control connection for its packet-loss counts with a "PLOSS"
 * query. Polling continues until the parent operation is gone, the stage is closed, the sender's
 * count is matched or the calculator reports done. Counts that differ from the calculator's
 * snapshot are logged and stored into it. The static queryPacketLoss lets other stages run the
 * same query against themselves as the reporting stage. When polling ends, run() stops the UDP
 * latency receiver, hands its aggregates to the suite and closes the control connection.
 */
#include "stages/PacketLossGetReportStage.h"

#include <utility>

#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/log/Logger.h"
#include "platform/net/ISocket.h"
#include "stages/PacedSleep.h"
#include "stages/PacketLossSuiteOperation.h"
#include "stages/UDPLatencyReceiver.h"
#include "stats/LatencyKind.h"

namespace Tavro {

PacketLossGetReportStage::PacketLossGetReportStage(std::shared_ptr<IStageSuite> suite,
                                                   const Config::PacketLoss& config,
                                                   std::weak_ptr<PacketLossSuiteOperation> parent,
                                                   std::shared_ptr<ConnectionResolver> resolver,
                                                   std::shared_ptr<ISocket> controlSocket,
                                                   std::shared_ptr<ThroughputCalculator> calculator)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), StageStartTime(), true),
      m_controlSocket(std::move(controlSocket)),
      m_parent(std::move(parent))
{
}

PacketLossGetReportStage::~PacketLossGetReportStage() = default;

std::shared_ptr<IProgressListener> PacketLossGetReportStage::progressListener()
{
    // shared_from_this needs the stage to be owned by a std::shared_ptr when this is called.
    return shared_from_this();
}

PacketLossCounts PacketLossGetReportStage::queryPacketLoss(const std::shared_ptr<ISocket>& controlSocket)
{
    return queryPacketLoss(*this, controlSocket, true);
}

PacketLossCounts PacketLossGetReportStage::queryPacketLoss(Stage& stage,
                                                           const std::shared_ptr<ISocket>& controlSocket,
                                                           bool reportWriteFailure)
{
    // The stage's error code is read once, and every failure below reports under that same code.
    const int code = stage.errorCode();
    if (!stage.sendCommand("PLOSS\n", controlSocket).ok) {
        if (reportWriteFailure) {
            stage.reportError(code, "Failed to write PLOSS query");
        }
        return PacketLossCounts();
    }
    const Outcome<std::vector<std::uint8_t>> reply = readReplyLine(*controlSocket, kReplyBytes);
    // A read failure is always reported, even when the caller asked not to report a failed write,
    // and the message carries the socket's own error text.
    if (!reply.ok) {
        stage.notifyError(Error(code, "Failed to read PLOSS response: " + reply.error.message, reply.error));
        return PacketLossCounts();
    }
    // The reply is passed through the stage's decode before parsing. Each parse failure status has
    // its own message, and each returns default counts.
    const PlossReply parsed = parsePlossReply(stage.decode(reply.value));
    switch (parsed.status) {
        case PlossReply::Ok:
            return parsed.counts;
        case PlossReply::NotPloss:
            stage.reportError(code, "Unexpected PLOSS response.");
            break;
        case PlossReply::PieceCount:
            stage.reportError(code, "Invalid PLOSS response, missing or extra values.");
            break;
        case PlossReply::InvalidValue:
            stage.reportError(code, "Invalid PLOSS response, invalid value.");
            break;
    }
    return PacketLossCounts();
}

void PacketLossGetReportStage::run()
{
    if (m_controlSocket) {
        for (;;) {
            if (m_parent.expired() || isClosed()) {
                break;
            }
            const PacketLossCounts counts = queryPacketLoss(m_controlSocket);
            // Failed queries are skipped here. Only a change in received, highest id or duplicates
            // is logged and stored; the sender's count is logged from the snapshot, and -1 is
            // passed in the first argument of updatePacketLoss.
            if (counts.received >= 0 && m_calculator) {
                const Reading known = m_calculator->snapshot();
                if (known.m_packetsReceived != counts.received || known.m_packetMaxId != counts.highestId ||
                    known.m_packetsDuplicated != counts.duplicates) {
                    TAVRO_LOG(LogLevel::Info, "Packet loss sent=%i, received=%i, dupes=%i, maxId=%i",
                              known.m_packetsSent, counts.received, counts.duplicates, counts.highestId);
                    m_calculator->updatePacketLoss(-1, counts.received, counts.duplicates, counts.highestId);
                }
            }
            // Polling is finished when there is no calculator, when the calculator reports done or
            // when the snapshot shows as many received as sent.
            const auto finished = [this] {
                if (!m_calculator) {
                    return true;
                }
                const Reading reading = m_calculator->snapshot();
                return m_calculator->isDone() || reading.m_packetsReceived == reading.m_packetsSent;
            };
            // finished() runs only after a full pause. An interrupted pause ends the loop at once,
            // and the final state is then not checked.
            if (!pacedSleep(kPollMicros, [this] { return m_parent.expired() || isClosed(); }) || finished()) {
                break;
            }
        }
    }

    // The receiver is held weakly, so it is stopped only if it still exists. Its aggregates are
    // filed as UDP parallel latency only when there are any.
    if (std::shared_ptr<UDPLatencyReceiver> receiver = m_udpLatencyReceiver.lock()) {
        receiver->stop();
        if (receiver->series().hasAggregates()) {
            m_stageSuite->addLatencyStats(EngineStats::UdpParallel, receiver->series().aggregates());
        }
    }
    // The connection is done with: the server may let go of this sender.
    if (m_controlSocket) {
        // The connection is closed whichever way the loop ended.
        m_controlSocket->close();
    }
}

}  // namespace Tavro
