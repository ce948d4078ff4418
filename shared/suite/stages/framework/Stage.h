#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/IStageSuite.h"
#include "engine/connect/ConnectionResolver.h"
#include "engine/protocol/CommandEncryptor.h"
#include "platform/errors/Error.h"
#include "platform/errors/Outcome.h"
#include "platform/net/ISocket.h"
#include "platform/net/SocketFactory.h"
#include "stages/framework/BaseStage.h"

namespace Tavro {

namespace EngineStats {
class ConnectionStats;
class ThroughputStats;
}  // namespace EngineStats

// One connection of a stage: what every connection-based stage shares. A stage subclass
// implements run() and errorCode() and speaks its own commands in run():
//
//     if (connect().isError() || hello(std::string()).isError()) return;   // both report the error
//     sendCommand("DOWNLOAD 1000000\n");                                    // encoded for the wire
//     while (isRunning()) { auto got = receive(65536); ...; addBytes(false, n); }
//     finish();                                                             // or notifyError(...)
//     close();
//
// Reports. A stage object ends with exactly one end report, finish() or an error that reaches
// its listener (notifyError/reportError); later end reports are dropped, and once close() ran it
// reports nothing at all. Reports go to the stage's own listener (its threaded stage) while that
// lives; a stage built without one reports to the suite's listener.
//
// Threads. run() owns the stage: connect, hello, sendCommand, receive and addBytes are called on
// its thread only. close() and cancel() may come from any thread: close() shuts the socket down,
// which wakes a read blocked in run(); cancel() only makes isRunning() false. The socket pointer
// is read and replaced under a small lock of its own; the encryptor and the statistics records
// lock themselves. A stage never calls its listener while holding a lock of its own.
class Stage : public BaseStage {
public:
    static constexpr std::size_t kHelloReplyBytes = 4095;
    static constexpr std::size_t kCapabilitiesReplyBytes = 1024;

    // Reports go to `listener` (the stage's threaded stage) while it lives, then nowhere.
    // plainMode: this connection talks plain text whatever the suite's mode.
    Stage(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
          std::shared_ptr<ConnectionResolver> resolver, std::shared_ptr<ThroughputCalculator> calculator,
          std::weak_ptr<IProgressListener> listener, StageStartTime startTime, bool plainMode);
    // No listener of its own: reports go to the suite's listener.
    Stage(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
          std::shared_ptr<ConnectionResolver> resolver, std::shared_ptr<ThroughputCalculator> calculator,
          StageStartTime startTime, bool plainMode);
    // A transfer connection: keeps statistics of its own, made from the stage's record.
    Stage(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
          std::shared_ptr<ConnectionResolver> resolver, std::shared_ptr<ThroughputCalculator> calculator,
          std::shared_ptr<EngineStats::ThroughputStats> stats, std::weak_ptr<IProgressListener> listener,
          StageStartTime startTime);
    ~Stage() override;

    void run() override = 0;
    // Records the close time in the connection statistics, shuts the socket down (the pointer is
    // kept) and silences the stage. Safe from any thread, any number of times.
    void close() override;
    bool cancel() override;
    std::shared_ptr<IProgressListener> progressListener() override;

    // The greeting every stage sends right after connect(): "HI <id>" (the suite's test id when
    // `id` is empty), one read of the HELLO reply, the server's version kept. An "ERROR" answer to
    // an encrypted greeting switches this connection and every later one of the suite to plain
    // text and greets again, plain, with the same id. Failures are reported and returned.
    virtual Error hello(const std::string& id);
    // Opens the control connection through the resolver (an empty factory: the resolver's own).
    // A failure is reported (with the stage's code, the resolver's error as cause) and returned;
    // success returns the no-error record.
    virtual Error connect(std::shared_ptr<ISocketFactory> socketFactory = nullptr);
    // The code of every error this stage makes.
    virtual int errorCode() const = 0;
    virtual void reportError(int code, const std::string& text);
    // Latency stages (type 2) only log errors whose code is not 0; every other error goes to the
    // listener's onError and ends the stage object's reports.
    virtual void notifyError(const Error& error);
    // Counts bytes moved; hands them to the throughput calculator (and the connection statistics)
    // at most once per progress interval, or at once when final, never twice in one clock
    // microsecond. The listener then gets the reading as progress.
    virtual void addBytes(bool final, std::int64_t bytes);
    // The end report of a stage object that completed: the calculator's reading as
    // onStageCompleted. Nothing once closed or after another end report.
    virtual void finish();
    // Not closed, not cancelled, and the throughput calculator not done.
    virtual bool isRunning();

