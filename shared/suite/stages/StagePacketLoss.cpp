/*
 * Sends UDP packet-loss datagrams, either stand-alone with a receive stage that counts what
 * arrives, or beside a transfer where it only feeds UDP latency. run goes through setUp,
 * startReceivers, sendDatagrams and finishRun; an empty result from either of the first two ends
 * the stage. The constructor that takes a direction creates no receive stage; the other one builds
 * one and takes its direction from the config type. m_lock guards m_udpLatencyReceiver, which
 * publishUdpLatency takes out, so only the first of finishRun, close and cancel publishes the
 * series.
 */
#include "stages/StagePacketLoss.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "engine/IProgressListener.h"
#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/crypto/Uuid.h"
#include "platform/log/Logger.h"
#include "platform/net/ISocket.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"
#include "platform/threads/StartThread.h"
#include "stages/LossDatagramSender.h"
#include "stages/PacedSleep.h"
#include "stages/StagePacketLossReceive.h"
#include "stages/UDPLatencyReceiver.h"
#include "stats/LatencyKind.h"

namespace Tavro {

StagePacketLoss::StagePacketLoss(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                                 std::shared_ptr<ConnectionResolver> resolver,
                                 std::shared_ptr<ThroughputCalculator> calculator,
                                 std::weak_ptr<IProgressListener> listener, StageStartTime startTime)
    : Stage(suite, config, resolver, calculator, listener, startTime, false),
      m_direction(static_cast<int>(config.type)),
      m_receiveStage(std::make_shared<StagePacketLossReceive>(std::move(suite), config, std::move(resolver),
                                                              std::move(calculator), std::move(listener),
                                                              startTime)),
      m_lock(m_stageSuite->createLock(LockLevel::Companion))
{
}

StagePacketLoss::StagePacketLoss(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                                 int direction, std::shared_ptr<ConnectionResolver> resolver,
                                 std::shared_ptr<ThroughputCalculator> calculator,
                                 std::weak_ptr<IProgressListener> listener, StageStartTime startTime)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(listener),
            startTime, false),
      m_direction(direction),
      m_lock(m_stageSuite->createLock(LockLevel::Companion))
{
}

StagePacketLoss::~StagePacketLoss() = default;

int StagePacketLoss::udpLatencyKindFor(int direction)
{
    // Any value other than Download or Upload maps to the stand-alone kind.
    switch (static_cast<StageType>(direction)) {
        case StageType::Download:
            return EngineStats::UdpDownload;
        case StageType::Upload:
            return EngineStats::UdpUpload;
        default:
            return EngineStats::UdpStandalone;
    }
}

bool StagePacketLoss::shouldStop()
{
    if (isClosed() || isCancelled() || !m_calculator) {
        return true;
    }
    // A non-positive configured cutoff falls back to kDefaultSendCutoff.
    const double cutoff = m_config.packetLossSendCutoffPercentage > 0
                              ? m_config.packetLossSendCutoffPercentage
                              : kDefaultSendCutoff;
    return m_calculator->isDone() || m_calculator->progress() > cutoff;
}

void StagePacketLoss::run()
{
    std::unique_ptr<LossDatagramSender> sender = setUp();
    if (!sender) {
        return;
    }
    const std::optional<bool> receiverRunning = startReceivers(*sender);
    if (!receiverRunning) {
        return;
    }
    const std::int64_t sent = sendDatagrams(*sender);
    finishRun(sent, *receiverRunning);
}

