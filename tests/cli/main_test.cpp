#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

TEST(Program, PrintsItsBannerAndSucceeds)
{
    const std::string command = std::string(LINKGAUGE_BINARY_DIR) + "/linkgauge";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
        output += chunk.data();
    }
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(output.rfind("Linkgauge by Tavro 1.2.0.84 (ea6b6773cf) ", 0), 0u) << output;
    EXPECT_NE(output.find("\n\nThe official command line client for testing the speed and performance\n"
                          "of your internet connection.\n"),
              std::string::npos)
        << output;
}
