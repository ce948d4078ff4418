#pragma once

#include <memory>
#include <optional>

#include "platform/threads/ILock.h"
#include "stages/framework/Stage.h"

namespace Tavro {

class LossDatagramSender;
class StagePacketLossReceive;
class UDPLatencyReceiver;

// Numbered "LOSS" datagrams over UDP, in two forms:
// - stand-alone (type 7): a StagePacketLossReceive greets the server with this stage's token and
//   polls its count while the datagrams flow; the stage completes with the receiver's reading;
// - the UDP loaded-latency companion of a transfer (type 10): no control connection; each
//   datagram carries the suite clock, and a UDPLatencyReceiver turns the server's "RECV" echoes
//   into latency measurements (kind 5 beside a download, 6 beside an upload). The echoed counts
//   stay out of the transfer's calculator, whose packet counts are the suite-wide measurement's;
//   in the stand-alone form they go into the stage's own calculator beside the polled ones.
// Every datagram carries a UUID the stage makes when it starts.
//
// Threads. run() is the sender; the receive stage and the UDP latency receiver run on threads of
// their own and share nothing with it but the calculator and, for the echoes, the UDP socket.
// close() and cancel() may come from any thread: each stops and publishes the UDP latency
// receiver once (m_lock makes taking it out a single step) and passes on to the receive stage.
// Beside a transfer the publishing is left to them, since the transfer builds its final reading
// right after it closed or cancelled its companions.
class StagePacketLoss : public Stage {
public:
    static constexpr std::uint8_t kUdpTimeoutSeconds = 1;
    static constexpr double kDefaultSendCutoff = 0.5;

    // The stand-alone stage.
    StagePacketLoss(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                    std::shared_ptr<ConnectionResolver> resolver,
                    std::shared_ptr<ThroughputCalculator> calculator,
                    std::weak_ptr<IProgressListener> listener, StageStartTime startTime);
    // The companion of a transfer of type `direction`.
    StagePacketLoss(std::shared_ptr<IStageSuite> suite, const Config::Stage& config, int direction,
                    std::shared_ptr<ConnectionResolver> resolver,
                    std::shared_ptr<ThroughputCalculator> calculator,
                    std::weak_ptr<IProgressListener> listener, StageStartTime startTime);
    ~StagePacketLoss() override;

    void run() override;
    void close() override;
    bool cancel() override;
    int errorCode() const override { return 5; }

    // 5 beside a download, 6 beside an upload, 0 otherwise.
    static int udpLatencyKindFor(int direction);

    int direction() const { return m_direction; }
    const std::shared_ptr<StagePacketLossReceive>& receiveStage() const { return m_receiveStage; }
    // Datagrams written whole so far.
    std::int64_t sentCount() const { return m_sent.load(); }

private:
    // The run in its steps. Set-up: the token and the UDP socket; empty when the stage has
    // nothing to send or failed (reported).
    std::unique_ptr<LossDatagramSender> setUp();
    // Starts the receive stage (stand-alone) and the UDP latency receiver (with UDP loaded
    // latency on); whether the receive stage runs, empty when the server refused the announcement
    // (reported).
    std::optional<bool> startReceivers(const LossDatagramSender& sender);
    // Sends in bursts until the count, the cutoff or the stage's end; returns the count sent.
    std::int64_t sendDatagrams(LossDatagramSender& sender);
    // Hands the count to the receive stage and waits for it, publishes the UDP latency and
    // reports the stand-alone stage's completion.
    void finishRun(std::int64_t sent, bool receiverRunning);
    bool shouldStop();
    // Stops the UDP latency receiver and hands its windows to the suite statistics and its
    // aggregate to the listener; once.
    void publishUdpLatency();

    int m_direction;
    std::shared_ptr<StagePacketLossReceive> m_receiveStage;
    std::shared_ptr<UDPLatencyReceiver> m_udpLatencyReceiver;
    std::shared_ptr<ILock> m_lock;
    std::atomic<std::int64_t> m_sent{0};
};

}  // namespace Tavro
