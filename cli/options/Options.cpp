/*
 * Builds the program's command line from option records appended to m_optionTable; a terminated
 * copy goes to the option parser, and each recognised option comes back through handleOption.
 * handleOption either records the option in a member itself and returns 0, or returns 1 so the
 * parser stores the value into the member named as the record's target. After parsing,
 * parseArguments settles logging and precision, and the accessors turn the stored members into
 * bind, server and format choices. Bad input ends the process through printUsage, endProcess or
 * reportFatalError rather than returning an error. registerOptions must run before parseArguments,
 * which parses only the table built so far.
 */
#include "cli/options/Options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <boost/property_tree/ptree.hpp>

#include "cli/output/CLILogger.h"
#include "cli/output/ConsoleOutput.h"
#include "platform/host/Identity.h"
#include "platform/host/PerformanceQuery.h"
#include "platform/log/FatalError.h"
#include "platform/process/ProcessEnd.h"
#include "platform/text/JsonHelpers.h"

namespace Tavro::Linkgauge {

namespace {

using CLI::OptionKind;
using CLI::OptionKindFlag::OptionalArgument;

constexpr const char* kFlavourLinkgauge = "linkgauge";
constexpr const char* kFlavourInternal = "tavro";

// The program name chooses the extra option sets and the usage text; a null name matches neither
// word.
bool isFlavour(const char* programName, const char* word)
{
    return programName != nullptr && std::strcmp(programName, word) == 0;
}

// Digits only, as a non-negative int; nothing when the text is not that.
std::optional<int> parseDigits(std::string_view text)
{
    // The whole text must be a number in int's range: "12" gives 12, while "12a", "" and an
    // overflowing value give nothing.
    if (text.empty()) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// The speed unit starts as decimal megabits with 2 decimals; -P later replaces the precision, and
// -u or its shortcuts replace the unit.
Options::Options(const char* programName)
    : m_programName(programName), m_speedUnit(CLI::Decimal, CLI::Bits, CLI::Mega, 2)
{
}

Options::~Options() = default;

// m_parser frees the parser through this deleter, so the collected arguments and CopyString copies
// last as long as this object holds it.
void Options::ParserDeleter::operator()(CLI::OptionParser* parser) const
{
    CLI::optionParserFree(parser);
}

// Records keep the order of these calls: a short letter finds the first record carrying it, and
// the help list follows this order.
void Options::addOption(std::int32_t shortName, std::uint32_t kind, const char* longName, void* target,
                        const char* help, std::int32_t id)
{
    m_optionTable.push_back(CLI::OptionRecord{shortName, kind, longName, target, help, id});
}

void Options::registerOptions()
{
    // Base options come with every program name, the internal set only with "tavro" and the accept
    // option only with "linkgauge"; any other name gets just the base set.
    addBaseOptions();
    if (isFlavour(m_programName, kFlavourInternal)) {
        addInternalOptions();
    }
    if (isFlavour(m_programName, kFlavourLinkgauge)) {
        addAcceptanceOptions();
    }
}

void Options::addBaseOptions()
{
    // serverid and tracelevel have no help text, so they are hidden from the list. Because
    // "server-id" and "servers" share this table, "--server" abbreviates all three and is rejected
    // as ambiguous, while "--servers" is exact.
    addOption(0, OptionKind::Integer, "serverid", &m_serverId, nullptr, OptionId::ServerId);
    addOption(0, OptionKind::Integer, "tracelevel", &m_traceLevel, nullptr, OptionId::TraceLevel);
    addOption('h', OptionKind::Flag, "help", nullptr, "Print usage information", OptionId::Help);
    addOption('V', OptionKind::Flag, "version", nullptr, "Print version number", OptionId::Version);
    addOption('L', OptionKind::Flag, "servers", nullptr, "List nearest servers", OptionId::Servers);
    // handleOption returns 0 for this id, so the parser never writes m_serverId itself;
    // handleOption parses the value.
    addOption('s', OptionKind::Integer, "server-id", &m_serverId,
              "Specify a server from the server list using its id", OptionId::ServerId);
    addOption('I', OptionKind::String, "interface", &m_interface,
              "Attempt to bind to the specified interface when connecting to servers", OptionId::Interface);
    addOption('i', OptionKind::String, "ip", &m_ip,
              "Attempt to bind to the specified IP address when connecting to servers", OptionId::Ip);
    addOption('o', OptionKind::String, "host", &m_host,
              "Specify a server, from the server list, using its host's fully qualified domain name",
              OptionId::Host);
    // For this YesNo the handler returns 1 and the parser stores 1 or 0 into m_progress; a bare
    // "-p" or "--progress" means yes.
    addOption('p', OptionKind::YesNo, "progress", &m_progress,
              "Enable or disable progress bar (Note: only available for 'human-readable'\n"
              "or 'json' and defaults to yes when interactive)",
              OptionId::Progress);
    addOption('P', OptionKind::Integer, "precision", &m_precision,
              "Number of decimals to use (0-8, default=2)", OptionId::Precision);
    addOption('f', OptionKind::String, "format", &m_format, "Output format (see below for valid formats)",
              OptionId::Format);
    // The target holds updates per second, not milliseconds; handleOption does the conversion and
    // returns 0, so the parser never stores here.
    addOption(0, OptionKind::Integer, "progress-update-interval", &m_progressUpdatesPerSecond,
              "Progress update interval (100-1000 milliseconds)", OptionId::ProgressUpdateInterval);
    // The argument is optional, so a bare "-u" reaches setUnit with a null name and ends the
    // process with status 117.
    addOption('u', OptionKind::String | OptionalArgument, "unit", &m_unit,
              "Output unit for displaying speeds (Note: this is only applicable\n"
              "for \u2018human-readable\u2019 output format and the default unit is Mbps)",
              OptionId::Unit);
    // The four shortcuts have no long name and pass a fixed name to setUnit; the last unit option
    // given wins.
    addOption('a', OptionKind::Flag, nullptr, nullptr, "Shortcut for [-u auto-decimal-bits]",
              OptionId::AutoDecimalBits);
    addOption('A', OptionKind::Flag, nullptr, nullptr, "Shortcut for [-u auto-decimal-bytes]",
              OptionId::AutoDecimalBytes);
    addOption('b', OptionKind::Flag, nullptr, nullptr, "Shortcut for [-u auto-binary-bits]",
              OptionId::AutoBinaryBits);
    addOption('B', OptionKind::Flag, nullptr, nullptr, "Shortcut for [-u auto-binary-bytes]",
              OptionId::AutoBinaryBytes);
    addOption(0, OptionKind::Flag, "selection-details", nullptr, "Show server selection details",
              OptionId::SelectionDetails);
    addOption(0, OptionKind::Flag, "delta-perf", nullptr, nullptr, OptionId::DeltaPerf);
    addOption(0, OptionKind::String, "ca-certificate", nullptr, "CA Certificate bundle path",
              OptionId::CaCertificate);
    // Each -v adds one to m_verbosity, so "-vvv" gives 3.
    addOption('v', OptionKind::Flag, nullptr, nullptr,
              "Logging verbosity. Specify multiple times for higher verbosity", OptionId::Verbose);
    addOption(0, OptionKind::Flag, "output-header", nullptr, "Show output header for CSV and TSV formats",
              OptionId::OutputHeader);
}

void Options::addInternalOptions()
{
    // printUsage then lists "legacy" among the output formats.
    m_internalOptions = true;
    addOption('t', OptionKind::Integer, "trace-level", &m_traceLevel,
              "[Deprecated: See -v] Specify a log level between 1 and 2 (1=info, 2=error)",
              OptionId::TraceLevel);
    addOption(0, OptionKind::String, "configurl", nullptr, nullptr, OptionId::ConfigUrl);
    addOption(0, OptionKind::Integer, "maxtransferupdates", &m_maxTransferUpdates, nullptr,
              OptionId::MaxTransferUpdates);
    addOption('m', OptionKind::Integer, "max-transfer-updates", &m_maxTransferUpdates,
              "Maximum number of log outputs during download/upload tests", OptionId::MaxTransferUpdates);
    addOption(0, OptionKind::Flag, "stage-timestamps", nullptr,
              "Output stage timestamps (Note: only valid for json formats)", OptionId::StageTimestamps);
    // The 0x4000 bit lies outside the parser's kind mask and known flags, so it is carried and
    // ignored; the record acts as an Integer with an optional value.
    addOption('l', OptionKind::Integer | OptionalArgument | 0x4000, "listen", &m_listenPort,
              "Start a local server, listening on the specified port, instead of running a test.",
              OptionId::Listen);
    // cpu-metrics is offered only when Performance::Query::create() yields a true value.
    if (Performance::Query::create()) {
        addOption(
            0, OptionKind::YesNo, "cpu-metrics", &m_cpuMetrics,
            "Enable cpu performance metrics collection during the test. Only printed with format jsonl.",
            OptionId::CpuMetrics);
    }
    addOption(0, OptionKind::YesNo, "tcp-info", &m_tcpInfo, nullptr, OptionId::TcpInfo);
    addOption(0, OptionKind::String | OptionalArgument, "supplemental-data", nullptr, nullptr,
              OptionId::SupplementalData);
    addOption('O', OptionKind::String, "option", nullptr, "Add override option. Syntax: -O key:value.",
              OptionId::Override);
    addOption('c', OptionKind::String, "config-url", nullptr, "Config url override", OptionId::ConfigUrl);
    addOption(0, OptionKind::String, "download-conn-range", nullptr,
              "Download connection count range (min-max)", OptionId::DownloadConnRange);
    addOption(0, OptionKind::String, "upload-conn-range", nullptr, "Upload connection count range (min-max)",
              OptionId::UploadConnRange);
}

void Options::addAcceptanceOptions()
{
    addOption(0, OptionKind::Flag, "accept-gdpr", nullptr, nullptr, OptionId::AcceptGdpr);
}

void Options::parseArguments(int argc, char** argv, CLI::OptionCallback callback)
{
    // The parser keeps a pointer into m_parserTable, so that table must not change while m_parser
    // lives. It is a copy with the -1 record appended, which leaves m_optionTable without a
    // terminator.
    m_parserTable = m_optionTable;
    m_parserTable.push_back(CLI::OptionRecord{-1, 0, nullptr, nullptr, nullptr, OptionId::Terminator});

    CLI::OptionParser* parser = nullptr;
    int result = CLI::optionParserCreate(&parser, 0, argc, argv, m_parserTable.data(), callback, nullptr);
    // A failed create (ENOMEM) ends the process through printUsage without the option list.
    if (result != 0) {
        printUsage(nullptr, result);
    }
    // The parser is owned before parsing, so it is freed with this object whatever happens later.
    m_parser.reset(parser);
    int restCount = 0;
    char** rest = nullptr;
    result = CLI::optionParserParse(parser, &restCount, &rest);
    // The error callback's result becomes the exit status, and printUsage does not come back.
    if (result != 0) {
        printUsage(parser, result);
    }

    auto logger = CLI::cliLogger();
    // Any -v wins over a trace level. Otherwise a valid trace level goes to the logger, and an
    // invalid one ends the process with status 2. The logger may be absent, so each use checks it.
    if (m_verbosity > 0 || m_traceLevel == -1) {
        if (logger) {
            logger->setVerbosity(m_verbosity);
        }
    } else if (CLI::CLILogger::isValidTraceLevel(m_traceLevel)) {
        if (logger) {
            logger->setTraceLevel(m_traceLevel);
        }
        TAVRO_CLI_LOG(LogLevel::Info, "Trace level set to %d", m_traceLevel);
    } else {
        TAVRO_CLI_LOG(LogLevel::Error, "Specified invalid trace level number %d", m_traceLevel);
        printUsage(parser, 2);
    }

    // The unsigned cast makes negative values fail too: -1 becomes 4294967295, which is above 8,
    // and falls back to 2.
    if (static_cast<std::uint32_t>(m_precision) > 8) {
        TAVRO_CLI_LOG(LogLevel::Warning, "Invalid precision [%d] specified, using 2.", m_precision);
        m_precision = 2;
    }
    m_speedUnit.setPrecision(static_cast<std::uint8_t>(m_precision));
}

int Options::handleOption(CLI::OptionParser* parser, const CLI::OptionRecord* record, const char* argument)
{
    // The parser calls this for each recognised option in command-line order, so later options see
    // what earlier ones set.
    switch (record->id) {
        case OptionId::Help:
            printUsage(parser, 0);
            return 0;  // not reached: an overrider must not return either
        case OptionId::Version:
            CLI::printBanner();
            endProcess(0);
        case OptionId::ServerId:
        case OptionId::Host:
            // A second -s or -o ends the process with status 1, whichever of the two came first.
            if (m_serverGiven) {
                TAVRO_CLI_LOG(LogLevel::Error, "Only one server selection can be specified\n");
                printUsage(parser, 1);
            }
            m_serverGiven = true;
            // For a host the parser stores the argument into m_host. An id is parsed here instead:
            // a value that is not a whole int32, such as "--server-id=abc", clears m_serverGiven
            // again. No server is then selected, and a later -s or -o is accepted.
            if (record->id == OptionId::Host) {
                return 1;
            }
            if (auto id = parseInt(argument)) {
                m_serverId = *id;
            } else {
                m_serverGiven = false;
            }
            return 0;
        case OptionId::Interface:
        case OptionId::Ip:
        case OptionId::Format:
        case OptionId::Precision:
        case OptionId::Progress:
        case OptionId::CpuMetrics:
        case OptionId::TcpInfo:
            // Returning 1 makes the parser write the value into the record's target; without
            // CopyString, the String targets keep pointers into argv.
            return 1;
        case OptionId::Listen:
            // m_listen only records that the option was seen; the parser stores the port, and
            // isListenMode checks it.
            m_listen = true;
            return 1;
        case OptionId::Servers:
            m_listServers = true;
            return 0;
        case OptionId::OutputHeader:
            m_outputHeader = true;
            return 0;
        case OptionId::SelectionDetails:
            m_selectionDetails = true;
            return 0;
        case OptionId::DeltaPerf:
            m_deltaPerf = true;
            return 0;
        case OptionId::StageTimestamps:
            m_stageTimestamps = true;
            return 0;
        case OptionId::ShortenTransfers:
            m_shortenTransfers = true;
            return 0;
        case OptionId::AcceptGdpr:
            m_acceptGdpr = true;
            return 0;
        case OptionId::Verbose:
            ++m_verbosity;
            return 0;
        case OptionId::CaCertificate:
            // A missing value is kept as an empty string.
            m_caCertificate = argument != nullptr ? argument : "";
            return 0;
        case OptionId::ConfigUrl:
            m_configUrl = argument != nullptr ? argument : "";
            return 0;
        case OptionId::ProgressUpdateInterval:
            // The value is clamped to 100–1000 and turned into updates per second by integer
            // division. So 250 gives 4, 50 is raised to 100 and gives 10, and 3000 is lowered to
            // 1000 and gives 1; a value that does not parse gives 60.
            if (auto milliseconds = parseInt(argument)) {
                const std::int32_t clamped = *milliseconds < 100    ? 100
                                             : *milliseconds > 1000 ? 1000
                                                                    : *milliseconds;
                m_progressUpdatesPerSecond = 1000 / clamped;
            } else {
                m_progressUpdatesPerSecond = 60;
            }
            return 0;
        case OptionId::TraceLevel:
            // Only a -v given before this option makes it ignored; a later -v still wins in
            // parseArguments. An unparsable level falls back to 2.
            std::fputs("Use of this flag is deprecated. Please see the '-v' flag.\n", stderr);
            if (m_verbosity > 0) {
                std::fputs("Found use of -v flag - ignoring trace level.\n", stderr);
            } else {
                m_traceLevel = parseInt(argument).value_or(2);
            }
            return 0;
        case OptionId::Unit:
            setUnit(argument);
            return 0;
        case OptionId::AutoDecimalBits:
            setUnit("auto-decimal-bits");
            return 0;
        case OptionId::AutoDecimalBytes:
            setUnit("auto-decimal-bytes");
            return 0;
        case OptionId::AutoBinaryBits:
            setUnit("auto-binary-bits");
            return 0;
        case OptionId::AutoBinaryBytes:
            setUnit("auto-binary-bytes");
            return 0;
        case OptionId::MaxTransferUpdates:
            // An unparsable count falls back to 10.
            m_maxTransferUpdates = parseInt(argument).value_or(10);
            return 0;
        case OptionId::SupplementalData:
            readSupplementalData(argument);
            return 0;
        case OptionId::Override: {
            // The key runs up to the first colon and the value is the rest, so "a:b:c" gives key
            // "a" and value "b:c". An empty key or value ends the process with status 111, and a
            // repeated key keeps its last value.
            const std::string text = argument != nullptr ? argument : "";
            const std::size_t colon = text.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
                TAVRO_CLI_LOG(LogLevel::Error, "Invalid option syntax. Expected: key:value (%s)",
                              text.c_str());
                endProcess(111);
            }
            m_overrides[text.substr(0, colon)] = text.substr(colon + 1);
            return 0;
        }
        case OptionId::DownloadConnRange:
        case OptionId::UploadConnRange: {
            // "4-8" sets minimum 4 and maximum 8, and "6" sets both to 6; a range containing a
            // zero, or one that does not parse, is silently ignored.
            const auto [low, high] = parseConnectionRange(argument != nullptr ? argument : "");
            if (low > 0 && high > 0) {
                const bool download = record->id == OptionId::DownloadConnRange;
                m_overrides[download ? "minConnDownload" : "minConnUpload"] = std::to_string(low);
                m_overrides[download ? "maxConnDownload" : "maxConnUpload"] = std::to_string(high);
            }
            return 0;
        }
        default:
            return 0;
    }
}

void Options::setUnit(const char* name)
{
    // A null or unknown unit name ends the process with the usage text, without the option list,
    // and status 117.
    if (name == nullptr || !m_speedUnit.setByName(name)) {
        printUsage(nullptr, 117);
    }
}

void Options::printUsage(CLI::OptionParser* parser, int status) const
{
    // Flushing first makes earlier output appear before the usage text. The option list is printed
    // only when a parser is given, and the process always ends with status, which is 0 for --help.
    std::fflush(stdout);
    std::fflush(stderr);
    if (isFlavour(m_programName, kFlavourLinkgauge)) {
        std::fputs(
            "Linkgauge by Tavro is the official command line client for testing the speed and performance of "
            "your "
            "internet connection.\n\n",
            stdout);
    }
    std::printf("Version: %s %s\n\n", m_programName, CLI::clientVersionCopy().c_str());
    std::printf("Usage: %s [<options>]\n", m_programName);
    if (parser != nullptr) {
        CLI::optionParserPrintHelp(parser, stdout);
    }
    std::fflush(stderr);
    std::printf(
        "\n Valid output formats: %s, csv, tsv, json, jsonl, json-pretty\n\n"
        " Machine readable formats (csv, tsv, json, jsonl, json-pretty) use bytes as the unit of measure "
        "with max "
        "precision\n\n"
        " Valid units for [-u] flag: \n"
        "   Decimal prefix, bits per second:  bps, kbps, Mbps, Gbps\n"
        "   Decimal prefix, bytes per second: B/s, kB/s, MB/s, GB/s\n"
        "   Binary prefix, bits per second:   kibps, Mibps, Gibps\n"
        "   Binary prefix, bytes per second:  kiB/s, MiB/s, GiB/s\n"
        "   Auto-scaled prefix: auto-binary-bits, auto-binary-bytes, auto-decimal-bits, "
        "auto-decimal-bytes\n\n",
        m_internalOptions ? "legacy, human-readable" : "human-readable (default)");
    endProcess(status);
}

std::string Options::outputFormat(const std::string& fallback) const
{
    // The fallback is used when no -f was given.
    return m_format != nullptr ? std::string(m_format) : fallback;
}

BindSpec Options::bindSpec() const
{
    // Interface and IP binding exclude each other, and giving both ends the process with status 3;
    // with neither, a default BindSpec comes back.
    if (m_interface != nullptr && m_ip != nullptr) {
        TAVRO_CLI_LOG(LogLevel::Error,
                      "Bind to address and bind to interface options are mutually exclusive.");
        printUsage(nullptr, 3);
    }
    if (m_interface != nullptr) {
        return BindSpec{BindSpecKind::Interface, m_interface};
    }
    if (m_ip != nullptr) {
        return BindSpec{BindSpecKind::Address, m_ip};
    }
    return BindSpec{};
}

Server Options::serverSelectionCriteria() const
{
    Server criteria;
    // Without a server option the criteria stay default. A host is used when set, since only one
    // selection is allowed; an id of 0 or below, as in "--server-id=0", ends through
    // reportFatalError.
    if (!m_serverGiven) {
        return criteria;
    }
    if (m_host != nullptr) {
        criteria.host = m_host;
    } else if (m_serverId <= 0) {
        reportFatalError("InvalidServerId", "Specified invalid server ID number", "Configuration");
    } else {
        criteria.id = m_serverId;
    }
    return criteria;
}

bool Options::isListenMode() const
{
    // The port is judged by its low 16 bits: 65536 gives 0, and like a port of 0 it means no
    // listen mode.
    return m_listen && static_cast<std::uint16_t>(m_listenPort) != 0;
}

std::optional<std::int32_t> Options::parseInt(const char* text)
{
    // Only a whole signed int32 in decimal is accepted: "-5" gives -5, while "12x", "" and
    // "99999999999" give nothing.
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    const char* end = text + std::strlen(text);
    std::int32_t value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::pair<int, int> Options::parseConnectionRange(const std::string& text)
{
    // The text is split at the first dash, and both sides must be plain numbers; {0, 0} marks any
    // failure, which handleOption ignores.
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (auto n = parseDigits(text)) {
            return {*n, *n};
        }
        return {0, 0};
    }
    const auto first = parseDigits(std::string_view(text).substr(0, dash));
    const auto second = parseDigits(std::string_view(text).substr(dash + 1));
    if (!first || !second) {
        return {0, 0};
    }
    return {*first, *second};
}

void Options::readSupplementalData(const char* argument)
{
    // Without a value the JSON is read from standard input to its end. A value naming a file that
    // opens gives the file's content, and any other value is taken as the JSON text itself.
    if (argument == nullptr) {
        parseSupplementalJson(
            std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()));
        return;
    }
    std::ifstream file(argument, std::ios::binary);
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        parseSupplementalJson(text.str());
        return;
    }
    parseSupplementalJson(argument);
}

void Options::parseSupplementalJson(const std::string& text)
{
    try {
        // A ptree_error from readJsonText is logged and ends the process with status 106.
        m_supplementalData = readJsonText(text);
    } catch (const boost::property_tree::ptree_error& error) {
        TAVRO_CLI_LOG(LogLevel::Error, "Failed to parse supplemental json: %s", error.what());
        endProcess(106);
    }
}

}  // namespace Tavro::Linkgauge

namespace Tavro::CLI {

void printBanner()
{
    // Prints the version line and platform text, followed by two fixed description lines.
    std::printf("Linkgauge by Tavro %s %s\n\n", versionLine().c_str(), platformText().c_str());
    std::fputs("The official command line client for testing the speed and performance\n", stdout);
    std::fputs("of your internet connection.\n", stdout);
}

}  // namespace Tavro::CLI
