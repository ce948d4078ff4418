/*
 * Builds the upload's JSON for one run as a Boost property tree, then writes it out compact.
 * Figures come from the TestResult the document points at; device and application texts come from
 * its own fields and the host identity helpers. Dotted keys such as "download.client" create
 * nested objects. Text values go through CLI::putJsonText, while counts and speeds are put
 * directly. Stage figures are built by two local helpers. Sub-objects with their own toJson
 * (configuration, start, end, server selection) are attached whole, and the suite statistics are
 * merged into the top level last. The written text passes through CLI::fixJsonText before it is
 * returned.
 */
#include "result/ResultDocument.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "platform/host/Identity.h"
#include "platform/text/JsonHelpers.h"
#include "result/TestResult.h"
#include "stats/SuiteStats.h"

namespace Tavro::Result {

using boost::property_tree::ptree;

namespace {

// One throughput stage as a JSON object: speed in kilobits per second, for example 1,250,000 bytes
// per second gives 10000, plus bytes, duration in microseconds and the two timestamps.
ptree throughputObject(const StageResult& s)
{
    ptree t;
    t.put("speed", toKbps(s.speed));
    t.put("bytes", s.bytes);
    t.put("duration", s.elapsedMicros);
    CLI::putJsonText(t, "startTimestamp", s.startTime);
    CLI::putJsonText(t, "endTimestamp", s.endTime);
    // The connection count is a uint8_t, which is an unsigned char; put directly it would be
    // streamed as a character, so it is widened to a number first.
    t.put("scaling.finalConns", static_cast<unsigned>(s.connections));
    // The "samples" member is left out when there are none, rather than written as an empty value.
    if (!s.samples.empty()) {
        ptree samples;
        for (const ThroughputSample& sample : s.samples) {
            ptree bytes;
            bytes.put_value(sample.bytes);
            ptree elapsed;
            elapsed.put_value(sample.elapsedMicros);
            // Children with empty keys are written by Boost's JSON writer as arrays, so each
            // sample becomes a [bytes, elapsedMicros] pair inside an outer array.
            ptree pair;
            pair.push_back(std::make_pair(std::string(), bytes));
            pair.push_back(std::make_pair(std::string(), elapsed));
            samples.push_back(std::make_pair(std::string(), pair));
        }
        t.put_child("samples", samples);
    }
    return t;
}

// The latency stage's measured latency goes under "min", next to jitter, duration and the two
// timestamps; no speed or byte figures are written.
ptree latencyObject(const StageResult& l)
{
    ptree t;
    t.put("jitter", l.jitter);
    t.put("min", l.latency);
    t.put("duration", l.elapsedMicros);
    CLI::putJsonText(t, "startTimestamp", l.startTime);
    CLI::putJsonText(t, "endTimestamp", l.endTime);
    return t;
}

}  // namespace

ResultDocument::ResultDocument(const TestResult* result) : m_result(result) {}

std::string ResultDocument::toJson() const
{
    ptree t;
    CLI::putJsonText(t, "guid", guid);
    CLI::putJsonText(t, "hash", hash);
    // With no result, only guid, hash and the device and application texts are written.
    if (m_result != nullptr) {
        const TestResult& r = *m_result;
        t.put_child("download.client", throughputObject(r.download));
        t.put_child("upload.client", throughputObject(r.clientUpload));
        // The server's upload figure is included only when it moved bytes over some time at a
        // speed above 0, by the same rule that picks the upload reading.
        if (isMeasuredUpload(r.serverUpload)) {
            t.put_child("upload.server", throughputObject(r.serverUpload));
        }
        t.put_child("latency", latencyObject(r.latency));
        // The packet-loss fields are written as stored, so a run without a loss figure sends -1 in
        // each of them.
        t.put("packetLoss.maxIdReceived", r.packetLoss.maxId);
        t.put("packetLoss.duplicatePackets", r.packetLoss.duplicates);
        t.put("packetLoss.sent", r.packetLoss.sent);
        t.put("packetLoss.received", r.packetLoss.received);
        t.put("packetLoss.lost", r.packetLoss.lossPercent);
    }
    CLI::putJsonText(t, "device.platform", CLI::clientKind());
    CLI::putJsonText(t, "device.id", deviceId);
    CLI::putJsonText(t, "device.arch", deviceArch);
    CLI::putJsonText(t, "device.os", deviceOs);
    CLI::putJsonText(t, "device.version", deviceVersion);
    CLI::putJsonText(t, "device.release", deviceRelease);
    CLI::putJsonText(t, "device.hid", deviceHid);
    CLI::putJsonText(t, "device.sid", deviceSid);
    CLI::putJsonText(t, "app.identifier", CLI::clientKind());
    CLI::putJsonText(t, "app.version", CLI::clientVersion());
    CLI::putJsonText(t, "app.build", CLI::engineBuildText());
    CLI::putJsonText(t, "app.platform", appPlatform);
    // The second block for the result comes after the device and app texts, so its members follow
    // them in the tree's order.
    if (m_result != nullptr) {
        const TestResult& r = *m_result;
        t.put_child("config", r.configLoad.toJson());
        t.put_child("start", r.start.toJson());
        t.put_child("end", r.end.toJson());
        t.put_child("serverSelection", r.selection.toJson());
        if (r.supplementalData) {
            t.put_child("supplementalData", *r.supplementalData);
        }
        if (r.suiteStats) {
            // The suite statistics are merged into the top level, not nested under a key of their
            // own.
            mergeJson(t, r.suiteStats->toJson());
        }
    }
    std::ostringstream out;
    // Passing false to write_json turns off pretty printing, which gives the compact form.
    boost::property_tree::write_json(out, t, false);
    return CLI::fixJsonText(out.str());
}

}  // namespace Tavro::Result
