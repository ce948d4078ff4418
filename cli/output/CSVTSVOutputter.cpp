/*
 * Turns a finished test, or a server list, into delimiter-separated rows on standard output:
 * quoted CSV or TSV, fixed by the flag given at construction. Every record goes through row().
 * row() first replaces control characters other than tab and line breaks, then applies the
 * format's own field rule. onTestCompleted reads, under the console lock, the readings, server,
 * share URL and result id that the inherited outputter state has gathered during the run, and
 * writes header and data in one call. Log lines and errors are not part of the table: they go out
 * in the shared console log form on their level's stream.
 */
#include "cli/output/CSVTSVOutputter.h"

#include <sstream>

#include "cli/options/Options.h"
#include "cli/output/CLILogger.h"
#include "cli/output/ConsoleOutput.h"
#include "cli/output/ControlCharacters.h"
#include "cli/service/ConfigurationRecord.h"
#include "platform/log/LogFormat.h"
#include "platform/log/Logger.h"
#include "platform/threads/ScopedLock.h"
#include "platform/time/ISystemClock.h"
#include "result/TestResult.h"

namespace Tavro::Linkgauge {

namespace {

// The stream's default form: six significant digits.
std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// Byte counts take this overload so they stay exact: 123456789 prints as "123456789", where the
// double form would give "1.23457e+08".
std::string number(std::int64_t value)
{
    return std::to_string(value);
}

// Every field is wrapped in quotes and each quote inside it is doubled, so `say "hi"` becomes
// `"say ""hi"""`; an empty text gives `""`.
std::string csvField(const std::string& text)
{
    std::string field = "\"";
    for (const char c : text) {
        field += c;
        if (c == '"') {
            field += '"';
        }
    }
    return field + "\"";
}

// Only tab, CR and LF can reach this, because row() has already turned every other control into
// '?'. Each of the three becomes a blank, so "a\tb" becomes "a b".
std::string tsvField(const std::string& text)
{
    std::string field = text;
    for (char& c : field) {
        if (c == '\t' || c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return field;
}

}  // namespace

CSVTSVOutputter::CSVTSVOutputter(const ConfigurationRecord* config, const Options* options, bool tsv)
    : PersistingOutputter(options), m_config(config), m_tsv(tsv)
{
}

CSVTSVOutputter::~CSVTSVOutputter() = default;

// A separator goes before every field but the first, so n fields give n-1 separators; an empty
// vector yields just "\n".
std::string CSVTSVOutputter::row(const std::vector<std::string>& fields) const
{
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            text += m_tsv ? "\t" : ",";
        }
        // Line breaks and tabs are the format's business: quoted in CSV, blanks in TSV.
        const std::string field = CLI::replaceControlCharacters(fields[i], "\t\r\n");
        text += m_tsv ? tsvField(field) : csvField(field);
    }
    return text + "\n";
}

void CSVTSVOutputter::log(int level, const std::string& /*file*/, const std::string& /*function*/,
                          int /*line*/, const std::string& message)
{
    // This is the same lock the table writers take, so a log line never lands inside a
    // half-written row.
    ScopedLock guard(m_consoleLock);
    CLI::writeLogLine(m_clock->timestampText(true), level, message);
}

// The lock is taken in log(), not here.
void CSVTSVOutputter::onError(const std::string& message)
{
    // Comes back to log() while this is the current outputter.
    TAVRO_CLI_LOG(LogLevel::Error, "Test failed to complete: %s", message.c_str());
}

void CSVTSVOutputter::onServerList(const std::vector<Server>& servers)
{
    ScopedLock guard(m_consoleLock);
    // The header row is printed whatever outputHeader() says. Columns map as Name to the sponsor
    // and Location to the server's name; an empty list prints the header alone.
    std::string text = row({"ID", "Name", "Location", "Country", "Host"});
    for (const Server& server : servers) {
        text += row({std::to_string(server.id), server.sponsor, server.name, server.country, server.host});
    }
    CLI::writeOutput(text);
}

void CSVTSVOutputter::onTestCompleted(const Result::TestResult& result)
{
    ScopedLock guard(m_consoleLock);
    // With no settings record the column holds the result id.
    const bool shareUrl = m_config != nullptr && m_config->shareUrlEnabled;
    // The loaded-latency columns depend on the download alone.
    const bool loadedLatency = m_downloadReading.m_latency.valid;

    // header and data must stay aligned index by index: each later push to one is matched by the
    // same push to the other. That gives 13 columns, or 21 with loaded latency.
    std::vector<std::string> header = {"server name",
                                       "server id",
                                       "idle latency",
                                       "idle jitter",
                                       "packet loss",
                                       "download",
                                       "upload",
                                       "download bytes",
                                       "upload bytes",
                                       shareUrl ? "share url" : "result id",
                                       "download server count"};
    const auto& idle = m_latencyReading.m_latency;
    // Packet loss is "N/A" when the result has none. The server count falls back to 1 when the
    // download reading lists no servers.
    std::vector<std::string> data = {
        serverDisplayName(),
        std::to_string(m_server.id),
        number(idle.iqm),
        number(idle.jitter),
        result.packetLoss.isAvailable() ? number(result.packetLoss.lossPercent) : "N/A",
        number(m_downloadReading.m_speed),
        number(m_uploadReading.m_speed),
        number(m_downloadReading.m_bytes),
        number(m_uploadReading.m_bytes),
        shareUrl ? m_shareUrl : m_resultId,
        std::to_string(m_downloadReading.m_servers ? m_downloadReading.m_servers->size() : 1),
    };
    if (loadedLatency) {
        // Stage is the outer loop and figure the inner, giving "download latency", "download
        // latency jitter", ... then the four upload names. This is the same order as the value
        // loop below.
        for (const char* stage : {"download", "upload"}) {
            for (const char* figure : {"latency", "latency jitter", "latency low", "latency high"}) {
                header.push_back(std::string(stage) + " " + figure);
            }
        }
        for (const Reading* reading : {&m_downloadReading, &m_uploadReading}) {
            const auto& latency = reading->m_latency;
            for (const double value : {latency.iqm, latency.jitter, latency.min, latency.max}) {
                data.push_back(number(value));
            }
        }
    }
    // The idle low and high columns always come last, so their position moves by eight when the
    // loaded-latency columns are present.
    header.insert(header.end(), {"idle latency low", "idle latency high"});
    data.insert(data.end(), {number(idle.min), number(idle.max)});

    std::string text;
    // Header and data are joined into one text so that a single writeOutput call emits both.
    if (m_options->outputHeader()) {
        text += row(header);
    }
    text += row(data);
    CLI::writeOutput(text);
}

}  // namespace Tavro::Linkgauge
