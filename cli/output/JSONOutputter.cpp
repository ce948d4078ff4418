/*
 * Turns test events into JSON records written to the console, each built as a Boost property tree
 * and printed by printRecord. The helpers in the anonymous namespace store every value as text,
 * and printRecord's post-processing turns the marked numbers, booleans and empty arrays back into
 * JSON forms. The mode chosen at construction decides which records appear. Progress, test-start,
 * selection and CPU records print as they come only in Lines mode. Error, server-list, log and
 * result records print in every mode. Connection facts from onTestStart and the entries gathered
 * by the onSelection handlers are kept in members, and onTestCompleted reads them again when it
 * builds the result. Each handler that prints holds m_consoleLock while it builds and writes its
 * record.
 */
#include "cli/output/JSONOutputter.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "cli/options/Options.h"
#include "cli/output/CLILogger.h"
#include "cli/output/ConsoleOutput.h"
#include "cli/service/ConfigurationRecord.h"
#include "config/StageType.h"
#include "platform/host/PerformanceQuery.h"
#include "platform/log/LogFormat.h"
#include "platform/log/Logger.h"
#include "platform/text/JsonHelpers.h"
#include "platform/threads/ScopedLock.h"
#include "platform/time/ISystemClock.h"
#include "platform/time/TimeHelpers.h"
#include "result/TestResult.h"

