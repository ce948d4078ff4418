/*
 * Keeps key-value settings in a property tree and, in the persisted kinds, mirrors it to one file
 * in the settings folder. Each setter updates the tree and then calls save. The base class answers
 * save and load with false, so it keeps settings in memory only. PersistedSettingsStorage builds
 * load and save around format-specific readFile, writeFile and filePath, and the JSON and INI
 * kinds load their file in the constructor. Writes go to a temporary file that is flushed and then
 * renamed over the old one.
 */
#include "cli/service/SettingsStorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "cli/output/CLILogger.h"
#include "cli/service/HostFacts.h"
#include "config/ReadOptional.h"
#include "platform/host/RegularFile.h"
#include "platform/text/JsonHelpers.h"

namespace Tavro::CLI {

namespace fs = std::filesystem;

namespace {

// A missing key or a value of the wrong type gives defaultValue.
template <typename T>
T readValue(const boost::property_tree::ptree& tree, const std::string& key, T defaultValue)
{
    return Config::readOptional<T>(key, Config::OptionalNode(tree), defaultValue);
}

// Wraps an errno value as filesystem_error so that save's handler logs it together with the path.
[[noreturn]] void throwSystemError(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

}  // namespace

SettingsStorage::~SettingsStorage() = default;

std::string SettingsStorage::getString(const std::string& key, const std::string& defaultValue)
{
    return readValue<std::string>(m_tree, key, defaultValue);
}

void SettingsStorage::setString(const std::string& key, const std::string& value)
{
    m_tree.put(key, value);
    save();
}

double SettingsStorage::getDouble(const std::string& key, double defaultValue)
{
    return readValue<double>(m_tree, key, defaultValue);
}

void SettingsStorage::setDouble(const std::string& key, double value)
{
    m_tree.put(key, value);
    save();
}

std::int32_t SettingsStorage::getInt(const std::string& key, std::int32_t defaultValue)
{
    return readValue<std::int32_t>(m_tree, key, defaultValue);
}

void SettingsStorage::setInt(const std::string& key, std::int32_t value)
{
    // Integers are stored as decimal text; setBool stores "true" or "false".
    m_tree.put(key, std::to_string(value));
    save();
}

std::int64_t SettingsStorage::getInt64(const std::string& key, std::int64_t defaultValue)
{
    return readValue<std::int64_t>(m_tree, key, defaultValue);
}

void SettingsStorage::setInt64(const std::string& key, std::int64_t value)
{
    m_tree.put(key, std::to_string(value));
    save();
}

bool SettingsStorage::getBool(const std::string& key, bool defaultValue)
{
    return readValue<bool>(m_tree, key, defaultValue);
}

void SettingsStorage::setBool(const std::string& key, bool value)
{
    m_tree.put(key, value ? "true" : "false");
    save();
}

void SettingsStorage::clear()
{
    // Empties the tree in memory only; nothing is written or removed.
    m_tree.clear();
}

bool SettingsStorage::save()
{
    // The in-memory base has no file, so both save and load report false.
    return false;
}

bool SettingsStorage::load()
{
    return false;
}

PersistedSettingsStorage::PersistedSettingsStorage(fs::path directory) : m_directory(std::move(directory)) {}

void PersistedSettingsStorage::clear()
{
    m_tree.clear();
    if (m_directory.empty()) {
        return;
    }
    std::error_code ignored;
    // Removal errors are ignored; a missing file is the wanted end state.
    fs::remove(filePath(), ignored);
}

bool PersistedSettingsStorage::load()
{
    // Without HOME the store starts empty, and that counts as a successful load.
    if (m_directory.empty()) {
        m_tree.clear();
        return true;
    }
    const fs::path path = filePath();
    try {
        // A missing file means a first run: empty settings and success.
        if (!fs::is_regular_file(path)) {
            m_tree.clear();
            return true;
        }
        return readFile(path);
    } catch (const fs::filesystem_error& error) {
        // The handlers differ only in what they log: a system error gives its error text, an
        // UnreadableFile its message, and anything else, such as a parse error, a plain line.
        TAVRO_CLI_LOG(LogLevel::Error, "Failed to load settings: %s", error.code().message().c_str());
        TAVRO_CLI_LOG(LogLevel::Error, "Path used: %s", path.c_str());
    } catch (const UnreadableFile& error) {
        TAVRO_CLI_LOG(LogLevel::Error, "Failed to load settings: %s", error.what());
        TAVRO_CLI_LOG(LogLevel::Error, "Path used: %s", path.c_str());
    } catch (const std::exception&) {
        TAVRO_CLI_LOG(LogLevel::Error, "Failed to load settings.");
        TAVRO_CLI_LOG(LogLevel::Error, "Path used: %s", path.c_str());
    }
    // Unreadable settings are no settings; the next save writes a whole new file.
    m_tree.clear();
    return false;
}

bool PersistedSettingsStorage::save()
{
    if (m_directory.empty()) {
        // Without HOME every setter's save ends here, but the value stays in the tree for the rest
        // of the run.
        TAVRO_CLI_LOG(LogLevel::Error, "Failed to save settings: %s", "no settings folder (HOME is not set)");
        return false;
    }
    const fs::path path = filePath();
    try {
        // Creates the whole folder chain on the first save, for example ~/.config/tavro when only
        // ~/.config exists.
        fs::create_directories(m_directory);
        return writeFile(path);
    } catch (const fs::filesystem_error& error) {
        TAVRO_CLI_LOG(LogLevel::Error, "Failed to save settings: %s", error.code().message().c_str());
        TAVRO_CLI_LOG(LogLevel::Error, "Path used: %s", path.c_str());
    } catch (const std::exception&) {
        TAVRO_CLI_LOG(LogLevel::Error, "Failed to save settings.");
        TAVRO_CLI_LOG(LogLevel::Error, "Path used: %s", path.c_str());
    }
    return false;
}

void PersistedSettingsStorage::replaceFile(const fs::path& path, const std::string& text)
{
    // For linkgauge-cli.json the temporary file is ".linkgauge-cli.json.XXXXXX" in the same
    // folder, with mkstemp filling in the X's; the same folder keeps the later rename on one file
    // system.
    std::string name = ".";
    name.append(path.filename().string()).append(".XXXXXX");
    std::string temporary = (path.parent_path() / name).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        throwSystemError("cannot create a temporary settings file", path, errno);
    }
    // Every failure after mkstemp closes and removes the temporary file before throwing, so no
    // partial file is left behind.
    auto fail = [&](const char* what, int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throwSystemError(what, temporary, error);
    };
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // Interrupted writes are retried; a partial write continues from where it stopped.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns zero sets no errno, so it is reported as EIO.
            fail("cannot write the settings file", n < 0 ? errno : EIO);
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename so the data is on disk before it takes the settings file's name.
    if (::fsync(fd) != 0) {
        fail("cannot flush the settings file", errno);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throwSystemError("cannot close the settings file", temporary, error);
    }
    // rename swaps in the new file in one step; readers see either the old file or the new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throwSystemError("cannot replace the settings file", path, error);
    }
}

