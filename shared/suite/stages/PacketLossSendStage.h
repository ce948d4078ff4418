#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/Stage.h"
#include "engine/IProgressListener.h"
#include "stages/framework/Stage.h"

namespace Tavro {

class IRunningStage;
class PacketLossSuiteOperation;

// The sending half of the suite-wide packet-loss measurement: greets the server on a plain
// control connection with the suite's test id, announces itself ("INITPLOSS", or "ME <id> <id>"
// when the server refuses that), hands the connection to its operation for the report, and sends
// numbered LOSS datagrams at the configured pace while the first transfer stage runs. The sent
// count goes into that stage's calculator after every datagram.
//
// Its own listener is itself and ignores everything: its errors are dropped. It holds the
// operation and the transfer stage weakly and ends when the operation is gone, the transfer's
// calculator is done, the transfer stage has ended (a transfer can end before its calculator is
// done), or the report has taken the count over.
class PacketLossSendStage : public Stage,
                            public IProgressListenerBase,
                            public std::enable_shared_from_this<PacketLossSendStage> {
public:
    static constexpr std::size_t kReplyBytes = 1024;
    static constexpr std::uint8_t kUdpTimeoutSeconds = 1;
    // The count when the configuration's is 0: more than a transfer stage can send.
    static constexpr std::int64_t kUnlimitedCount = 1000000;

    PacketLossSendStage(std::shared_ptr<IStageSuite> suite, const Config::PacketLoss& config,
                        std::weak_ptr<PacketLossSuiteOperation> parent,
                        std::shared_ptr<ConnectionResolver> resolver,
                        std::shared_ptr<ThroughputCalculator> calculator,
                        std::weak_ptr<IRunningStage> transfer);
    ~PacketLossSendStage() override;

    void run() override;
    std::shared_ptr<IProgressListener> progressListener() override;
    int errorCode() const override { return 5; }
    void onError(std::shared_ptr<Suite> suite, const Error& error) override;

    // On the stage's control connection: "INITPLOSS"; when the server answers it with an error,
    // "ME <id> <id>". True when the server took one of them. The send stage goes on either way;
    // the stand-alone packet-loss stage needs the answer.
    static bool announce(Stage& stage, int clientId);

    // Datagrams written whole so far.
    std::int64_t sentCount() const { return m_sent.load(); }

private:
    bool shouldStop();

    std::weak_ptr<PacketLossSuiteOperation> m_parent;
    std::weak_ptr<IRunningStage> m_transfer;
    std::shared_ptr<ISocket> m_udpSocket;
    std::atomic<std::int64_t> m_sent{0};
};

}  // namespace Tavro
