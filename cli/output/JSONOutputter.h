#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "cli/output/OutputterFactory.h"
#include "cli/output/PersistingOutputter.h"

namespace Tavro::Linkgauge {

struct ConfigurationRecord;

// The formats "json" (Document, or Lines with "--progress"), "jsonl" (Lines) and "json-pretty"
// (Pretty). Document and Pretty print the result record at the end (Pretty indented); Lines also
// prints a record per notable event as the run goes: test start, latency and transfer progress,
// finished transfers, server selection and CPU usage. Errors, server lists and log lines become
// records in every mode; log records go to their level's stream.
//
// Every record is valid JSON: texts from servers, the configuration and log lines stay strings
// (also when they read like numbers), numbers are numbers, and a figure that is not finite is left
// out. Speeds are bytes per second and amounts bytes, whatever unit and precision the options name.
class JSONOutputter : public PersistingOutputter {
public:
    static constexpr std::int64_t kEmitIntervalMicros = 100'000;

    // The settings record and options outlive the outputter.
    JSONOutputter(const ConfigurationRecord* config, const Options* options, JsonOutputMode mode);
    ~JSONOutputter() override;

    void log(int level, const std::string& file, const std::string& function, int line,
             const std::string& message) override;
    void onError(const std::string& message) override;
    void onTestStart(const std::string& remoteIp, const InterfaceInfo& interfaceInfo) override;
    void onProgress(const Reading& reading) override;
    void onStageCompleted(const Reading& reading) override;
    void onTestCompleted(const Result::TestResult& result) override;
    void onServerList(const std::vector<Server>& servers) override;
    void onSelectionHostEnd(const Server& server, std::int64_t latencyMicros) override;
    void onSelectionHostFail(const Server& server, const Error& error) override;
    void onSelectionEnd(const Server& server, std::int64_t latencyMicros) override;
    void onCpuMetrics(const Performance::CpuUsage& usage) override;

    JsonOutputMode mode() const { return m_mode; }

private:
    using Tree = boost::property_tree::ptree;

    // Writes the record, indented in mode Pretty, followed by a line feed.
    void printRecord(const Tree& record, std::FILE* stream = stdout);
    // "type" (unless empty) and "timestamp".
    void newRecord(Tree& record, const std::string& type);
    void serverJson(Tree& tree, const Server& server, bool idOnly) const;
    // With the given connection facts, else the ones kept from test start and selection.
    void interfaceJson(Tree& tree, const PingDetails* pingDetails) const;
    Tree pingJson(const Reading& reading, bool final) const;
    Tree transferJson(const Reading& reading, bool final) const;
    void printTransferProgress(const std::string& kind, const Reading& reading);

    JsonOutputMode m_mode;
    std::int64_t m_lastEmitMicros = 0;
    std::int64_t m_emitIntervalMicros = kEmitIntervalMicros;
    Tree m_selectionTree;
    const ConfigurationRecord* m_config;
    Reading m_prevReading;
    // Bytes of the last transfer progress record, across stages: a reading that adds nothing is
    // not printed again.
    std::int64_t m_lastProgressBytes = 0;
};

}  // namespace Tavro::Linkgauge
