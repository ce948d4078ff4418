#pragma once

// Shared by the fuzz targets: a quiet engine logger and a check that ends the run with a report.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/log/Logger.h"

namespace Linkgauge::Fuzz {

// Drops every line: the code under test logs its warnings on every malformed input.
class SilentLogger : public Tavro::ILogger {
public:
    void log(int, const char*, const char*, const char*, int, ...) override {}
};

// Installs the silent logger once per process, before the first input.
inline void silenceEngineLog()
{
    static const bool installed = [] {
        Tavro::setGlobalLogger(std::make_shared<SilentLogger>());
        return true;
    }();
    (void)installed;
}

// A property of the code under test that does not hold: libFuzzer saves the input that broke it.
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what)
{
    if (!holds) {
        fail(what);
    }
}

}  // namespace Linkgauge::Fuzz