    // Encodes the text (its line end included) and writes it in one write. Failures: code 21
    // "Socket not open", the write's own error, or code 23 "Failed to completely send command".
    Outcome<std::int64_t> sendCommand(const std::string& text);
    Outcome<std::int64_t> sendCommand(const std::string& text, const std::shared_ptr<ISocket>& socket);
    // The bytes as they are, unencoded, in one write on the control connection; the same failures.
    Outcome<std::int64_t> sendCommand(const std::uint8_t* bytes, std::size_t count);
    // One read of at most maxBytes from the control connection; empty when the server closed.
    // Without a socket: code 21 "Socket not open"; a failed read: the read's own error.
    Outcome<std::vector<std::uint8_t>> receive(std::size_t maxBytes);
    // The text of reply bytes, through this connection's encryptor.
    std::string decode(const std::vector<std::uint8_t>& bytes);
    // Whether the reply begins with "ERROR": as received when raw, else once decoded.
    bool isErrorReply(const std::uint8_t* bytes, std::int64_t count, bool raw);
    // The words of the "CAPABILITIES" reply; empty on any failure (nothing is reported).
    std::set<std::string> queryCapabilities();

    // Suite-clock microseconds (0 without a suite clock).
    std::int64_t now() const;
    StageStartTime nowWithWallClock() const;

    // Adds to the bytes not yet handed on by addBytes (a kernel transfer counts this way).
    void addPendingBytes(std::uint64_t count) { m_pendingBytes += static_cast<std::int64_t>(count); }

    std::shared_ptr<ISocket> socket() const;
    void setSocket(std::shared_ptr<ISocket> socket);
    const std::shared_ptr<IStageSuite>& stageSuite() const { return m_stageSuite; }
    const std::shared_ptr<CommandEncryptor>& encryptor() const { return m_encryptor; }
    const std::shared_ptr<ConnectionResolver>& resolver() const { return m_resolver; }
    const std::shared_ptr<EngineStats::ConnectionStats>& connectionStats() const { return m_connectionStats; }
    // The server record and numeric address of the last successful connect().
    const Server& connectedServer() const { return m_connectedServer; }
    const std::string& connectedAddress() const { return m_connectedAddress; }
    StageStartTime startTime() const { return m_startTime; }
    bool isClosed() const { return m_closed.load(); }
    bool isCancelled() const { return m_cancelled.load(); }
    std::int32_t serverMajor() const { return m_serverMajor; }
    std::int32_t serverMinor() const { return m_serverMinor; }
    std::int32_t serverPatch() const { return m_serverPatch; }
    const std::string& serverBuild() const { return m_serverBuild; }

protected:
    // What the stage asks of its suite; the base's m_suite only names the suite in its reports.
    std::shared_ptr<IStageSuite> m_stageSuite;

    void setStartTime(StageStartTime startTime) { m_startTime = startTime; }
    // Starts a new progress interval at `micros`: the next report comes one interval later,
    // whatever was moved before (a transfer's uncounted start-up).
    void restartReportClock(std::int64_t micros)
    {
        m_lastReportMicros = micros;
        m_lastAddMicros = micros;
    }

private:
    static Outcome<std::int64_t> writeCommand(const std::shared_ptr<ISocket>& socket,
                                              const std::uint8_t* bytes, std::size_t count);
    Error helloWith(const std::string& id);
    Error protocolError(const std::uint8_t* reply, std::size_t length, const std::string& decoded);
    // True for the first end report of this object only.
    bool takeEndReport();

    std::int64_t m_pendingBytes = 0;
    std::int64_t m_lastReportMicros = 0;
    std::int64_t m_lastAddMicros = 0;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_ended{false};
    std::int32_t m_serverMajor = 0;
    std::int32_t m_serverMinor = 0;
    std::int32_t m_serverPatch = 0;
    std::string m_serverBuild = "unknown";
    std::int64_t m_progressIntervalMicros = 0;
    std::shared_ptr<EngineStats::ConnectionStats> m_connectionStats;
    std::shared_ptr<ConnectionResolver> m_resolver;
    mutable std::mutex m_socketMutex;
    std::shared_ptr<ISocket> m_socket;
    std::shared_ptr<CommandEncryptor> m_encryptor;
    std::weak_ptr<IProgressListener> m_listener;
    bool m_hasOwnListener = false;
    StageStartTime m_startTime;
    Server m_connectedServer;
    std::string m_connectedAddress;
};

}  // namespace Tavro
