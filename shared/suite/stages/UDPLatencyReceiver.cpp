/*
 * Reads the server's echoes on the packet-loss stage's UDP socket and turns them into latency
 * measurements and, optionally, loss counts. run() loops on the socket until shouldStop() sees the
 * stop flag set, the calculator gone or the calculator done, handing each datagram to handleEcho.
 * handleEcho parses the echo, accepts only stamps between the receiver's creation and now, adds
 * one measurement to the windowed series and, when feeding counts, passes the server's counts to
 * the calculator. stop() may run on another thread; its atomic flag lets only the first call close
 * the socket and flush the series, and run() flushes only when it ended without stop().
 */
#include "stages/UDPLatencyReceiver.h"

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/IProgressListener.h"
#include "engine/IStageSuite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/net/ISocket.h"
#include "stages/PacketLossProtocol.h"

namespace Tavro {

namespace {

// Takes the suite time and the wall time in one clock call, so both describe the same instant;
// without a suite clock both stay 0.
StageStartTime createdNow(const std::shared_ptr<IStageSuite>& suite)
{
    std::shared_ptr<SuiteClock> clock = suite->clock();
    if (!clock) {
        return StageStartTime();
    }
    auto [suiteMicros, wallMicros] = clock->nowWithWallClock();
    return StageStartTime{suiteMicros, wallMicros};
}

}  // namespace

UDPLatencyReceiver::UDPLatencyReceiver(const std::shared_ptr<IStageSuite>& suite, int latencyKind,
                                       std::shared_ptr<ISocket> socket,
                                       std::weak_ptr<ThroughputCalculator> calculator,
                                       std::weak_ptr<IProgressListener> listener, bool feedsCounts)
    : m_suite(suite),
      m_socket(std::move(socket)),
      m_calculator(std::move(calculator)),
      m_createdTime(createdNow(suite)),
      m_listener(std::move(listener)),
      m_feedsCounts(feedsCounts),
      m_series(
          suite->threadFactory(),
          [listener = m_listener](int kind, const EngineStats::LoadedLatency::AggregatedMeasurement& window) {
              // The listener is locked per finished window: once it is gone, that window's report
              // is dropped and the series goes on.
              if (std::shared_ptr<IProgressListener> target = listener.lock()) {
                  target->onLatencyProgress(kind, window);
              }
          },
          latencyKind, kWindowSpanMillis)
{
}

UDPLatencyReceiver::~UDPLatencyReceiver() = default;

bool UDPLatencyReceiver::shouldStop() const
{
    // The flag is read first, so a stopped receiver never touches the calculator; a calculator
    // that is already gone also counts as a reason to stop.
    if (m_stopped.load()) {
        return true;
    }
    std::shared_ptr<ThroughputCalculator> calculator = m_calculator.lock();
    return !calculator || calculator->isDone();
}

void UDPLatencyReceiver::stop()
{
    // Only the first call gets false from the exchange; later or concurrent calls return at once.
    // Closing the socket wakes a read blocked in run().
    if (m_stopped.exchange(true)) {
        return;
    }
    if (m_socket) {
        m_socket->close();
    }
    m_series.flush();
}

bool UDPLatencyReceiver::handleEcho(const char* bytes, std::size_t length, std::int64_t nowMicros)
{
    // Example: created at suite 1,000,000 µs and wall 5,000,000 µs; the stamp is 1,250,000 and now
    // is 1,262,000. The series gets the time 250 + 5,000 = 5,250 ms and a latency of 12.0 ms.
    const std::optional<RecvEcho> echo = parseRecvEcho(std::string_view(bytes, length));
    // Only stamps this receiver's stage can have sent: from its start up to now.
    if (!echo || echo->stamp < m_createdTime.suiteMicros || echo->stamp > nowMicros) {
        return false;
    }
    m_series.add(EngineStats::LoadedLatency::Measurement(
        echo->id, (echo->stamp - m_createdTime.suiteMicros) / 1000 + m_createdTime.wallMicros / 1000,
        static_cast<double>(nowMicros - echo->stamp) / 1000.0, 0.0));
    // Only a receiver built to feed counts touches the calculator; the -1 is passed on as it
    // stands.
    if (std::shared_ptr<ThroughputCalculator> calculator = m_feedsCounts ? m_calculator.lock() : nullptr) {
        calculator->updatePacketLoss(-1, echo->received, echo->duplicates, echo->highestId);
    }
    return true;
}

void UDPLatencyReceiver::run()
{
    std::vector<char> buffer(kReadBytes + 1, 0);
    while (!shouldStop()) {
        const Outcome<std::int64_t> got = m_socket->read(buffer.data(), kReadBytes, false, false);
        // Only EAGAIN is retried; every other failure stops the receiver. That includes the read
        // that fails because stop() closed the socket, in which case stop() returns at once.
        if (!got.ok && got.error.code == ErrorCode::SystemError && got.error.subCode == EAGAIN) {
            continue;  // the receive time-out ran out: look at the stop conditions, read again
        }
        if (!got.ok) {
            stop();
            break;
        }
        // The stop conditions are checked again after the read, so a datagram that arrives once
        // the calculator is done is not counted.
        std::shared_ptr<IStageSuite> suite = m_suite.lock();
        if (!suite || shouldStop()) {
            break;
        }
        if (got.value <= 0) {
            continue;
        }
        // Without a suite clock, now is 0, so handleEcho rejects every stamp above 0.
        const std::int64_t now = suite->clock() ? suite->clock()->nowMicros() : 0;
        handleEcho(buffer.data(), static_cast<std::size_t>(got.value), now);
    }
    if (!m_stopped.load()) {
        m_series.flush();
    }
}

}  // namespace Tavro