std::unique_ptr<LossDatagramSender> StagePacketLoss::setUp()
{
    const int clientId = m_stageSuite->randomInt(1000000, INT_MAX);
    const Config::LoadedLatencySettings settings = m_stageSuite->config().loadedLatency();
    // A companion with UDP latency disabled has nothing to send.
    if (!m_receiveStage && !settings.enableUdp) {
        return nullptr;
    }

    std::string token;
    try {
        token = makeUuid();
    } catch (const std::exception& failure) {
        notifyError(Error(errorCode(), std::string("Cannot make a packet loss token: ") + failure.what()));
        return nullptr;
    }

    std::shared_ptr<ISocketFactory> factory;
    // Without a resolver the same failure path reports a NoDestination error.
    Outcome<ConnectionResolver::Connection> udp =
        resolver() ? resolver()->openUdpSocket(kUdpTimeoutSeconds, factory, 0)
                   : Outcome<ConnectionResolver::Connection>::failure(
                         Error(ErrorCode::NoDestination, "No destination"));
    if (!udp.ok) {
        notifyError(Error(errorCode(), "Cannot create udp socket: " + udp.error.message, udp.error));
        return nullptr;
    }
    std::shared_ptr<ISocket> udpSocket = udp.value.socket;
    // The socket is registered first, so a close() from now on reaches it; the check below catches
    // a close that came earlier.
    setSocket(udpSocket);
    if (isClosed()) {
        // Closed while the socket was being opened: close() did not see it.
        udpSocket->close();
        return nullptr;
    }
    return std::make_unique<LossDatagramSender>(std::move(udpSocket), m_stageSuite->clock(), clientId,
                                                std::move(token), settings);
}

std::optional<bool> StagePacketLoss::startReceivers(const LossDatagramSender& sender)
{
    bool receiverRunning = false;
    if (m_receiveStage) {
        m_calculator->setPacketLossTiming(true);
        if (!m_receiveStage->initPacketLoss(sender.clientId(), sender.token())) {
            // Greeting failures were reported by the receive stage; a refused announcement was not,
            // and without an end report the stage would never end.
            notifyError(Error(errorCode(), "Packet loss announcement refused by the server"));
            sender.socket()->close();
            return std::nullopt;
        }
        // The receive thread starts only after the announcement is accepted. If it fails to start,
        // sending still goes on, but finishRun will not wait for it.
        std::shared_ptr<IThread> thread = startThread(*m_stageSuite->threadFactory(), m_receiveStage);
        receiverRunning = thread && thread->started();
        if (!receiverRunning) {
            TAVRO_LOG(LogLevel::Warning, "Cannot start the packet loss receiver.");
        }
    }
    // The latency receiver reads the sender's own socket. It is stored under m_lock before its
    // thread starts, so a concurrent close or cancel can take and stop it.
    if (m_stageSuite->config().loadedLatency().enableUdp) {
        // Beside a transfer the calculator's packet counts are the suite-wide measurement's.
        auto receiver = std::make_shared<UDPLatencyReceiver>(
            m_stageSuite, udpLatencyKindFor(m_direction), sender.socket(), m_calculator,
            std::weak_ptr<IProgressListener>(progressListener()), m_receiveStage != nullptr);
        {
            ScopedLock guard(m_lock);
            m_udpLatencyReceiver = receiver;
        }
        std::shared_ptr<IThread> thread = startThread(*m_stageSuite->threadFactory(), receiver);
        if (!thread || !thread->started()) {
            TAVRO_LOG(LogLevel::Warning, "Cannot start the UDP latency receiver.");
        }
    }
    // Empty only when the announcement was refused; false means there is no receive thread to wait
    // for.
    return receiverRunning;
}

