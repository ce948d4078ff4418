/*
 * Builds the application's settings record from a configuration document. The constructor sets the
 * upload URL default. readConfigurationKeys starts from a default record and overrides each
 * "app.*" key that is present, so an absent key keeps its default.
 */
#include "cli/service/ConfigurationRecord.h"

#include "BuildSettings.h"
#include "config/ReadOptional.h"
#include "platform/crypto/Uuid.h"

namespace Tavro::Linkgauge {

// A record made without any document already points at the result host's upload page.
ConfigurationRecord::ConfigurationRecord() : saveTestResultUrl(defaultSaveTestResultUrl()) {}

std::string defaultSaveTestResultUrl()
{
    // Over HTTPS: the result carries the host's ids and addresses.
    return std::string("https://") + BuildSettings::kResultHost + "/api/embed/api.php";
}

ConfigurationRecord readConfigurationKeys(const boost::property_tree::ptree& document)
{
    using Config::readOptional;
    const Config::OptionalNode root(document);
    ConfigurationRecord record;
    record.traceLevel = readOptional<std::int32_t>("app.traceLevel", root, record.traceLevel);
    record.customerName = readOptional<std::string>("app.customerName", root, record.customerName);
    record.ispName = readOptional<std::string>("app.ispName", root, record.ispName);
    record.saveTestResultUrl =
        readOptional<std::string>("app.saveTestResultUrl", root, record.saveTestResultUrl);
    record.resultFormat = readOptional<std::string>("app.resultFormat", root, record.resultFormat);
    // Not read from the document: each call makes a new id, so reading the same document twice
    // gives two run ids.
    record.resultGuid = makeUuid();
    record.gdprAcceptTimeoutDays =
        readOptional<std::int32_t>("app.gdpr.acceptTimeout", root, record.gdprAcceptTimeoutDays);
    record.gdprMessage = readOptional<std::string>("app.gdpr.message", root, record.gdprMessage);
    return record;
}

}  // namespace Tavro::Linkgauge
