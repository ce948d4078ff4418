/*
 * Checks that Error::logWarning writes through the global logger at warning level with the format
 * "%s: [%d] %s", and that the bracket holds the sub-code (0 here), not the error code.
 */
#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/Logger.h"
#include "support/CapturingLogger.h"

namespace {

using Tavro::Testing::CapturingLoggerTest;

using ErrorLogTest = CapturingLoggerTest;

TEST_F(ErrorLogTest, WarningShowsSubCodeNotCode)
{
    Tavro::Error(Tavro::ErrorCode::SocketOpenFailed, "Timeout occurred in connect.").logWarning();
    const auto entries = m_log->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Tavro::LogLevel::Warning);
    EXPECT_EQ(entries[0].format, "%s: [%d] %s");
    EXPECT_EQ(entries[0].text, "Warning: [0] Timeout occurred in connect.");
}

}  // namespace