std::int64_t StagePacketLoss::sendDatagrams(LossDatagramSender& sender)
{
    const Config::LoadedLatencySettings& settings = m_stageSuite->config().loadedLatency();
    // Without UDP latency, each burst is one datagram and each pause is the fixed
    // packetLossDelayMicroseconds. With it, both are drawn from the latency settings.
    int minBurst = 1;
    int maxBurst = 1;
    std::int64_t minDelay = m_config.packetLossDelayMicroseconds;
    std::int64_t maxDelay = m_config.packetLossDelayMicroseconds;
    if (settings.enableUdp) {
        std::tie(minBurst, maxBurst) = orderedBounds(settings.minBurstCount, settings.maxBurstCount);
        std::tie(minDelay, maxDelay) = orderedBounds(settings.minDelayMicros, settings.maxDelayMicros);
    }

    // underCount treats any negative count as unlimited.
    std::int64_t count = StagePacketLossReceive::kUnlimited;
    if (m_config.pingCount != 0 && !settings.enableUdp) {
        // Example: pingCount 100 without UDP latency stops after 100 sends; larger values are
        // clamped to INT32_MAX.
        count = std::min<std::int64_t>(m_config.pingCount, INT32_MAX);
    }
    if (m_receiveStage) {
        // The receive stage gets the planned count now and the actual count in finishRun.
        m_receiveStage->setSentCount(count);
    }

    const auto underCount = [&count, &sender] { return count < 0 || sender.sent() < count; };
    while (underCount() && !shouldStop()) {
        int burst = m_stageSuite->randomInt(minBurst, maxBurst);
        while (burst > 0 && underCount() && !shouldStop()) {
            if (sender.sendNext()) {
                // m_sent mirrors the sender's count after each successful send, for readers on
                // other threads.
                m_sent.store(sender.sent());
            }
            if (m_receiveStage) {
                // The count is clamped to INT32_MAX to fit the calculator's 32-bit argument.
                m_calculator->updatePacketLoss(
                    static_cast<std::int32_t>(std::min<std::int64_t>(sender.sent(), INT32_MAX)), -1, -1, -1);
            }
            --burst;
        }
        // The pause is given shouldStop as its stop condition, and each burst draws a new pause
        // length.
        pacedSleep(drawPause(*m_stageSuite, minDelay, maxDelay), [this] { return shouldStop(); });
    }
    return sender.sent();
}

void StagePacketLoss::finishRun(std::int64_t sent, bool receiverRunning)
{
    if (m_receiveStage) {
        if (isClosed()) {
            m_receiveStage->close();
        }
        // The planned count is replaced by what was actually sent; for example, unlimited becomes
        // the final sender.sent().
        m_receiveStage->setSentCount(sent);
        if (receiverRunning) {
            // Waiting only makes sense when the receive thread actually started.
            m_receiveStage->waitDone();
        }
    }
    // The stand-alone stage publishes before it completes. Beside a transfer, a finished transfer
    // closes or cancels its companions before it builds its final reading, and that publishes:
    // publishing here as well would race with that reading.
    if (m_receiveStage || !m_calculator->isDone()) {
        publishUdpLatency();
    }
    // A closed stage reports no completion.
    if (m_receiveStage && !isClosed()) {
        if (std::shared_ptr<IProgressListener> listener = progressListener()) {
            listener->onStageCompleted(m_suite, m_receiveStage->reading());
        }
    }
}

void StagePacketLoss::publishUdpLatency()
{
    std::shared_ptr<UDPLatencyReceiver> receiver;
    {
        ScopedLock guard(m_lock);
        receiver = std::move(m_udpLatencyReceiver);
        // The pointer is cleared under the lock, so later callers find it empty and return without
        // publishing twice.
        m_udpLatencyReceiver.reset();
    }
    if (!receiver) {
        return;
    }
    // The receiver is stopped before its series is read.
    receiver->stop();
    // Windows go into the suite statistics only when there are any, and the overall result goes to
    // the listener only when it is valid.
    if (receiver->series().hasAggregates()) {
        m_stageSuite->addLatencyStats(receiver->series().kind(), receiver->series().aggregates());
    }
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        const EngineStats::LoadedLatency::AggregatedMeasurement overall = receiver->series().aggregateAll();
        if (overall.valid) {
            listener->onLatencyResult(receiver->series().kind(), overall);
        }
    }
}

void StagePacketLoss::close()
{
    // Publishing comes first, so a later publish from finishRun finds the receiver already taken
    // and does nothing.
    publishUdpLatency();
    Stage::close();
    if (m_receiveStage) {
        m_receiveStage->close();
    }
}

bool StagePacketLoss::cancel()
{
    // Published before the receive stage and this stage are cancelled, in the same order as
    // close().
    publishUdpLatency();
    if (m_receiveStage) {
        m_receiveStage->cancel();
    }
    return Stage::cancel();
}

}  // namespace Tavro
