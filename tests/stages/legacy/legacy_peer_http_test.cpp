/*
 * Checks the peer's legacy HTTP services at three levels: the command-line switches that turn them
 * on and set their faults, an in-process LegacyHttpServer answering each route under each fault,
 * and the built peer program serving on the port it prints. Each server case reads one whole
 * exchange over a connection the server closes and splits it into head and body before checking
 * them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer/PeerOptions.h"
#include "peer/http/LegacyHttpServer.h"
#include "support/HttpTestSupport.h"

namespace {

using Tavro::Peer::Http::LegacyHttpFaults;
using Tavro::Peer::Http::LegacyHttpServer;

// Puts a program name in front as argv[0], so the parser sees the given switches from index 1 as
// on a real command line.
Tavro::Peer::ParsedOptions parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "linkgauge-peer");
    return Tavro::Peer::parsePeerOptions(static_cast<int>(args.size()), args.data());
}

TEST(LegacyPeerOptions, HttpServicesAreOffUnlessAskedForAndTheirSwitchesAreRead)
{
    const auto defaults = parse({});
    EXPECT_TRUE(defaults.options.httpListen.empty());
    EXPECT_EQ(defaults.options.httpStatus, 200);

    const auto parsed = parse({"--http-listen", "127.0.0.1:0", "--http-listen=[::1]:9000",
                               "--http-status=404", "--http-no-length", "--http-close-mid-body"});
    ASSERT_TRUE(parsed.error.empty()) << parsed.error;
    EXPECT_EQ(parsed.options.httpListen, (std::vector<std::string>{"127.0.0.1:0", "[::1]:9000"}));
    EXPECT_EQ(parsed.options.httpStatus, 404);
    EXPECT_TRUE(parsed.options.httpNoLength);
    EXPECT_TRUE(parsed.options.httpCloseMidBody);

    // Each entry must make the parser report an error: a switch with no value, an empty value,
    // statuses 99 and 600, a status that is not a number, and a value given to a switch that takes
    // none.
    const std::vector<std::vector<const char*>> refused = {
        {"--http-listen"},        {"--http-listen="},      {"--http-status", "99"},
        {"--http-status", "600"}, {"--http-status", "ok"}, {"--http-no-length=yes"},
    };
    for (const auto& args : refused) {
        // Labels a failure with the value when there is one, else with the switch, so
        // {"--http-status", "99"} traces as "99".
        SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
        EXPECT_FALSE(parse(args).error.empty());
    }
    // The usage text must document the new switch with its HOST:PORT form.
    EXPECT_NE(Tavro::Peer::peerUsage().find("--http-listen HOST:PORT"), std::string::npos);
}

// The head and the body of one exchange on a connection the server closes.
struct Exchange {
    std::string head;
    std::string body;
};

// Splits at the first blank line. The head keeps the CRLF of its last header, so a search for
// "Content-Length: 10\r\n" also matches the last header. If there is no blank line, the whole
// answer counts as head and the body is empty.
Exchange exchange(std::uint16_t port, const std::string& request)
{
    const std::string answer = Linkgauge::Test::rawHttpExchange(port, request);
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) {
        return {answer, ""};
    }
    // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxy", end is 22, giving head "HTTP/1.1 200 OK\r\nA:
    // b\r\n" and body "xy".
    return {answer.substr(0, end + 2), answer.substr(end + 4)};
}

TEST(LegacyPeerHttp, ServicesAnswerAsTheLegacyTestExpects)
{
    // Becomes the server's downloadBytes, so full downloads expect 10000 body bytes and the cut
    // download expects 5000.
    constexpr std::size_t kBytes = 10000;
    LegacyHttpFaults wrongStatus;
    wrongStatus.status = 503;
    LegacyHttpFaults noLength;
    noLength.omitContentLength = true;
    LegacyHttpFaults cut;
    cut.closeMidBody = true;
    const std::string download =
        "GET /speedtest/random4000x4000.jpg HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const std::string latency = "GET /speedtest/latency.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const std::string upload =
        "POST /speedtest/upload.php HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nConnection: "
        "close\r\n\r\nab=cd";
    const std::string other = "GET /speedtest/other.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(kBytes) + "\r\n";
    struct Case {
        const char* name;
        LegacyHttpFaults faults;
        std::string request;
        std::string status;
        std::string headerPresent;  // empty: none to look for
        std::string headerAbsent;
        std::size_t bodyBytes;
        std::string body;  // checked when not empty
    };
    // The upload sends "ab=cd", five bytes, so the answer is the six-byte "size=5". The unknown
    // path gets the nine-byte "Not Found". A wrong status changes only the status line and leaves
    // the body as it was.
    const Case cases[] = {
        {"download", {}, download, "HTTP/1.1 200 OK", length, "", kBytes, ""},
        {"latency", {}, latency, "HTTP/1.1 200 OK", "Content-Length: 10\r\n", "", 10, "test=test\n"},
        {"upload", {}, upload, "HTTP/1.1 200 OK", "", "", 6, "size=5"},
        {"elsewhere", {}, other, "HTTP/1.1 404 Not Found", "", "", 9, "Not Found"},
        {"download, wrong status", wrongStatus, download, "HTTP/1.1 503 Service Unavailable", length, "",
         kBytes, ""},
        {"upload, wrong status", wrongStatus, upload, "HTTP/1.1 503 Service Unavailable", "", "", 6,
         "size=5"},
        {"download, no length", noLength, download, "HTTP/1.1 200 OK", "", "Content-Length", kBytes, ""},
        {"download, cut", cut, download, "HTTP/1.1 200 OK", length, "", kBytes / 2, ""},
    };
    // Each case starts its own server on its own port, so one case's faults never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyHttpServer::Options options;
        options.faults = c.faults;
        options.downloadBytes = kBytes;
        std::string error;
        auto server = LegacyHttpServer::start(options, error);
        ASSERT_TRUE(server) << error;
        const Exchange answer = exchange(server->port(), c.request);
        // rfind with position 0 tests for a prefix. The trailing CRLF keeps "HTTP/1.1 200 OK" from
        // matching a longer reason phrase.
        EXPECT_EQ(answer.head.rfind(c.status + "\r\n", 0), 0u) << answer.head;
        if (!c.headerPresent.empty()) {
            EXPECT_NE(answer.head.find(c.headerPresent), std::string::npos) << answer.head;
        }
        if (!c.headerAbsent.empty()) {
            EXPECT_EQ(answer.head.find(c.headerAbsent), std::string::npos) << answer.head;
        }
        // The body size is whatever arrived before the server closed. This is how the no-length
        // case is measured, and how the cut case shows half the body.
        EXPECT_EQ(answer.body.size(), c.bodyBytes);
        if (!c.body.empty()) {
            EXPECT_EQ(answer.body, c.body);
        }
    }
}

TEST(LegacyPeerHttp, TheProgramServesThemOnThePortItPrints)
{
    const std::string program = std::string(LINKGAUGE_BINARY_DIR) + "/linkgauge-peer";
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program. dup2 gives the child's stdout a
    // copy without that flag, so the output survives exec.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    // The child sends stdout into the pipe and discards stderr. It calls _exit(127) if exec fails,
    // so the forked copy of the test process never runs the test framework's exit handling.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDERR_FILENO);
        ::execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--http-listen", "127.0.0.1:0",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string ready;
    char c = 0;
    pollfd entry{out[0], POLLIN, 0};
    // Until the ready line: a peer under a sanitizer on a busy machine may take many seconds to
    // start; the limit only ends a test whose peer never starts.
    while (::poll(&entry, 1, 60000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') {
        ready += c;
    }
    ::close(out[0]);

    const auto http = ready.rfind(" http://127.0.0.1:");
    ASSERT_NE(http, std::string::npos) << ready;
    const auto port = static_cast<std::uint16_t>(std::stoi(ready.substr(http + 18)));
    const Exchange answer =
        exchange(port, "GET /speedtest/latency.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.body, "test=test\n");

    ::kill(pid, SIGTERM);
    // SIGTERM must lead to a normal exit with status 0, not death by the signal.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
