/*
 * Keeps the state every outputter shares and builds the server list text. The run id is stored in
 * lower case when set directly, but a saved result keeps its id as given along with its share URL.
 * serverListText writes a heading row, a rule of '=' and one row per server. The sponsor, name and
 * country each pass through replaceControlCharacters first, and onServerList writes that same text
 * to standard output.
 */
#include "cli/output/BaseEventListener.h"

#include <cctype>

#include "cli/output/ConsoleOutput.h"
#include "cli/output/ControlCharacters.h"
#include "config/Server.h"
#include "platform/log/LogFormat.h"

namespace Tavro::Linkgauge {

namespace {

// Length of the '=' rule under the heading row.
constexpr std::size_t kRuleWidth = 78;

// Widths are minimums: the id is right-aligned in 6, name padded to 30, location to 20; longer
// texts push later columns right rather than being cut.
std::string serverRow(const std::string& id, const std::string& name, const std::string& location,
                      const std::string& country)
{
    return formatText("%6s  %-30s %-20s %s\n", id.c_str(), name.c_str(), location.c_str(), country.c_str());
}

}  // namespace

BaseEventListener::BaseEventListener(const Options* options) : m_options(options) {}

BaseEventListener::~BaseEventListener() = default;

void BaseEventListener::setResultId(const std::string& id)
{
    m_resultId = id;
    for (char& c : m_resultId) {
        // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
        // values, which it does not accept.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

void BaseEventListener::onResultSaved(const std::string& resultId, const std::string& shareUrl)
{
    m_resultSaved = true;
    // Unlike setResultId, no lower-casing is applied to this id.
    m_resultId = resultId;
    m_shareUrl = shareUrl;
}

std::string BaseEventListener::serverListText(const std::vector<Server>& servers)
{
    // The "Name" column shows the sponsor and "Location" the server's own name.
    std::string text = "Closest servers:\n\n";
    text += serverRow("ID", "Name", "Location", "Country");
    text += std::string(kRuleWidth, '=') + "\n";
    for (const Server& server : servers) {
        text += serverRow(std::to_string(server.id), CLI::replaceControlCharacters(server.sponsor),
                          CLI::replaceControlCharacters(server.name),
                          CLI::replaceControlCharacters(server.country));
    }
    return text;
}

void BaseEventListener::onServerList(const std::vector<Server>& servers)
{
    CLI::writeOutput(serverListText(servers));
}

}  // namespace Tavro::Linkgauge
