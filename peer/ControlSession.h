#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/protocol/CommandEncryptor.h"
#include "peer/ConnectionInput.h"
#include "peer/ControlCommand.h"
#include "peer/PeerContext.h"
#include "peer/PeerSocket.h"

namespace Tavro::Peer {

// One control connection, from the first line to the close. The first line tells plain text from
// encrypted; after that every reply goes out in one write, framed when the connection is
// encrypted. Each handler returns false when the connection must close.
//
// The options' limits hold here: the connection closes when it is quiet between lines for the
// idle time-out, when a started line (or the first line, counted from the accept) is not
// complete by the line deadline, and when the client
// takes nothing of a reply or a DOWNLOAD stream for the write time-out. An error after which the
// connection cannot go on is sent, our side of the stream ended, and the client's input drained
// for a short while, so that the close does not reset the connection before the error is read.
//
// The session publishes through `quiet` when it waits for a line with nothing buffered, so that
// the server may close it to make room (see Peer); it ends when it finds itself claimed.
class ControlSession {
public:
    static constexpr std::size_t kMaxLineBytes = 8192;
    // An idle or command-only connection holds the first size; uploads grow it to the largest.
    static constexpr std::size_t kFirstReceiveBufferBytes = 16 * 1024;
    static constexpr std::size_t kReceiveBufferBytes = 512 * 1024;

    ControlSession(PeerContext& context, int fd, const SocketAddress& remote, QuietState& quiet);
    void run();

private:
    bool handleLine(const std::string& wire);
    bool reply(const std::string& text);
    bool replyError(const std::string& message);
    // An error after which the connection cannot go on; the caller then ends the session.
    void closeWithError(const std::string& message);

    bool onHi(const ControlCommand& command);
    bool onCapabilities();
    bool onGetIp();
    bool onPing(const ControlCommand& command);
    bool onDownload(const ControlCommand& command);
    bool onUpload(const ControlCommand& command, std::size_t wireLength, bool refuse);
    bool onUploadStats(const ControlCommand& command);
    bool onInitPloss();
    bool onMe(const ControlCommand& command);
    bool onPloss();
    bool onTraceroute(const ControlCommand& command);

    bool streamUploadStats(std::int64_t durationMs, std::int64_t intervalMs, std::int64_t after);
    std::shared_ptr<UploadGroup> uploadGroup();

    PeerContext& m_context;
    int m_fd;
    SocketAddress m_remote;
    ConnectionInput m_input;
    CommandEncryptor m_encryptor;
    bool m_firstLine = true;
    std::string m_testId;  // the id of "HI": test id or packet-loss token
    std::shared_ptr<UploadGroup> m_uploadGroup;
    LossTable::Announcement m_lossAnnouncement;  // of m_testId
    std::optional<std::int32_t> m_lossClientId;  // from "ME"
    std::int64_t m_downloadSent = 0;
};

}  // namespace Tavro::Peer
