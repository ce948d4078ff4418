/*
 * Finds, addresses and reads the client's configuration. configurationLocation picks the user's
 * URL or the built-in one, and buildConfigurationUrl adds the host's identity and server choice as
 * query parameters. retrieveConfiguration fetches the text, fills the application record, then
 * hands the same text to the engine context. If the engine refuses it, the earlier servers are
 * restored and the fallback file is read through one recursive call.
 */
#include "cli/service/ConfigurationRequest.h"

#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "cli/options/Options.h"
#include "cli/service/ConfigurationFetcher.h"
#include "cli/service/HostFacts.h"
#include "config/Server.h"
#include "config/SuiteContext.h"
#include "platform/log/Logger.h"
#include "platform/text/JsonHelpers.h"
#include "platform/text/UrlBuilder.h"

namespace Tavro::Linkgauge {

namespace {

// Compared with the program name to decide whether the share URL is enabled.
constexpr const char* kFlavourLinkgauge = "linkgauge";

}  // namespace

std::string defaultConfigurationUrl(const std::string& configHost)
{
    return "https://" + configHost + "/api/cli/config";
}

std::string configurationLocation(const Options& options, const std::string& defaultLocation)
{
    return options.configUrl().empty() ? defaultLocation : options.configUrl();
}

HostDescription HostDescription::collect(const std::string& webHost)
{
    return HostDescription{CLI::hostName(), CLI::unameText(), CLI::deviceId(webHost)};
}

std::string buildConfigurationUrl(const std::string& location, const Server& criteria,
                                  const std::map<std::string, std::string>& overrides,
                                  const HostDescription& host)
{
    // A location with no "http" anywhere, such as the fallback file name, gets no query and is
    // returned as is.
    if (location.find("http") == std::string::npos) {
        return location;
    }
    UrlBuilder builder(location);
    builder.params["uname"] = host.uname;
    const auto [hid, sid] = CLI::deriveHostIds(host.hostName);
    builder.params["hid"] = urlEncode(hid);
    builder.params["sid"] = sid;
    builder.params["deviceId"] = host.deviceId;
    // An id wins over a host: id 5 with a host set sends only serverid=5; id 0 with an empty host
    // sends neither key.
    if (criteria.id > 0) {
        builder.params["serverid"] = std::to_string(criteria.id);
    } else if (!criteria.host.empty()) {
        builder.params["serverhost"] = criteria.host;
    }
    // Written last, so an override replaces a computed key of the same name.
    for (const auto& [key, value] : overrides) {
        builder.params[key] = value;
    }
    return builder.build();
}

bool retrieveConfiguration(ConfigurationFetcher& fetcher, std::string& location, SuiteContext& context,
                           ConfigurationRecord& configuration, const std::string& programName)
{
    // Kept so the servers a refused document added can be undone before the fallback is read.
    const std::vector<Server> serversBefore = context.servers();
    std::string text = fetcher.fetch(location);
    try {
        const boost::property_tree::ptree document = readJsonText(text);
        configuration = readConfigurationKeys(document);
        const std::string message = document.get<std::string>("message.text", "");
        const std::string priority = document.get<std::string>("message.priority", "");
        if (priority == "warning") {
            TAVRO_LOG(LogLevel::Warning, "%s", message.c_str());
        } else if (priority == "fatal") {
            TAVRO_LOG(LogLevel::Error, "%s", message.c_str());
            return false;
        }
    } catch (const boost::property_tree::ptree_error&) {
        TAVRO_LOG(LogLevel::Error,
                  "ConfigurationError - Could not retrieve or read configuration (Configuration)");
        // The engine then gets empty text instead of the unreadable document, and its load decides
        // whether the fallback runs.
        text.clear();
    }

    const bool loaded = context.loadEngineConfig(text);
    // Ends the recursion: on the second call location is the fallback file, so a failure returns
    // false instead of looping.
    if (loaded || location == kFallbackConfigurationFile) {
        configuration.shareUrlEnabled = programName == kFlavourLinkgauge;
        return loaded;
    }
    TAVRO_LOG(LogLevel::Info, "Retrieving configuration from file: settings.json");
    // The file starts clean: nothing of the refused document stays.
    context.setServers(serversBefore);
    location = kFallbackConfigurationFile;
    return retrieveConfiguration(fetcher, location, context, configuration, programName);
}

}  // namespace Tavro::Linkgauge
