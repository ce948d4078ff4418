#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TransferTestSupport.h"
#include "peer/Peer.h"
#include "support/CapturingLogger.h"

namespace Tavro {
namespace {

class TransferFaultsTest : public Testing::CapturingLoggerTest {};

// What the peer's fault switches do to a stage run through the suite: the connection fails, a
// transfer replaces it once (one connection), and the stage ends with the error, never hanging.
TEST_F(TransferFaultsTest, ErrorRepliesAndASilentServerEndTheStageWithItsCode)
{
    struct Case {
        const char* what;
        StageType type;
        std::set<std::string> errorOn;
        bool silent;
        bool encrypted;
        int code;
        std::string message;  // the start of it
    };
    const std::vector<Case> cases = {
        {"download, ERROR, plain", StageType::Download, {"DOWNLOAD"}, false, false, 3, "Protocol error"},
        {"download, ERROR, encrypted", StageType::Download, {"DOWNLOAD"}, false, true, 3, "Protocol error"},
        {"upload, ERROR, plain", StageType::Upload, {"UPLOAD"}, false, false, 4, "Protocol error"},
        {"upload, ERROR, encrypted", StageType::Upload, {"UPLOAD"}, false, true, 4, "Protocol error"},
        {"traceroute, ERROR",
         StageType::Traceroute,
         {"TRACEROUTE"},
         false,
         true,
         6,
         "ERROR TRACEROUTE refused"},
        {"download, silent", StageType::Download, {}, true, false, 3, "Cannot read from socket: "},
        {"upload, silent", StageType::Upload, {}, true, true, 3, "Cannot read from socket: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_log->clear();
        Peer::PeerOptions options;
        options.errorCommands = c.errorOn;
        options.silent = c.silent;
        auto peer = Testing::startTestPeer(options);
        Config::Stage stage = Testing::transferStage(c.type);
        stage.host = "192.0.2.1";
        stage.networkTimeout = 1;
        Testing::SuiteRun run =
            Testing::startSuite(Testing::localSuiteConfig(peer->port(), {stage}), c.encrypted);
        ASSERT_TRUE(run.waitForEnd(1));
        EXPECT_TRUE(run.listener->completions().empty());
        ASSERT_EQ(run.listener->errors().size(), 1u);
        const Error error = run.listener->errors().front();
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message.rfind(c.message, 0), 0u) << error.message;
        const bool transfer = c.type == StageType::Download || c.type == StageType::Upload;
        EXPECT_EQ(m_log->contains("Connection 1 failed. Added connection and continuing test."), transfer);
        EXPECT_TRUE(Testing::releaseAndWait(run.suite));
    }
}

}  // namespace
}  // namespace Tavro
