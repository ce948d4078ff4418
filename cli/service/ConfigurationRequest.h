#pragma once

#include <map>
#include <string>

#include "BuildSettings.h"
#include "cli/service/ConfigurationRecord.h"

namespace Tavro {
class Server;
class SuiteContext;
}  // namespace Tavro

namespace Tavro::Linkgauge {

class ConfigurationFetcher;
class Options;

// The file read when the service's document cannot be used, relative to the working directory.
inline constexpr const char* kFallbackConfigurationFile = "settings.json";

// "https://<configuration host>/api/cli/config" for the given host (the built-in one by default).
std::string defaultConfigurationUrl(const std::string& configHost = BuildSettings::kConfigHost);

// The "--config-url" text when given, else the default location.
std::string configurationLocation(const Options& options,
                                  const std::string& defaultLocation = defaultConfigurationUrl());

// What the query tells the service about the host.
struct HostDescription {
    std::string hostName;
    std::string uname;
    std::string deviceId;

    // Looks everything up; the device id asks for the route to the web host.
    static HostDescription collect(const std::string& webHost = BuildSettings::kWebHost);
};

// Adds the query to a location that contains "http" (others are returned unchanged): "deviceId",
// "hid" (percent-encoded here, so it goes out encoded twice), "serverid" for a chosen id above 0 or
// else "serverhost" for a chosen host, "sid", "uname", then every override; keys in byte order.
std::string buildConfigurationUrl(const std::string& location, const Server& criteria,
                                  const std::map<std::string, std::string>& overrides,
                                  const HostDescription& host);

// Fetches and reads the document at `location` into the record (application keys, a new run id)
// and the engine context (engine configuration and servers). A message of priority "warning" is
// logged; one of priority "fatal" is logged and ends the retrieval with false, without fallback.
// When the document cannot be used, `location` becomes "settings.json" and that file is read
// once, starting from the servers the context had before. Returns whether the engine
// configuration was loaded; `shareUrlEnabled` is set when the flavour is "linkgauge".
bool retrieveConfiguration(ConfigurationFetcher& fetcher, std::string& location, SuiteContext& context,
                           ConfigurationRecord& configuration, const std::string& programName);

}  // namespace Tavro::Linkgauge
