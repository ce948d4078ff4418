#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Tavro::Linkgauge {

// The application's own settings of the configuration document ("app.*"). Copied by value.
struct ConfigurationRecord {
    int traceLevel = 2;                 // "app.traceLevel"; kept, nothing acts on it
    std::string customerName;           // "app.customerName"
    std::string ispName;                // "app.ispName"
    std::string saveTestResultUrl;      // "app.saveTestResultUrl"; the web host's upload page by default
    std::string resultFormat = "form";  // "app.resultFormat": "json", or anything else for the form
    std::string resultGuid;             // the run id: a new upper-case UUID each time a document is read
    int gdprAcceptTimeoutDays = 0;      // "app.gdpr.acceptTimeout"
    std::string gdprMessage;            // "app.gdpr.message"
    bool shareUrlEnabled = false;       // set once the configuration was retrieved

    ConfigurationRecord();
};

// The upload target when the document names none: the result host's "/api/embed/api.php" over
// HTTPS.
std::string defaultSaveTestResultUrl();

// Reads the "app.*" keys; a missing key or a value of the wrong type gives the default. Never
// fails on missing keys.
ConfigurationRecord readConfigurationKeys(const boost::property_tree::ptree& document);

}  // namespace Tavro::Linkgauge
