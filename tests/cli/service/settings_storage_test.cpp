/*
 * Exercises the settings stores against a real file under a throwaway HOME. The fixture points
 * HOME at a fresh temporary folder and installs the CLI logger with a fake clock, so every error
 * the store prints to standard error carries a fixed timestamp that errorLine can rebuild. Each
 * test builds a store on the settings folder, changes values and then inspects the file, the
 * folder's entries or the captured standard error; the tests expect each setter to save at once.
 * Death tests run the store in a child process that may lower its file-size limit or drop its user
 * id.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/output/CLILogger.h"
#include "cli/service/SettingsStorage.h"
#include "cli/support/CliTestSupport.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/FakeSystemClock.h"

namespace Tavro::CLI {
namespace {

namespace fs = std::filesystem;
using ::Linkgauge::CliTest::readFile;
using ::Linkgauge::CliTest::ScopedEnvironment;
using ::Linkgauge::CliTest::TemporaryDirectory;
using ::Linkgauge::CliTest::writeFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A dotted key: the part before the dot names the JSON object (or INI section) and the rest names
// the entry inside it, as the expected documents below show.
constexpr const char* kStamp = "Settings.GDPRTimeStamp";

// A temporary HOME with the settings folder below it; the CLI logger writes console lines at a
// fixed time, so the store's messages can be read back from standard error.
class SettingsStorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installed for each test; the fake clock is what makes every logged line start with the
        // epoch time that errorLine writes.
        installCliLogger(std::make_shared<Testing::FakeSystemClock>(),
                         std::make_shared<Posix::ThreadFactory>());
    }

    // HOME/.config/tavro; createSettingsStorage is expected to derive this same folder from HOME.
    fs::path folder() const { return m_home.path() / ".config" / "tavro"; }
    fs::path file() const { return folder() / "linkgauge-cli.json"; }

    // Every entry of the folder, names only.
    std::vector<std::string> folderEntries() const
    {
        std::vector<std::string> names;
        // Throws if the folder does not exist; the order is unspecified, so callers sort the names
        // or expect a single entry.
        for (const auto& entry : fs::directory_iterator(folder())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    static std::string errorLine(const std::string& message)
    {
        // The exact console form of an error line under the fake clock, newline included, so
        // captured standard error can be compared whole.
        return "[1970-01-01 00:00:00.000] [error] " + message + "\n";
    }

    // m_home must be declared before m_homeVariable: members are built in order, so the temporary
    // path exists before HOME is set to it, and they are destroyed in reverse, so HOME is restored
    // before the folder is removed.
    TemporaryDirectory m_home;
    ScopedEnvironment m_homeVariable{"HOME", m_home.path().c_str()};
};

TEST_F(SettingsStorageTest, WithoutAFileTheStoreIsEmptyAndNothingIsCreated)
{
    // Constructing the store reads the file at once; with no file there it must neither log nor
    // create any folder.
    JSONSettingsStorage storage(folder());
    EXPECT_EQ(storage.getInt64(kStamp, 0), 0);
    EXPECT_TRUE(storage.tree().empty());
    EXPECT_FALSE(fs::exists(m_home.path() / ".config"));
    EXPECT_EQ(storage.filePath(), file());
}

TEST_F(SettingsStorageTest, ValuesRoundTripAsJsonWithNumbersAndBooleansUnquoted)
{
    {
        JSONSettingsStorage storage(folder());
        storage.setInt64(kStamp, 1'709'296'496);
        storage.setString("Settings.Note", "a/b \"quoted\" 007");
        storage.setBool("Settings.Flag", true);
        storage.setInt("Other.Count", -3);
        storage.setDouble("Other.Share", 0.5);
    }
    ASSERT_TRUE(fs::is_regular_file(file()));
    const nlohmann::json written = nlohmann::json::parse(readFile(file()));
    // Dotted keys become nested objects, numbers and booleans are stored as JSON values rather
    // than strings, and the quotes inside the note survive escaping.
    EXPECT_EQ(written, nlohmann::json::parse(R"({"Settings": {"GDPRTimeStamp": 1709296496,
                                                               "Note": "a/b \"quoted\" 007", "Flag": true},
                                                 "Other": {"Count": -3, "Share": 0.5}})"));

    JSONSettingsStorage reread(folder());
    EXPECT_EQ(reread.getInt64(kStamp, 0), 1'709'296'496);
    EXPECT_EQ(reread.getString("Settings.Note", ""), "a/b \"quoted\" 007");
    EXPECT_TRUE(reread.getBool("Settings.Flag", false));
    EXPECT_EQ(reread.getInt("Other.Count", 0), -3);
    EXPECT_EQ(reread.getDouble("Other.Share", 0), 0.5);
}

TEST_F(SettingsStorageTest, KeysOfOthersAreKeptAndOddValuesGiveTheDefault)
{
    fs::create_directories(folder());
    writeFile(file(), R"({"Settings": {"GDPRTimeStamp": "12x", "Flag": "1"},
                          "Foreign": {"list": ["a", "b"], "big": 99999999999}})");
    JSONSettingsStorage storage(folder());
    // The string "12x" is not a number, so the default comes back, while the string "1" on the
    // next line still reads as true.
    EXPECT_EQ(storage.getInt64(kStamp, 7), 7);
    EXPECT_TRUE(storage.getBool("Settings.Flag", false));
    // 99,999,999,999 is beyond a 32-bit int (at most 2,147,483,647), so getInt falls back to 7
    // while getInt64 returns the value.
    EXPECT_EQ(storage.getInt("Foreign.big", 7), 7);
    EXPECT_EQ(storage.getInt64("Foreign.big", 7), 99'999'999'999);
    EXPECT_EQ(storage.getString("Missing.key", "fallback"), "fallback");

    // Saving rewrites the whole document yet keeps the keys this program never reads, with their
    // values unchanged.
    storage.setInt64(kStamp, 5);
    const nlohmann::json written = nlohmann::json::parse(readFile(file()));
    EXPECT_EQ(written["Settings"]["GDPRTimeStamp"], 5);
    EXPECT_EQ(written["Foreign"]["list"], nlohmann::json::parse(R"(["a", "b"])"));
    EXPECT_EQ(written["Foreign"]["big"], 99'999'999'999);
}

TEST_F(SettingsStorageTest, GarbageAfterTheDocumentMakesEmptySettingsAndTheNextSaveRepairsTheFile)
{
    fs::create_directories(folder());
    // A complete object followed by stray text: the whole parse fails, not just the tail.
    writeFile(file(), R"({"Settings": {"GDPRTimeStamp": 5}} trailing)");
    const std::string failure =
        errorLine("Failed to load settings.") + errorLine("Path used: " + file().string());
    CaptureStderr();
    JSONSettingsStorage storage(folder());
    // Two lines per failure: the reason, then the path.
    EXPECT_EQ(GetCapturedStderr(), failure);
    EXPECT_EQ(storage.getInt64(kStamp, 0), 0);

    CaptureStderr();
    // A second load gives the same failure and leaves the store empty.
    EXPECT_FALSE(storage.load());
    EXPECT_EQ(GetCapturedStderr(), failure);
    EXPECT_TRUE(storage.tree().empty());

    // The save replaces the damaged file with only what the store holds now.
    storage.setInt64(kStamp, 6);
    EXPECT_EQ(nlohmann::json::parse(readFile(file())),
              nlohmann::json::parse(R"({"Settings":{"GDPRTimeStamp":6}})"));
}

// The file is read before main by every run (even --version): only a regular file, and no more of
// it than the cap, is read.
TEST_F(SettingsStorageTest, OnlyARegularFileWithinTheCapIsRead)
{
    // A valid document of exactly `size` bytes.
    const auto documentOf = [](std::size_t size) {
        const std::string head = R"({"Settings": {"GDPRTimeStamp": 5}, "Pad": ")";
        const std::string tail = "\"}";
        // Pads between head and tail so the total is exactly size, which must be at least 45; head
        // is 43 characters and tail 2, so for the 204800 bytes named in the refusal the padding is
        // 204755 characters.
        return head + std::string(size - head.size() - tail.size(), 'p') + tail;
    };
    const std::string refused = errorLine("Failed to load settings: larger than 204800 bytes") +
                                errorLine("Path used: " + file().string());
    struct Case {
        const char* what;
        std::function<void()> make;
        std::int64_t stamp;   // 0: nothing loaded
        std::string printed;  // on standard error
    };
    // The FIFO case would hang if the store opened it for reading, since no writer ever appears;
    // it is expected to be passed over without a message.
    const std::vector<Case> cases = {
        {"a document of the cap's size",
         [&] { writeFile(file(), documentOf(PersistedSettingsStorage::kMaxFileBytes)); }, 5, ""},
        {"a document one byte over the cap",
         [&] { writeFile(file(), documentOf(PersistedSettingsStorage::kMaxFileBytes + 1)); }, 0, refused},
        {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, so the previous case's file or FIFO cannot carry
        // over.
        fs::remove_all(folder());
        fs::create_directories(folder());
        c.make();
        CaptureStderr();
        JSONSettingsStorage storage(folder());
        EXPECT_EQ(GetCapturedStderr(), c.printed);
        EXPECT_EQ(storage.getInt64(kStamp, 0), c.stamp);
    }
}

TEST_F(SettingsStorageTest, ALoadThatFailsDropsWhatTheStoreHeld)
{
    JSONSettingsStorage storage(folder());
    storage.setInt64(kStamp, 6);
    // The file is replaced behind the store's back with text that cannot parse.
    writeFile(file(), "not json");
    CaptureStderr();
    EXPECT_FALSE(storage.load());
    GetCapturedStderr();
    // The failed load discards the 6 held in memory, not only what the file held.
    EXPECT_EQ(storage.getInt64(kStamp, 0), 0);
}

TEST_F(SettingsStorageTest, SaveReplacesTheFileByRenameAndLeavesNoTemporaryFile)
{
    JSONSettingsStorage storage(folder());
    storage.setInt64(kStamp, 1);
    // A second name for the first file: writing in place would change what it shows.
    fs::create_hard_link(file(), folder() / "previous");
    const auto firstInode = fs::hard_link_count(file());
    // Two names for one inode, so the count is 2.
    EXPECT_EQ(firstInode, 2u);

    storage.setInt64(kStamp, 2);
    EXPECT_EQ(nlohmann::json::parse(readFile(folder() / "previous"))["Settings"]["GDPRTimeStamp"], 1);
    EXPECT_EQ(nlohmann::json::parse(readFile(file()))["Settings"]["GDPRTimeStamp"], 2);
    // A count of 1 shows the file is now a different inode, put in place by rename, while previous
    // still holds the old content.
    EXPECT_EQ(fs::hard_link_count(file()), 1u);
    auto entries = folderEntries();
    std::sort(entries.begin(), entries.end());
    // Only the two names remain: the save left no temporary file in the folder.
    EXPECT_EQ(entries, (std::vector<std::string>{"linkgauge-cli.json", "previous"}));
}

TEST_F(SettingsStorageTest, FailedSavesAreLoggedAndKeepTheValueInMemory)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string firstLine;
    };
    const std::vector<Case> cases = {
        {"a file where the folder should be",
         [this] {
             fs::create_directories(m_home.path() / ".config");
             // A regular file where the settings folder should be makes the save fail with Not a
             // directory.
             writeFile(folder(), "");
         },
         "Failed to save settings: Not a directory"},
        {"a folder where the file should be", [this] { fs::create_directories(file()); },
         "Failed to save settings: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home.path() / ".config");
        // Built before prepare runs, so the load done by construction sees no file and logs
        // nothing.
        JSONSettingsStorage storage(folder());
        c.prepare();
        CaptureStderr();
        storage.setInt64(kStamp, 9);
        const std::string err = GetCapturedStderr();
        // Compares only the first line, up to and including its newline; the path line may follow
        // other lines, so it is searched for instead.
        EXPECT_EQ(err.substr(0, err.find('\n') + 1), errorLine(c.firstLine)) << err;
        EXPECT_NE(err.find(errorLine("Path used: " + file().string())), std::string::npos) << err;
        // The value set stays readable even though nothing reached the disk.
        EXPECT_EQ(storage.getInt64(kStamp, 0), 9);
    }
    // Nothing was left behind in the folder that held the directory.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"linkgauge-cli.json"});
}

TEST_F(SettingsStorageTest, ClearEmptiesTheStoreAndRemovesTheFile)
{
    JSONSettingsStorage storage(folder());
    storage.setInt64(kStamp, 3);
    // Clearing removes the file as well as emptying the tree.
    storage.clear();
    EXPECT_TRUE(storage.tree().empty());
    EXPECT_FALSE(fs::exists(file()));
    storage.clear();  // nothing to remove: no complaint
}

TEST_F(SettingsStorageTest, IniStoreWritesSectionsAndReadsThemBack)
{
    {
        INISettingsStorage storage(folder());
        storage.setInt64(kStamp, 42);
    }
    // The INI form takes the section from the key's first part and writes one key=value line under
    // it.
    EXPECT_EQ(readFile(folder() / "linkgauge-cli.ini"), "[Settings]\nGDPRTimeStamp=42\n");
    INISettingsStorage reread(folder());
    EXPECT_EQ(reread.getInt64(kStamp, 0), 42);
}

TEST_F(SettingsStorageTest, ProcessStoreLivesUnderHomeAndWithoutHomeOnlyInMemory)
{
    // With HOME set, the process store is the JSON kind, at the fixture's file path.
    auto storage = std::dynamic_pointer_cast<JSONSettingsStorage>(createSettingsStorage());
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->filePath(), file());

    // Nothing may land in the working directory instead.
    TemporaryDirectory work;
    ::Linkgauge::CliTest::ScopedWorkingDirectory inWork(work.path());
    // Unsets HOME for the rest of the test; destroyed before the fixture's own ScopedEnvironment,
    // so HOME is restored in the right order.
    ScopedEnvironment noHome("HOME", nullptr);
    auto homeless = createSettingsStorage();
    CaptureStderr();
    homeless->setInt64(kStamp, 4);
    // Without HOME the save is refused with a message, the value stays in memory, and the check
    // below confirms nothing was written to the working directory.
    EXPECT_EQ(GetCapturedStderr(),
              errorLine("Failed to save settings: no settings folder (HOME is not set)"));
    EXPECT_EQ(homeless->getInt64(kStamp, 0), 4);
    homeless->clear();
    EXPECT_TRUE(homeless->tree().empty());
    EXPECT_TRUE(fs::is_empty(work.path()));
}

// Death tests: each runs in a child of its own, which may limit itself without touching the tests.
class SettingsStorageDeathTest : public SettingsStorageTest {};

TEST_F(SettingsStorageDeathTest, AFullDiskDuringSaveLeavesTheOldFileWhole)
{
    // The threadsafe style runs the death-test statement in a freshly started copy of the test
    // binary rather than a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    JSONSettingsStorage storage(folder());
    storage.setInt64(kStamp, 1);
    const std::string before = readFile(file());
    // The child ignores SIGXFSZ so that writing past RLIMIT_FSIZE fails with File too large
    // instead of killing it; with a 600-byte limit the 1000-character value cannot be saved, and
    // the child exits 0 only if the old file is unchanged byte for byte and no temporary file
    // remains.
    EXPECT_EXIT(
        {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit;
            // Room for the log lines on standard error (a file here), none for the new settings file.
            limit.rlim_cur = 600;
            limit.rlim_max = 600;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            storage.setString("Settings.Large", std::string(1000, 'x'));
            const bool intact = readFile(file()) == before && folderEntries().size() == 1;
            std::exit(intact ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Failed to save settings: File too large");
}

TEST_F(SettingsStorageDeathTest, UnreadableFileAndUnwritableFolderAreLoggedNotFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Everyone may pass through the temporary HOME; the settings folder itself is read-only.
    fs::permissions(m_home.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::create_directories(folder());
    fs::permissions(m_home.path() / ".config",
                    fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    writeFile(file(), R"({"Settings": {"GDPRTimeStamp": 5}})");
    // No permission bits at all on the file, so opening it for reading fails with Permission
    // denied.
    fs::permissions(file(), fs::perms::none);
    // Read and traverse but no write on the folder, so the save cannot place a new file there.
    fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
    EXPECT_EXIT(
        {
            // Permissions do not bind the superuser: become nobody first.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                // Exit 3 marks a failed id change, apart from the 1 of a wrong store state; setgid
                // goes first because after setuid the process could no longer change its group.
                std::exit(3);
            }
            JSONSettingsStorage storage(folder());
            const bool empty = storage.tree().empty();
            storage.setInt64(kStamp, 6);
            std::exit(empty && storage.getInt64(kStamp, 0) == 6 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "Failed to load settings: Permission denied\n.*Path used: .*linkgauge-cli.json\n"
        ".*Failed to save settings: Permission denied\n.*Path used: .*linkgauge-cli.json\n");
}

}  // namespace
}  // namespace Tavro::CLI
