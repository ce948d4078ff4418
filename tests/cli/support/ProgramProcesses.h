#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/support/CliTestSupport.h"

extern char** environ;

// Child processes of the end-to-end tests: the local test server and programs under test, each
// with a deadline so that a hang fails the test instead of stalling it.
namespace Linkgauge::CliTest {

struct Finished {
    int status = -1;  // the exit status; 128 + signal when killed by one
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;
};

// The environment of this process without the proxy variables, plus the given entries.
inline std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra)
{
    static const char* const kDropped[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",   "no_proxy",   "NO_PROXY"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool dropped = extra.count(name) > 0;
        for (const char* proxy : kDropped) {
            dropped = dropped || name == proxy;
        }
        if (!dropped) {
            environment.push_back(text);
        }
    }
    for (const auto& [name, value] : extra) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Waits for the child until the deadline, then kills it; the status as Finished::status gives it.
inline int waitWithDeadline(pid_t pid, std::chrono::milliseconds timeout, bool& timedOut)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// How a program's standard output is set up.
enum class StandardOutput {
    File,    // a file the test reads
    Closed,  // no descriptor 1 at all, as `program >&-` starts it
    Full,    // /dev/full: every write fails with ENOSPC
};

// A program started with standard input from `input` (a file, /dev/null by default) and both
// output streams into files (standard output closed when asked), in `workingDirectory`; the test
// can watch its output while it runs.
class RunningProgram {
public:
    RunningProgram(const std::string& program, std::vector<std::string> arguments,
                   const std::map<std::string, std::string>& environment,
                   const std::filesystem::path& workingDirectory, const std::string& input = "/dev/null",
                   StandardOutput output = StandardOutput::File)
    {
        std::vector<std::string> env = childEnvironment(environment);
        std::vector<char*> argv = pointers(arguments);
        std::vector<char*> envp = pointers(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (output == StandardOutput::Closed) {
            posix_spawn_file_actions_addclose(&actions, 1);
        } else if (output == StandardOutput::Full) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
        m_started = std::chrono::steady_clock::now();
        const int spawned =
            ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            m_pid = -1;
            ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        }
    }
    ~RunningProgram()
    {
        if (m_pid > 0) {
            finish(std::chrono::milliseconds(0));
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    std::string outSoFar() const { return readFile(outPath()); }

    // True once the standard output holds the text (false after the time-out or the program's end).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (outSoFar().find(text) != std::string::npos) {
                return true;
            }
            if (hasEnded()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return outSoFar().find(text) != std::string::npos;
    }

    // Waits for the end (killing the program after the time-out) and collects what it wrote.
    Finished finish(std::chrono::milliseconds timeout)
    {
        Finished finished;
        if (m_pid > 0) {
            finished.status = waitWithDeadline(m_pid, timeout, finished.timedOut);
            m_pid = -1;
        }
        finished.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
        finished.out = readFile(outPath());
        finished.err = readFile(errPath());
        return finished;
    }

private:
    // Ended, but not yet collected.
    bool hasEnded() const
    {
        if (m_pid <= 0) {
            return true;
        }
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
               info.si_pid != 0;
    }

    std::filesystem::path outPath() const { return m_outputs.path() / "out"; }
    std::filesystem::path errPath() const { return m_outputs.path() / "err"; }

    TemporaryDirectory m_outputs;
    pid_t m_pid = -1;
    std::chrono::steady_clock::time_point m_started;
};

inline Finished runToEnd(const std::string& program, std::vector<std::string> arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::filesystem::path& workingDirectory, std::chrono::milliseconds timeout,
                         const std::string& input = "/dev/null", StandardOutput output = StandardOutput::File)
{
    RunningProgram running(program, std::move(arguments), environment, workingDirectory, input, output);
    return running.finish(timeout);
}

// linkgauge-peer in a process of its own, with the addresses it reports once it listens.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "linkgauge-peer");
        const std::string program = std::string(LINKGAUGE_BINARY_DIR) + "/linkgauge-peer";
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        std::vector<std::string> env = childEnvironment({});
        std::vector<char*> argv = pointers(arguments);
        std::vector<char*> envp = pointers(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int spawned =
            ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (spawned != 0) {
            ::close(pipeFds[0]);
            m_pid = -1;
            ADD_FAILURE() << "cannot start linkgauge-peer";
            return;
        }
        m_ready = readLine(pipeFds[0]);
        ::close(pipeFds[0]);
        std::istringstream words(m_ready);
        std::string word;
        while (words >> word) {
            if (word.rfind("https://", 0) == 0) {
                m_servicesUrl = word;
            } else if (word.find(':') != std::string::npos && word.rfind("http", 0) != 0) {
                m_endpoints.push_back(word);
            }
        }
        EXPECT_EQ(m_ready.rfind("linkgauge-peer ready on ", 0), 0u) << m_ready;
    }
    ~PeerProcess() { kill(SIGTERM); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Ends the peer with the signal (SIGKILL: at once, leaving its connections to the kernel).
    void kill(int signal = SIGKILL)
    {
        if (m_pid > 0) {
            ::kill(m_pid, signal);
            bool timedOut = false;
            waitWithDeadline(m_pid, std::chrono::seconds(10), timedOut);
            m_pid = -1;
        }
    }

    const std::vector<std::string>& endpoints() const { return m_endpoints; }
    const std::string& servicesUrl() const { return m_servicesUrl; }
    std::string configUrl() const { return m_servicesUrl + "/api/cli/config"; }

private:
    static std::string readLine(int fd)
    {
        std::string line;
        // A sanitizer build of the peer on a busy machine can take many seconds to start.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wanted{fd, POLLIN, 0};
            if (::poll(&wanted, 1, 100) <= 0) {
                continue;
            }
            char c = 0;
            if (::read(fd, &c, 1) != 1 || c == '\n') {
                break;
            }
            line += c;
        }
        return line;
    }

    pid_t m_pid = -1;
    std::string m_ready;
    std::vector<std::string> m_endpoints;
    std::string m_servicesUrl;
};

}  // namespace Linkgauge::CliTest
