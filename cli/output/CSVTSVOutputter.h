#pragma once

#include <string>
#include <vector>

#include "cli/output/PersistingOutputter.h"

namespace Tavro::Linkgauge {

struct ConfigurationRecord;

// The formats "csv" and "tsv": nothing while the test runs, then one data row (after a header row
// with "--output-header") on standard output; "--servers" prints the server list as a table. Log
// lines keep the CLI logger's console form on their level's stream.
//
// CSV quotes every field and doubles the quotes inside it, so any text (a server name with a
// comma, a quote or a line break) stays in its column. TSV has no quoting: tabs and line breaks
// inside a field become blanks. Speeds are bytes per second and amounts bytes, whatever unit and
// precision the options name.
class CSVTSVOutputter : public PersistingOutputter {
public:
    // The settings record and options outlive the outputter.
    CSVTSVOutputter(const ConfigurationRecord* config, const Options* options, bool tsv);
    ~CSVTSVOutputter() override;

    void log(int level, const std::string& file, const std::string& function, int line,
             const std::string& message) override;
    void onError(const std::string& message) override;
    void onServerList(const std::vector<Server>& servers) override;
    void onTestCompleted(const Result::TestResult& result) override;

    // One row of the format, ending in a line feed.
    std::string row(const std::vector<std::string>& fields) const;

private:
    const ConfigurationRecord* m_config;
    bool m_tsv;
};

}  // namespace Tavro::Linkgauge
