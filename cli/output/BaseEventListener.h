#pragma once

#include <string>
#include <vector>

#include "cli/output/IEventListener.h"

namespace Tavro::Linkgauge {

class Options;

// What every outputter shares: the run's result id and share URL, and the server list that
// "--servers" prints. The options are the process's and outlive every outputter.
class BaseEventListener : public IEventListener {
public:
    explicit BaseEventListener(const Options* options);
    ~BaseEventListener() override;

    // Keeps the run id in lower case.
    void setResultId(const std::string& id) override;
    // "Closest servers:", a blank line, the column heading, a rule and one line per server, on
    // standard output.
    void onServerList(const std::vector<Server>& servers) override;
    // Keeps the service's id as it came, and the share URL.
    void onResultSaved(const std::string& resultId, const std::string& shareUrl) override;

    bool resultSaved() const { return m_resultSaved; }
    const std::string& resultId() const { return m_resultId; }
    const std::string& shareUrl() const { return m_shareUrl; }

    // The server list as onServerList prints it.
    static std::string serverListText(const std::vector<Server>& servers);

protected:
    const Options* m_options;
    bool m_resultSaved = false;
    std::string m_resultId;
    std::string m_shareUrl;
};

}  // namespace Tavro::Linkgauge
