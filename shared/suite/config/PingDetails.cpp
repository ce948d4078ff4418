/*
 * Serialises one candidate's latency result to a property tree and ranks candidates. Optional
 * fields are written only when set: latency and jitter for a positive latency, addresses and
 * interface for non-empty texts, the version for a non-zero major, and the error only on failure.
 * Text fields go through CLI::putJsonText so that the fix-up in ServerSelectionResult::toJsonText
 * keeps them as strings. All four comparison operators are derived from operator<.
 */
#include "config/PingDetails.h"

#include "platform/text/JsonHelpers.h"
#include "platform/text/NumberText.h"

namespace Tavro {

namespace {

// "%.3f", but always a JSON number: no "inf"/"nan", no cut-off digits.
std::string millisText(double value)
{
    return fixed3(value);
}

}  // namespace

boost::property_tree::ptree PingDetails::toJson() const
{
    boost::property_tree::ptree tree;
    tree.put("server", server.id);
    // A latency of 0 or less counts as no measurement, so jitter is left out with it even when
    // set.
    if (latency > 0) {
        tree.put("latency", millisText(latency));
        tree.put("jitter", millisText(jitter));
    }
    if (!remoteIp.empty()) {
        CLI::putJsonText(tree, "remoteIp", remoteIp);
    }
    if (!interfaceInfo.internalIp.empty()) {
        CLI::putJsonText(tree, "internalIp", interfaceInfo.internalIp);
    }
    if (!interfaceInfo.externalIp.empty()) {
        CLI::putJsonText(tree, "externalIp", interfaceInfo.externalIp);
    }
    if (!interfaceInfo.name.empty()) {
        CLI::putJsonText(tree, "interface", interfaceInfo.name);
        // isVpn is only written beside an interface name.
        tree.put("isVpn", interfaceInfo.isVpn() ? "true" : "false");
    }
    tree.put("success", success ? "true" : "false");
    if (major != 0) {
        boost::property_tree::ptree version;
        version.put("major", major);
        version.put("minor", minor);
        version.put("patch", patch);
        CLI::putJsonText(version, "build", build);
        tree.add_child("serverVersion", version);
    }
    if (!pings.empty()) {
        boost::property_tree::ptree samples;
        for (const double ping : pings) {
            boost::property_tree::ptree sample;
            sample.put_value(millisText(ping));
            // Children with empty keys are written as a JSON array.
            samples.push_back({"", sample});
        }
        tree.add_child("pings", samples);
    }
    if (!success) {
        tree.put("error.errorCode", error.subCode);
        CLI::putJsonText(tree, "error.message", error.message);
    }
    return tree;
}

bool PingDetails::operator<(const PingDetails& other) const
{
    if (success != other.success) {
        // A successful candidate ranks before a failed one whatever its latency. Otherwise the
        // lower latency comes first, so an ascending sort puts the best candidate at the front.
        return success;
    }
    return latency < other.latency;
}

bool PingDetails::operator>(const PingDetails& other) const
{
    return other < *this;
}

bool PingDetails::operator<=(const PingDetails& other) const
{
    return !(other < *this);
}

bool PingDetails::operator>=(const PingDetails& other) const
{
    return !(*this < other);
}

}  // namespace Tavro
