/*
 * Checks that the build's session key and legacy hash suffix keep their fixed lengths.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "BuildSettings.h"

TEST(BuildSettings, KeyAndSuffixHaveTheirFixedSizes)
{
    EXPECT_EQ(Tavro::BuildSettings::kSessionKey.size(), 32u);
    EXPECT_EQ(std::strlen(Tavro::BuildSettings::kLegacyHashSuffix), 4u);
}
