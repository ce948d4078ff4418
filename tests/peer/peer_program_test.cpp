/*
 * Runs the linkgauge-peer program as a child process and checks it only from outside: its first
 * output line, the ports it serves, and its exit status. PeerProcess forks and execs the program
 * with standard output on a pipe. readLine reads that pipe, and waitExit polls for the exit. The
 * destructor kills and reaps any child that waitExit did not collect. portsOf pulls the port
 * numbers out of the ready line, so the tests can connect to ports the system chose.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerTestClient.h"

namespace {

// LINKGAUGE_BINARY_DIR is a compile-time macro; the path is fixed once, so each child execs the
// same file.
const std::string kProgram = std::string(LINKGAUGE_BINARY_DIR) + "/linkgauge-peer";

// linkgauge-peer as a child process with its standard output on a pipe.
class PeerProcess {
public:
    // In the child, standard output goes to the pipe's write end and standard error to /dev/null;
    // argv[0] is the program path, followed by the given arguments.
    explicit PeerProcess(std::vector<std::string> args)
    {
        int out[2];
        // O_CLOEXEC keeps both pipe ends out of the exec'd program; only the duplicated standard
        // output survives the exec.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        m_pid = ::fork();
        // A fork failure returns -1 and falls through as the parent; the destructor's m_pid > 0
        // check then skips kill and waitpid.
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
            for (auto& arg : args) {
                // data() gives a non-const char* into the strings of args, which stay alive until
                // execv replaces the process.
                argv.push_back(arg.data());
            }
            // execv needs a null-terminated argv.
            argv.push_back(nullptr);
            ::execv(kProgram.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent closed its write end first, so once the child exits, read returns end of file
        // instead of waiting out the timeout.
        m_out = out[0];
    }
    ~PeerProcess()
    {
        // A child already reaped by waitExit is not signalled again, because its pid may have been
        // reused.
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    // The first line of standard output; empty when none came in time.
    std::string readLine()
    {
        std::string line;
        char c;
        // A peer under a sanitizer on a busy machine may take many seconds to start: the limit
        // only ends a test whose peer never answers.
        while (PeerTest::waitReadable(m_out, 60000) && ::read(m_out, &c, 1) == 1) {
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return {};
    }

    // The exit status, or -1 when it did not end within the time.
    int waitExit(int timeoutMs = 60000)
    {
        // Polls waitpid with WNOHANG every 10 ms until the deadline.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                // A death by signal maps to 128 plus the signal, e.g. SIGTERM (15) gives 143. So
                // an expected 0 means the peer caught the signal and exited by itself.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // m_reaped stays false, so the destructor still kills and reaps the child.
        return -1;
    }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
};

std::vector<std::uint16_t> portsOf(const std::string& readyLine)
{
    std::vector<std::uint16_t> ports;
    std::istringstream words(readyLine);
    std::string word;
    while (words >> word) {
        auto colon = word.rfind(':');
        if (colon != std::string::npos) {
            ports.push_back(static_cast<std::uint16_t>(std::stoi(word.substr(colon + 1))));
        }
    }
    return ports;
}

TEST(PeerProgram, PrintsItsPortsServesThemAndStopsCleanlyOnSignals)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // Port 0 lets the system choose. Both spellings of --listen are used, the separate
        // argument and the "=" form.
        PeerProcess peer({"--listen", "127.0.0.1:0", "--listen=127.0.0.1:0"});
        std::string ready = peer.readLine();
        // rfind with position 0 is a starts-with test.
        ASSERT_EQ(ready.rfind("linkgauge-peer ready on 127.0.0.1:", 0), 0u) << ready;
        auto ports = portsOf(ready);
        ASSERT_EQ(ports.size(), 2u);
        EXPECT_NE(ports[0], ports[1]);
        for (std::uint16_t port : ports) {
            PeerTest::TestClient client(port, true);
            EXPECT_EQ(client.request("HI\n").rfind("HELLO ", 0), 0u);
            PeerTest::UdpClient udp(port);
            udp.send("LOSS 1 0 tok 5\n");
            EXPECT_TRUE(udp.receive().has_value());
        }
        // Opened and used before the signal, so the shutdown must close a live connection.
        PeerTest::TestClient open(ports[0], false);  // a connection still open at the stop
        open.request("HI\n");
        ::kill(peer.pid(), signal);
        EXPECT_EQ(peer.waitExit(), 0);
        EXPECT_TRUE(open.closedByPeer());
    }
}

// Covers three outcomes: --help prints usage and exits 0, a non-numeric option value exits 2, and
// a port another peer already holds exits 1.
TEST(PeerProgram, ExitStatusTellsHelpFromBadOptionsAndBusyPorts)
{
    PeerProcess help({"--help"});
    EXPECT_EQ(help.readLine().rfind("Usage: linkgauge-peer", 0), 0u);
    EXPECT_EQ(help.waitExit(), 0);

    PeerProcess bad({"--ping-delay", "soon"});
    EXPECT_EQ(bad.waitExit(), 2);

    auto holder = PeerTest::startPeer();
    PeerProcess busy({"--listen", "127.0.0.1:" + std::to_string(holder->port())});
    EXPECT_EQ(busy.waitExit(), 1);
}

}  // namespace