std::string PersistedSettingsStorage::readWholeFile(const fs::path& path)
{
    // Reads at most kMaxFileBytes; any failure becomes UnreadableFile, which load logs by its
    // message.
    Outcome<std::string> read = readRegularFile(path.string(), kMaxFileBytes);
    if (!read.ok) {
        throw UnreadableFile(read.error.message);
    }
    return std::move(read.value);
}

JSONSettingsStorage::JSONSettingsStorage(fs::path directory) : PersistedSettingsStorage(std::move(directory))
{
    // Loading in the constructor means a new store already holds the file's settings, or none when
    // the file could not be read.
    load();
}

bool JSONSettingsStorage::readFile(const fs::path& path)
{
    // Text after the document is an error ("garbage after data").
    boost::property_tree::ptree tree = readJsonText(readWholeFile(path));
    // The tree is replaced only after a complete parse.
    m_tree = std::move(tree);
    return true;
}

bool JSONSettingsStorage::writeFile(const fs::path& path)
{
    std::ostringstream text;
    boost::property_tree::write_json(text, m_tree, true);
    replaceFile(path, fixJsonText(text.str()));
    return true;
}

fs::path JSONSettingsStorage::filePath() const
{
    return m_directory / "linkgauge-cli.json";
}

INISettingsStorage::INISettingsStorage(fs::path directory) : PersistedSettingsStorage(std::move(directory))
{
    load();
}

bool INISettingsStorage::readFile(const fs::path& path)
{
    std::istringstream text(readWholeFile(path));
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(text, tree);
    m_tree = std::move(tree);
    return true;
}

bool INISettingsStorage::writeFile(const fs::path& path)
{
    std::ostringstream text;
    boost::property_tree::write_ini(text, m_tree);
    replaceFile(path, text.str());
    return true;
}

fs::path INISettingsStorage::filePath() const
{
    return m_directory / "linkgauge-cli.ini";
}

std::shared_ptr<SettingsStorage> createSettingsStorage()
{
    // JSON is the format used; when HOME is unset the folder is empty and the store keeps settings
    // in memory only.
    return std::make_shared<JSONSettingsStorage>(settingsDirectory());
}

}  // namespace Tavro::CLI
