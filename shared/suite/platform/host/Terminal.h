#pragma once

#include <functional>

namespace Tavro::CLI {

// Whether the standard streams are terminals: decides whether questions may be asked
// and how a run is labelled.
bool stdinIsTerminal();
bool stdoutIsTerminal();
bool stderrIsTerminal();
bool isInteractive();  // any of the three

// The test behind the functions above (default: isatty). Tests replace it to see a
// chosen set of terminals; an empty function restores isatty. Returns the previous one.
using TerminalTest = std::function<bool(int fd)>;
TerminalTest setTerminalTest(TerminalTest test);

// Restores the previous terminal test when it goes out of scope.
class ScopedTerminalTest {
public:
    explicit ScopedTerminalTest(TerminalTest test);
    ~ScopedTerminalTest();
    ScopedTerminalTest(const ScopedTerminalTest&) = delete;
    ScopedTerminalTest& operator=(const ScopedTerminalTest&) = delete;

private:
    TerminalTest m_previous;
};

}  // namespace Tavro::CLI
