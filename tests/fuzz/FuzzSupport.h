#pragma once

// Shared by the fuzz targets: a quiet engine logger, a check that ends the run with a report, the
// one AES cipher the command encryptors of a target share, and the test for text a server could
// send as an address.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/crypto/AESEncryptor.h"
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

// One cipher for the whole run, made on first use and never destroyed.
inline const std::shared_ptr<Tavro::IEncryptor>& cipher()
{
    static const auto& shared =
        *new std::shared_ptr<Tavro::IEncryptor>(std::make_shared<Tavro::AESEncryptor>());
    return shared;
}

// True when every byte is a visible ASCII character: no blank, control byte or byte above 0x7E.
inline bool isVisible(const std::string& text)
{
    for (unsigned char c : text) {
        if (c <= ' ' || c >= 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace Linkgauge::Fuzz
