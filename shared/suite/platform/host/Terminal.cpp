/*
 * Answers whether each standard stream is a terminal through one replaceable test function held in
 * a process-wide hook, so that tests can fake a chosen set of terminals. The hook's mutex guards
 * only copying and swapping that function.
 */
#include "platform/host/Terminal.h"

#include <unistd.h>

#include <mutex>
#include <utility>

namespace Tavro::CLI {

namespace {

bool systemIsTerminal(int fd)
{
    return ::isatty(fd) == 1;
}

// Read from any thread; never destroyed so a late exit finds it intact.
struct TerminalHook {
    std::mutex lock;
    TerminalTest test = systemIsTerminal;
};

TerminalHook& terminalHook()
{
    static TerminalHook& hook = *new TerminalHook;
    return hook;
}

bool isTerminal(int fd)
{
    TerminalTest test;
    {
        TerminalHook& hook = terminalHook();
        std::lock_guard<std::mutex> guard(hook.lock);
        // The test is copied under the lock and called outside it, so a test function that itself
        // calls setTerminalTest does not deadlock.
        test = hook.test;
    }
    return test(fd);
}

}  // namespace

bool stdinIsTerminal()
{
    return isTerminal(STDIN_FILENO);
}

bool stdoutIsTerminal()
{
    return isTerminal(STDOUT_FILENO);
}

bool stderrIsTerminal()
{
    return isTerminal(STDERR_FILENO);
}

bool isInteractive()
{
    return stdinIsTerminal() || stdoutIsTerminal() || stderrIsTerminal();
}

TerminalTest setTerminalTest(TerminalTest test)
{
    if (!test) {
        test = systemIsTerminal;
    }
    TerminalHook& hook = terminalHook();
    std::lock_guard<std::mutex> guard(hook.lock);
    // After the swap, test holds the previous function, which is returned so the caller can
    // restore it.
    std::swap(hook.test, test);
    return test;
}

ScopedTerminalTest::ScopedTerminalTest(TerminalTest test) : m_previous(setTerminalTest(std::move(test))) {}

ScopedTerminalTest::~ScopedTerminalTest()
{
    setTerminalTest(std::move(m_previous));
}

}  // namespace Tavro::CLI
