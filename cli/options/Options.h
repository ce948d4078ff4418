#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "cli/options/OptionParser.h"
#include "cli/output/Units.h"
#include "config/Server.h"
#include "platform/net/BindSpec.h"

namespace Tavro::Linkgauge {

namespace OptionId {
enum Value : std::int32_t {
    AcceptGdpr = 1,
    Interface = 3,
    Ip = 4,
    CaCertificate = 5,
    ConfigUrl = 6,
    DeltaPerf = 7,
    DownloadConnRange = 8,
    SupplementalData = 9,
    Help = 10,
    Listen = 11,
    Servers = 12,
    MaxTransferUpdates = 13,
    Format = 14,
    Precision = 15,
    Host = 16,
    ServerId = 17,
    Progress = 18,
    ShortenTransfers = 19,
    OutputHeader = 20,
    SelectionDetails = 21,
    StageTimestamps = 22,
    TraceLevel = 23,
    ProgressUpdateInterval = 24,
    UploadConnRange = 25,
    Unit = 26,
    AutoBinaryBits = 27,
    AutoBinaryBytes = 28,
    AutoDecimalBits = 29,
    AutoDecimalBytes = 30,
    Verbose = 31,
    Version = 32,
    CpuMetrics = 33,
    Override = 34,
    TcpInfo = 35,
    Terminator = 57005,
};
}  // namespace OptionId

// Every command-line setting of the program and its option table. The flavour word decides the
// table: the base entries always, the consent entry under "linkgauge", a set of development
// entries under "tavro". Built once, parsed once on the main thread before anything reads it, then
// only read. Argument texts point into the process's argument vector.
//
// Usage errors end the process: the parser's messages with status 255, a second server choice 1,
// an invalid trace level 2, "--interface" with "--ip" 3 (when bindSpec is asked), an unknown unit
// 117; "--help" and "--version" end it with 0.
class Options {
public:
    explicit Options(const char* programName);
    virtual ~Options();
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // Looks the unit name up; a missing or unknown name prints the usage and exits with 117.
    virtual void setUnit(const char* name);
    // Prints the usage (with the option list when given the parser) and exits with the status.
    [[noreturn]] virtual void printUsage(CLI::OptionParser* parser, int status) const;
    // Returns 1 to have the parser store the argument into the record's target, 0 when handled.
    virtual int handleOption(CLI::OptionParser* parser, const CLI::OptionRecord* record,
                             const char* argument);
    virtual void addBaseOptions();

    void registerOptions();
    // Runs the parser over the arguments with the callback (which must reach handleOption of this
    // object), then sets the CLI logger's level and checks the precision.
    void parseArguments(int argc, char** argv, CLI::OptionCallback callback);

    const char* programName() const { return m_programName; }
    const CLI::UnitSpec& speedUnit() const { return m_speedUnit; }
    bool listServers() const { return m_listServers; }
    const std::string& configUrl() const { return m_configUrl; }
    // The "--format" text, else the fallback.
    std::string outputFormat(const std::string& fallback) const;
    // Both "--interface" and "--ip": logs the conflict, prints the usage and exits with 3.
    BindSpec bindSpec() const;
    // The server chosen on the command line (id or host); a default record when none was chosen.
    // An id of 0 or below is a fatal report (status 2).
    Server serverSelectionCriteria() const;
    std::int32_t progress() const { return m_progress; }  // -1 not given, 0 no, 1 yes
    std::int32_t maxTransferUpdates() const { return m_maxTransferUpdates; }
    bool isListenMode() const;
    std::uint16_t listenPort() const { return static_cast<std::uint16_t>(m_listenPort); }
    const std::string& caCertificate() const { return m_caCertificate; }
    bool acceptGdpr() const { return m_acceptGdpr; }
    bool selectionDetails() const { return m_selectionDetails; }
    bool outputHeader() const { return m_outputHeader; }
    bool shortenTransfers() const { return m_shortenTransfers; }
    bool deltaPerf() const { return m_deltaPerf; }
    bool stageTimestamps() const { return m_stageTimestamps; }
    bool cpuMetrics() const { return m_cpuMetrics != 0; }
    bool tcpInfo() const { return m_tcpInfo != 0; }
    const std::optional<boost::property_tree::ptree>& supplementalData() const { return m_supplementalData; }
    const std::map<std::string, std::string>& overrides() const { return m_overrides; }
    std::int32_t progressUpdatesPerSecond() const { return m_progressUpdatesPerSecond; }
    std::int32_t verbosity() const { return m_verbosity; }
    const std::vector<CLI::OptionRecord>& optionTable() const { return m_optionTable; }

    // The whole text as a decimal int32, or nothing.
    static std::optional<std::int32_t> parseInt(const char* text);
    // "a-b" gives (a, b), "n" gives (n, n), anything else (0, 0).
    static std::pair<int, int> parseConnectionRange(const std::string& text);

protected:
    void addInternalOptions();
    void addAcceptanceOptions();
    void addOption(std::int32_t shortName, std::uint32_t kind, const char* longName, void* target,
                   const char* help, std::int32_t id);
    void readSupplementalData(const char* argument);
    void parseSupplementalJson(const std::string& text);

    const char* m_programName;
    std::vector<CLI::OptionRecord> m_optionTable;
    CLI::UnitSpec m_speedUnit;
    bool m_internalOptions = false;
    bool m_listServers = false;
    bool m_serverGiven = false;
    bool m_listen = false;
    const char* m_interface = nullptr;
    const char* m_ip = nullptr;
    const char* m_format = nullptr;
    std::int32_t m_progressUpdatesPerSecond = 0;
    const char* m_unit = nullptr;
    const char* m_host = nullptr;
    std::int32_t m_precision = 2;
    std::int32_t m_serverId = -1;
    std::int32_t m_traceLevel = -1;
    std::int32_t m_progress = -1;
    std::int32_t m_maxTransferUpdates = 0;
    std::int32_t m_listenPort = 8080;
    std::string m_caCertificate;
    std::string m_configUrl;
    bool m_acceptGdpr = false;
    bool m_outputHeader = false;
    bool m_selectionDetails = false;
    bool m_shortenTransfers = false;
    bool m_deltaPerf = false;
    bool m_stageTimestamps = false;
    std::int32_t m_verbosity = 0;
    std::int32_t m_cpuMetrics = 0;
    std::int32_t m_tcpInfo = 0;
    std::optional<boost::property_tree::ptree> m_supplementalData;
    std::map<std::string, std::string> m_overrides;

private:
    struct ParserDeleter {
        void operator()(CLI::OptionParser* parser) const;
    };
    // The table the parser walks (the option table plus its terminator) and the parser itself;
    // both stay for the usage text.
    std::vector<CLI::OptionRecord> m_parserTable;
    std::unique_ptr<CLI::OptionParser, ParserDeleter> m_parser;
};

// The process's options: flavour word "linkgauge", built before main and never destroyed.
Options& globalOptions();

// The parser's callback for the process's options: forwards to globalOptions().handleOption.
int optionCallback(CLI::OptionParser* parser, const CLI::OptionRecord* record, const char* argument);

}  // namespace Tavro::Linkgauge

namespace Tavro::CLI {

// The "--version" text on standard output.
void printBanner();

}  // namespace Tavro::CLI