namespace Tavro::Linkgauge {

namespace {

using Tree = boost::property_tree::ptree;

// The property tree cannot hold an empty array (an empty node is written as ""): this value
// stands for one and is replaced after writing.
// Never destroyed: engine threads may still write JSON while exit() runs.
constexpr std::string_view kEmptyArray = "__EMPTY_ARRAY__";

void putInteger(Tree& tree, const std::string& key, std::int64_t value)
{
    // Stored as decimal text, so -42 becomes "-42". The quotes are removed only when printRecord
    // post-processes the text, which is what makes the value a JSON number.
    tree.put(key, std::to_string(value));
}

void putBoolean(Tree& tree, const std::string& key, bool value)
{
    // The words true and false are stored as text and lose their quotes when the record is
    // printed.
    tree.put(key, value ? "true" : "false");
}

// Three decimals. JSON has no form for NaN or infinity: such a figure is left out.
void putFixed3(Tree& tree, const std::string& key, double value)
{
    if (std::isfinite(value)) {
        // formatText rounds to three decimals, so 12.3456 is stored as "12.346".
        tree.put(key, formatText("%.3f", value));
    }
}

// The shortest text that reads back as the same double (at most 17 significant digits).
void putDouble(Tree& tree, const std::string& key, double value)
{
    // A non-finite value leaves the key out entirely, not empty.
    if (!std::isfinite(value)) {
        return;
    }
    // On any error code from to_chars the key is also left out. A value such as 0.1 gives "0.1"
    // and 1e-7 gives the exponent form "1e-07".
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    if (result.ec == std::errc()) {
        tree.put(key, std::string(text, result.ptr));
    }
}

void putArray(Tree& tree, const std::string& key, const Tree& array)
{
    // An empty tree would be written as an empty string, so the marker is stored instead. A
    // non-empty tree is added as a child node. It is written as an array when its children have
    // empty keys, as from push_back({"", ...}), and as an object otherwise.
    if (array.empty()) {
        tree.put(key, std::string(kEmptyArray));
    } else {
        tree.add_child(key, array);
    }
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // Each search resumes just past the inserted text, so the replacement is never scanned again.
    // When the quoted marker becomes [], the next find starts after the two brackets.
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

}  // namespace

// Only keeps the mode and the configuration pointer here; the options go to PersistingOutputter.
JSONOutputter::JSONOutputter(const ConfigurationRecord* config, const Options* options, JsonOutputMode mode)
    : PersistingOutputter(options), m_mode(mode), m_config(config)
{
}

JSONOutputter::~JSONOutputter() = default;

void JSONOutputter::printRecord(const Tree& record, std::FILE* stream)
{
    // Numbers and booleans lose their quotes (exponent forms too, so a figure never turns into a
    // string), then the marked texts become plain strings and the escaped slashes plain slashes.
    std::string text = writeJsonText(record, m_mode == JsonOutputMode::Pretty);
    // The marker is matched together with its quotes, so only a whole string value becomes [],
    // never text that merely contains the marker.
    replaceAll(text, "\"" + std::string(kEmptyArray) + "\"", "[]");
    text = CLI::fixJsonText(text);
    CLI::writeConsole(stream, text);
}

void JSONOutputter::newRecord(Tree& record, const std::string& type)
{
    // An empty type leaves the record without a "type" key. put replaces any "type" already
    // present.
    if (!type.empty()) {
        record.put("type", type);
    }
    // Stamped from m_clock when the record is built, not when the reported event happened.
    record.put("timestamp", isoTimestampNow(*m_clock));
}

void JSONOutputter::serverJson(Tree& tree, const Server& server, bool idOnly) const
{
    // The id is always written. Progress records pass idOnly so that only the id is kept.
    putInteger(tree, "id", server.id);
    if (idOnly) {
        return;
    }
    CLI::putJsonText(tree, "host", server.host);
    putInteger(tree, "port", server.port);
    // The sponsor goes under "name" and the server's own name goes under "location".
    CLI::putJsonText(tree, "name", server.sponsor);
    CLI::putJsonText(tree, "location", server.name);
    CLI::putJsonText(tree, "country", server.country);
}

void JSONOutputter::interfaceJson(Tree& tree, const PingDetails* pingDetails) const
{
    // A null pointer falls back to the facts stored by onTestStart; every call in this file passes
    // null.
    const PingDetails& details = pingDetails != nullptr ? *pingDetails : m_pingDetails;
    CLI::putJsonText(tree, "isp", m_isp);
    const InterfaceInfo& facts = details.interfaceInfo;
    // The interface object appears only once an external address is known. Until then the key is
    // absent rather than empty.
    if (!facts.externalIp.empty()) {
        Tree interface;
        CLI::putJsonText(interface, "internalIp", facts.internalIp);
        CLI::putJsonText(interface, "name", facts.name);
        CLI::putJsonText(interface, "macAddr", facts.macAddr);
        putBoolean(interface, "isVpn", facts.isVpn());
        CLI::putJsonText(interface, "externalIp", facts.externalIp);
        tree.add_child("interface", interface);
    }
    Tree server;
    serverJson(server, m_server, false);
    // The resolved server address is added only when onTestStart supplied a non-empty one.
    if (!details.remoteIp.empty()) {
        CLI::putJsonText(server, "ip", details.remoteIp);
    }
    tree.add_child("server", server);
}

JSONOutputter::Tree JSONOutputter::pingJson(const Reading& reading, bool final) const
{
    Tree ping;
    putFixed3(ping, "jitter", reading.m_latency.jitter);
    if (final) {
        // The final record reports the interquartile mean as latency, with min and max as low and
        // high.
        putFixed3(ping, "latency", reading.m_latency.iqm);
        putFixed3(ping, "low", reading.m_latency.min);
        putFixed3(ping, "high", reading.m_latency.max);
    } else {
        // The last single ping while the stage runs, its result once it is done.
        const std::int64_t micros =
            reading.m_progress < 1.0 ? reading.m_lastPingMicros : reading.m_latencyMicros;
        // Microseconds become milliseconds, so 15250 is written as 15.250.
        putFixed3(ping, "latency", static_cast<double>(micros) / 1000.0);
        putFixed3(ping, "progress", reading.m_progress);
    }
    if (m_options->stageTimestamps()) {
        ping.put("startTime", reading.startTimeText());
        ping.put("finishTime", reading.endTimeText());
        // Integer division truncates to whole milliseconds, so 1999 microseconds become 1.
        putInteger(ping, "elapsed", reading.m_elapsedMicros / 1000);
    }
    return ping;
}

JSONOutputter::Tree JSONOutputter::transferJson(const Reading& reading, bool final) const
{
    Tree transfer;
    const std::vector<Server> servers = serversFor(reading);
    // A servers list appears only when the transfer used more than one server. Progress records
    // carry only the ids; the final record carries full details.
    if (servers.size() > 1) {
        Tree list;
        for (const Server& server : servers) {
            Tree entry;
            serverJson(entry, server, !final);
            list.push_back({"", entry});
        }
        transfer.add_child("servers", list);
    }
    putInteger(transfer, "bandwidth", reading.m_speed);
    putInteger(transfer, "bytes", reading.m_bytes);
    putInteger(transfer, "elapsed", reading.m_elapsedMicros / 1000);
    const auto& latency = reading.m_latency;
    if (latency.valid) {
        // The dotted path makes put create a nested "latency" object, so iqm, low, high and jitter
        // end up together under it.
        putFixed3(transfer, "latency.iqm", latency.iqm);
    }
    // Only the final record adds the stage timestamps and the spread figures. Progress records
    // carry "progress" instead.
    if (final) {
        if (m_options->stageTimestamps()) {
            transfer.put("startTime", reading.startTimeText());
            transfer.put("finishTime", reading.endTimeText());
        }
        if (latency.valid) {
            putFixed3(transfer, "latency.low", latency.min);
            putFixed3(transfer, "latency.high", latency.max);
            putFixed3(transfer, "latency.jitter", latency.jitter);
        }
    } else {
        putFixed3(transfer, "progress", reading.m_progress);
    }
    return transfer;
}

void JSONOutputter::log(int level, const std::string& /*file*/, const std::string& /*function*/, int /*line*/,
                        const std::string& message)
{
    ScopedLock guard(m_consoleLock);
    Tree record;
    newRecord(record, "log");
    CLI::putJsonText(record, "message", message);
    // file, function and line are ignored. The level decides both the "level" name and the stream
    // the record goes to.
    record.put("level", logLevelName(level));
    printRecord(record, CLI::CLILogger::streamForLevel(level));
}

void JSONOutputter::onError(const std::string& message)
{
    ScopedLock guard(m_consoleLock);
    Tree record;
    // An error record has only the "error" key: no type and no timestamp.
    CLI::putJsonText(record, "error", message);
    printRecord(record);
}

void JSONOutputter::onTestStart(const std::string& remoteIp, const InterfaceInfo& interfaceInfo)
{
    ScopedLock guard(m_consoleLock);
    // Only these four fields are copied. The stored facts are what the result record's interface
    // block shows later.
    m_pingDetails.interfaceInfo.internalIp = interfaceInfo.internalIp;
    m_pingDetails.interfaceInfo.name = interfaceInfo.name;
    m_pingDetails.interfaceInfo.macAddr = interfaceInfo.macAddr;
    m_pingDetails.interfaceInfo.externalIp = interfaceInfo.externalIp;
    m_pingDetails.remoteIp = remoteIp;
    // The facts are stored in every mode, but only Lines prints a testStart record at this point.
    if (m_mode != JsonOutputMode::Lines) {
        return;
    }
    Tree record;
    newRecord(record, "testStart");
    interfaceJson(record, nullptr);
    printRecord(record);
}

void JSONOutputter::printTransferProgress(const std::string& kind, const Reading& reading)
{
    const std::int64_t now = m_clock->monotonicMicros();
    // A record is skipped if its byte count equals that of the last record, or if 100 ms have not
    // yet passed. For example, with the last record at 1,000,000 µs, a reading at 1,080,000 µs is
    // dropped and one at 1,150,000 µs is printed. A zero m_lastEmitMicros means nothing has been
    // printed yet.
    if (reading.m_bytes == m_lastProgressBytes ||
        (m_lastEmitMicros > 0 && now - m_lastEmitMicros <= m_emitIntervalMicros)) {
        return;
    }
    // Both marks move before the record is built, so a later reading is compared with this one.
    m_lastProgressBytes = reading.m_bytes;
    m_lastEmitMicros = now;

    Tree transfer = transferJson(reading, false);
    if (m_options->deltaPerf()) {
        // A positive progress means an earlier record of this stage was kept; onStageCompleted
        // resets it. So the first record of a stage carries no delta fields.
        if (m_prevReading.m_progress > 0) {
            const std::int64_t deltaBytes = reading.m_bytes - m_prevReading.m_bytes;
            const std::int64_t deltaMicros = reading.m_elapsedMicros - m_prevReading.m_elapsedMicros;
            putInteger(transfer, "deltaBytes", deltaBytes);
            putInteger(transfer, "deltaTime", deltaMicros / 1000);
            if (deltaMicros != 0) {
                // 128 bits: the product must not wrap before the division.
                const auto average = static_cast<__int128>(deltaBytes) * 1'000'000 / deltaMicros;
                putInteger(transfer, "avgBandwidth", static_cast<std::int64_t>(average));
            }
        }
        // Kept only under delta-perf, and only for readings that passed the throttle.
        m_prevReading = reading;
    }
    Tree record;
    newRecord(record, kind);
    record.add_child(kind, transfer);
    printRecord(record);
}

void JSONOutputter::onProgress(const Reading& reading)
{
    // Runs before the mode check, so the base sees every reading in every mode.
    PersistingOutputter::onProgress(reading);
    if (m_mode != JsonOutputMode::Lines) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    switch (static_cast<StageType>(reading.m_stageType)) {
        // Latency readings print on every call; only transfer readings go through the throttle.
        case StageType::Latency: {
            Tree record;
            newRecord(record, "ping");
            record.add_child("ping", pingJson(reading, false));
            printRecord(record);
            break;
        }
        case StageType::Download:
            printTransferProgress("download", reading);
            break;
        case StageType::Upload:
            printTransferProgress("upload", reading);
            break;
        default:
            break;
    }
}

void JSONOutputter::onStageCompleted(const Reading& reading)
{
    // Runs in every mode, before any printing.
    PersistingOutputter::onStageCompleted(reading);
    ScopedLock guard(m_consoleLock);
    const auto type = static_cast<StageType>(reading.m_stageType);
    // In Lines mode a finished transfer prints one more progress-style record that skips the
    // throttle, so the stage's last figures always appear.
    if (m_mode == JsonOutputMode::Lines && (type == StageType::Download || type == StageType::Upload)) {
        const std::string kind = type == StageType::Download ? "download" : "upload";
        Tree record;
        newRecord(record, kind);
        record.add_child(kind, transferJson(reading, false));
        printRecord(record);
    }
    // The reset makes the next stage's first progress record skip the delta fields.
    // m_lastProgressBytes is deliberately left as it is.
    m_prevReading = Reading();
}

void JSONOutputter::onTestCompleted(const Result::TestResult& result)
{
    ScopedLock guard(m_consoleLock);
    Tree record;
    newRecord(record, "result");
    // The three final readings are the ones kept by the inherited PersistingOutputter state.
    record.add_child("ping", pingJson(m_latencyReading, true));
    record.add_child("download", transferJson(m_downloadReading, true));
    record.add_child("upload", transferJson(m_uploadReading, true));
    // Packet loss is added only when it was measured. It goes through putDouble, so it keeps full
    // precision.
    if (result.packetLoss.isAvailable()) {
        putDouble(record, "packetLoss", result.packetLoss.lossPercent);
    }
    // After onSelectionEnd, m_selectionTree holds the whole selection object. Before that, it is
    // only the array of host entries.
    if (m_options->selectionDetails()) {
        putArray(record, "serverSelection", m_selectionTree);
    }
    interfaceJson(record, nullptr);
    Tree saved;
    // Always a string, even when the id is all digits.
    CLI::putJsonText(saved, "id", m_resultId);
    // The share URL needs both the configuration switch and a non-empty URL.
    if (m_config != nullptr && m_config->shareUrlEnabled && !m_shareUrl.empty()) {
        CLI::putJsonText(saved, "url", m_shareUrl);
    }
    putBoolean(saved, "persisted", m_resultSaved);
    record.add_child("result", saved);
    if (result.supplementalData) {
        record.add_child("supplementalData", *result.supplementalData);
    }
    printRecord(record);
}

void JSONOutputter::onServerList(const std::vector<Server>& servers)
{
    ScopedLock guard(m_consoleLock);
    // In Lines mode each server becomes its own record with its fields at top level. newRecord
    // runs after serverJson, so type and timestamp follow the server fields in the output.
    if (m_mode == JsonOutputMode::Lines) {
        for (const Server& server : servers) {
            Tree record;
            serverJson(record, server, false);
            newRecord(record, "serverList");
            printRecord(record);
        }
        return;
    }
    Tree record;
    newRecord(record, "serverList");
    Tree list;
    for (const Server& server : servers) {
        Tree entry;
        serverJson(entry, server, false);
        list.push_back({"", entry});
    }
    // An empty list prints as [] through the marker.
    putArray(record, "servers", list);
    printRecord(record);
}

void JSONOutputter::onSelectionHostEnd(const Server& server, std::int64_t latencyMicros)
{
    // Entries are only gathered, never printed, and only when selection details are wanted.
    if (!m_options->selectionDetails()) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    Tree entry;
    // Zero or negative latency is left out.
    if (latencyMicros > 0) {
        putDouble(entry, "latency", static_cast<double>(latencyMicros) / 1000.0);
    }
    Tree serverTree;
    serverJson(serverTree, server, false);
    entry.add_child("server", serverTree);
    m_selectionTree.push_back({"", entry});
}

void JSONOutputter::onSelectionHostFail(const Server& server, const Error& error)
{
    if (!m_options->selectionDetails()) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    Tree entry;
    CLI::putJsonText(entry, "error", error.message);
    // The error's subCode is written as the numeric errorCode.
    putInteger(entry, "errorCode", error.subCode);
    Tree serverTree;
    serverJson(serverTree, server, false);
    entry.add_child("server", serverTree);
    // Appended as an array element, beside the entries from onSelectionHostEnd.
    m_selectionTree.push_back({"", entry});
}

void JSONOutputter::onSelectionEnd(const Server& server, std::int64_t latencyMicros)
{
    if (!m_options->selectionDetails()) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    Tree selection;
    putInteger(selection, "selectedServerId", server.id);
    // A positive latency means the chosen server was measured; otherwise the selection is marked
    // manual.
    if (latencyMicros > 0) {
        putDouble(selection, "selectedLatency", static_cast<double>(latencyMicros) / 1000.0);
    } else {
        selection.put("selectionMethod", "manual");
    }
    putArray(selection, "servers", m_selectionTree);
    // From here on, m_selectionTree is the whole selection object, which onTestCompleted places
    // under "serverSelection".
    m_selectionTree = selection;
    if (m_mode == JsonOutputMode::Lines) {
        Tree record;
        newRecord(record, "serverSelection");
        record.add_child("serverSelection", m_selectionTree);
        printRecord(record);
    }
}

void JSONOutputter::onCpuMetrics(const Performance::CpuUsage& usage)
{
    if (m_mode != JsonOutputMode::Lines) {
        return;
    }
    ScopedLock guard(m_consoleLock);
    Tree record;
    // The timestamp comes from the usage sample, not from m_clock.
    CLI::putJsonText(record, "timestamp", usage.timestamp);
    Tree cpu = Performance::Query::toPtree(usage);
    // Any "timestamp" child of the converted tree is dropped, since the record already carries the
    // timestamp at top level.
    cpu.erase("timestamp");
    if (usage.cores.empty()) {
        // Without cores, the marker replaces any "cores" node so it prints as [].
        cpu.put("cores", std::string(kEmptyArray));
    }
    record.add_child("cpuUsage", cpu);
    // "type" is put last, after cpuUsage, not first as newRecord would place it.
    record.put("type", "cpuUsage");
    printRecord(record);
}

}  // namespace Tavro::Linkgauge
