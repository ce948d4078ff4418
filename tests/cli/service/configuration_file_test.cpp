#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/service/ConfigurationFetcher.h"
#include "cli/service/ConfigurationRecord.h"
#include "cli/service/ConfigurationRequest.h"
#include "cli/support/CliTestSupport.h"
#include "config/Server.h"
#include "config/SuiteContext.h"
#include "platform/log/Logger.h"
#include "support/FakeSystemClock.h"
#include "support/HttpClientFixture.h"
#include "support/HttpTestSupport.h"

namespace Tavro::Linkgauge {
namespace {

using ::Linkgauge::CliTest::TemporaryDirectory;
using ::Linkgauge::CliTest::writeFile;

constexpr std::size_t kBound = static_cast<std::size_t>(ConfigurationFetcher::kMaxResponseBytes);

// A usable document of exactly `size` bytes (blanks after the object), one server "From file".
std::string documentOfSize(std::size_t size)
{
    std::string text = R"({"servers": [{"id": 7, "host": "127.0.0.1:8080", "name": "From file"}]})";
    text.resize(size, ' ');
    return text;
}

// The service cannot be reached, so the retrieval falls back to "settings.json" in a fresh
// working directory; each case puts something else there under that name.
class ConfigurationFileTest : public ::Linkgauge::Test::HttpClientTest {
protected:
    void SetUp() override
    {
        HttpClientTest::SetUp();
        auto clock = std::make_shared<Testing::FakeSystemClock>();
        clock->setWallClockMicros(1'709'251'200LL * 1'000'000 + 30'000'000);  // mid-minute: no delay
        m_fetcher = std::make_unique<ConfigurationFetcher>(factory());
        m_fetcher->setClock(clock);
        m_fetcher->setSleep([](std::uint32_t) {});
    }

    std::vector<std::string> serverNames() const
    {
        std::vector<std::string> names;
        for (const Server& server : m_context->servers()) {
            names.push_back(server.name);
        }
        return names;
    }

    // Runs the retrieval on a thread of its own. Should it still be blocked in the FIFO after the
    // deadline, a writer opens and closes the FIFO so that the test ends with a failure, not a hang.
    std::optional<bool> retrieveWithin(std::chrono::seconds deadline)
    {
        m_context = std::make_unique<SuiteContext>(factory(), "");
        m_location = m_refusing.url("/api/cli/config");
        auto retrieval = std::async(std::launch::async, [this] {
            return retrieveConfiguration(*m_fetcher, m_location, *m_context, m_record, "linkgauge");
        });
        if (retrieval.wait_for(deadline) == std::future_status::ready) {
            return retrieval.get();
        }
        const int writer = ::open("settings.json", O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
        retrieval.wait();
        return std::nullopt;
    }

    TemporaryDirectory m_work;
    ::Linkgauge::CliTest::ScopedWorkingDirectory m_inWork{m_work.path()};
    ::Linkgauge::Test::RefusingPort m_refusing;
    std::unique_ptr<ConfigurationFetcher> m_fetcher;
    std::unique_ptr<SuiteContext> m_context;
    std::string m_location;
    ConfigurationRecord m_record;
};

TEST_F(ConfigurationFileTest, OnlyARegularFileWithinTheAnswerBoundIsRead)
{
    const std::string notRegular = "Cannot read configuration file settings.json: not a regular file";
    const std::string tooLarge = "Cannot read configuration file settings.json: larger than 204800 bytes";
    struct Case {
        const char* name;
        void (*put)();      // makes "settings.json" in the working directory
        bool loaded;        // "From file" is the one server
        std::string error;  // the line that says why the file was not read
    };
    const std::vector<Case> cases = {
        {"FIFO without a writer", [] { ASSERT_EQ(::mkfifo("settings.json", 0600), 0); }, false, notRegular},
        {"link to /dev/zero", [] { std::filesystem::create_symlink("/dev/zero", "settings.json"); }, false,
         notRegular},
        {"folder", [] { std::filesystem::create_directory("settings.json"); }, false, notRegular},
        {"one byte over the bound", [] { writeFile("settings.json", documentOfSize(kBound + 1)); }, false,
         tooLarge},
        {"exactly the bound", [] { writeFile("settings.json", documentOfSize(kBound)); }, true, ""},
        {"link to a regular file",
         [] {
             writeFile("real.json", documentOfSize(100));
             std::filesystem::create_symlink("real.json", "settings.json");
         },
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("settings.json");
        c.put();
        m_log->clear();

        const std::optional<bool> loaded = retrieveWithin(std::chrono::seconds(30));

        ASSERT_TRUE(loaded.has_value()) << "the retrieval was still waiting after 30 s";
        EXPECT_EQ(*loaded, c.loaded);
        EXPECT_EQ(m_location, "settings.json");
        EXPECT_TRUE(m_log->contains("Retrieving configuration from file: settings.json", LogLevel::Info));
        if (c.loaded) {
            EXPECT_EQ(serverNames(), std::vector<std::string>{"From file"});
            EXPECT_FALSE(m_log->contains("Cannot read configuration file"));
        } else {
            EXPECT_TRUE(m_context->servers().empty());
            EXPECT_TRUE(m_log->contains(c.error, LogLevel::Error));
        }
    }
}

TEST_F(ConfigurationFileTest, AMissingFileIsAnEmptyTextWithoutAWordOfItsOwn)
{
    EXPECT_EQ(ConfigurationFetcher::readLocalFile("missing.json"), "");
    EXPECT_EQ(m_log->count(), 0u);
}

TEST_F(ConfigurationFileTest, AFileThatCannotBeOpenedSaysWhy)
{
    writeFile("real.json", documentOfSize(100));

    EXPECT_EQ(ConfigurationFetcher::readLocalFile("real.json/settings.json"), "");
    EXPECT_TRUE(m_log->contains("Cannot read configuration file real.json/settings.json: Not a directory",
                                LogLevel::Error));
}

}  // namespace
}  // namespace Tavro::Linkgauge
