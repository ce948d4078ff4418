#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>

#include "http/CurlConfig.h"

namespace {

// Runs after every exit handler registered later, OpenSSL's included: ends with 0 when OpenSSL
// can still be used, 3 when it was torn down.
void reportWhetherOpenSslSurvivedExit()
{
    _exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 3);
}

TEST(CurlConfigDeathTest, OpenSslOutlivesTheExitHandlers)
{
    // The program exits from any thread while request threads may still be ending their TLS
    // connections: OpenSSL's state must not be torn down under them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(reportWhetherOpenSslSurvivedExit);
            auto* config = new Tavro::Http::CurlConfig();
            std::exit(config->isInitialized() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
