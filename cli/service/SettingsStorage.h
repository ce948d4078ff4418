#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Tavro::CLI {

// The application's own persistent settings: a tree of texts under dotted keys
// ("Settings.GDPRTimeStamp" is "GDPRTimeStamp" below "Settings"). Getters give the default for a
// missing key or a value that is not one whole value of the type; every setter saves at once.
// Used on the main thread only.
class SettingsStorage {
public:
    virtual ~SettingsStorage();

    virtual std::string getString(const std::string& key, const std::string& defaultValue);
    virtual void setString(const std::string& key, const std::string& value);
    virtual double getDouble(const std::string& key, double defaultValue);
    virtual void setDouble(const std::string& key, double value);
    virtual std::int32_t getInt(const std::string& key, std::int32_t defaultValue);
    virtual void setInt(const std::string& key, std::int32_t value);
    virtual std::int64_t getInt64(const std::string& key, std::int64_t defaultValue);
    virtual void setInt64(const std::string& key, std::int64_t value);
    virtual bool getBool(const std::string& key, bool defaultValue);
    virtual void setBool(const std::string& key, bool value);
    virtual void clear();
    // In memory only: nothing to save or load.
    virtual bool save();
    virtual bool load();

    const boost::property_tree::ptree& tree() const { return m_tree; }

protected:
    boost::property_tree::ptree m_tree;
};

// Settings kept in one file in a folder. Load and save failures are logged through the CLI logger
// and return false; they never end the process. A file that cannot be read or parsed leaves the
// settings empty; the next save writes a whole new file. Saving writes a temporary file in the same
// folder and renames it over the old one, so an interrupted save never leaves half a file.
class PersistedSettingsStorage : public SettingsStorage {
public:
    // The file is read before main, by every run: like the configuration file, no more than this
    // is read, and only from a regular file (a FIFO would hold the start for ever).
    static constexpr std::size_t kMaxFileBytes = 204'800;

    explicit PersistedSettingsStorage(std::filesystem::path directory);

    // Empties the settings and removes the file (errors ignored).
    void clear() override;
    // Creates the folder when missing, then writes the file.
    bool save() override;
    // A missing file (or anything that is not a regular file) is empty settings.
    bool load() override;

    virtual bool writeFile(const std::filesystem::path& path) = 0;
    virtual bool readFile(const std::filesystem::path& path) = 0;
    virtual std::filesystem::path filePath() const = 0;

    const std::filesystem::path& directory() const { return m_directory; }

protected:
    // Writes the text to a temporary file next to `path`, flushes it to disk and renames it over
    // `path`. Throws std::filesystem::filesystem_error.
    static void replaceFile(const std::filesystem::path& path, const std::string& text);
    // A file that cannot be read, or is not a regular file of at most kMaxFileBytes; what() says
    // why.
    class UnreadableFile : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The whole file. Throws UnreadableFile.
    static std::string readWholeFile(const std::filesystem::path& path);

    std::filesystem::path m_directory;
};

// "linkgauge-cli.json": one JSON object, numbers and booleans unquoted.
class JSONSettingsStorage : public PersistedSettingsStorage {
public:
    explicit JSONSettingsStorage(std::filesystem::path directory);

    bool writeFile(const std::filesystem::path& path) override;
    bool readFile(const std::filesystem::path& path) override;
    std::filesystem::path filePath() const override;
};

// "linkgauge-cli.ini".
class INISettingsStorage : public PersistedSettingsStorage {
public:
    explicit INISettingsStorage(std::filesystem::path directory);

    bool writeFile(const std::filesystem::path& path) override;
    bool readFile(const std::filesystem::path& path) override;
    std::filesystem::path filePath() const override;
};

// A JSON store over settingsDirectory(), loaded at once.
std::shared_ptr<SettingsStorage> createSettingsStorage();

// The process's store, built on first use and never destroyed. The program builds it before main
// (cli/main.cpp: before the CLI logger, so a failed load at start is silent); test programs build
// it only if a test asks for it.
const std::shared_ptr<SettingsStorage>& globalSettingsStorage();

}  // namespace Tavro::CLI
