/*
 * Turns a suite configuration into nested nlohmann JSON. dumpSuite groups the engine, dynamic,
 * server-selection and loaded-latency settings, calls dumpStage for the packet-loss stage and for
 * each listed stage, and calls dumpServer for each server. Through dumpStage, dumpStrategies
 * handles each stage's connection strategies. Enumerations are stored as their integer values, so
 * a snapshot holds numbers, not names. nlohmann's default object type keeps keys sorted, so the
 * order in which fields are written here does not affect a comparison. A field added to one of
 * these settings stays invisible to a snapshot until a line for it is added here.
 */
#pragma once

// Every field of an engine configuration as a JSON value, so that whole configurations can be
// compared against a written-out snapshot.

#include "config/Suite.h"

#include <nlohmann/json.hpp>

namespace Tavro::Config::Testing {

inline nlohmann::json dumpStrategies(const ConnectionStrategies& strategies)
{
    // Started as an object so that a stage without strategies dumps as {} rather than null, which
    // is what a default-constructed value would give.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [scope, strategy] : strategies) {
        // Null until the first key is assigned, which turns it into an object.
        nlohmann::json entry;
        // The kind is written for every strategy. The casts below add fields only for the two
        // concrete types they recognise, and each cast is tested on its own.
        entry["kind"] = static_cast<int>(strategy->kind);
        if (auto lookup = std::dynamic_pointer_cast<LookupConnectionStrategy>(strategy)) {
            entry["scope"] = connectionScopeName(lookup->scope);
        }
        if (auto roundRobin = std::dynamic_pointer_cast<RoundRobinConnectionStrategy>(strategy)) {
            entry["numServers"] = roundRobin->numServers;
            entry["skip"] = roundRobin->skip;
        }
        // Keyed by the scope's name rather than its number.
        json[connectionScopeName(scope)] = entry;
    }
    return json;
}

inline nlohmann::json dumpStage(const Stage& stage)
{
    // A braced list of string-keyed pairs becomes a JSON object; the keys match the member names,
    // so a mismatch points straight at the field.
    return {
        {"type", static_cast<int>(stage.type)},
        {"testDurationSeconds", stage.testDurationSeconds},
        {"minTestDurationSeconds", stage.minTestDurationSeconds},
        {"maxBytesPerConnection", stage.maxBytesPerConnection},
        {"packetSizeBytes", stage.packetSizeBytes},
        {"threadCount", stage.threadCount},
        {"networkTimeout", stage.networkTimeout},
        {"pingCount", stage.pingCount},
        {"method", static_cast<int>(stage.method)},
        {"isSuperSpeedEnabled", stage.isSuperSpeedEnabled},
        {"progressSmoothing", stage.progressSmoothing},
        {"packetLossDelayMicroseconds", stage.packetLossDelayMicroseconds},
        {"isPerThreadSamplingEnabled", stage.isPerThreadSamplingEnabled},
        {"perThreadSampleInterval", stage.perThreadSampleInterval},
        {"sendBufferSizeBytes", stage.sendBufferSizeBytes},
        {"recvBufferSizeBytes", stage.recvBufferSizeBytes},
        {"host", stage.host},
        {"config", stage.config},
        {"blockSize", stage.blockSize},
        {"transferFlags", stage.transferFlags},
        {"isServerUploadEnabled", stage.isServerUploadEnabled},
        {"isClientPrimaryMeasureMethod", stage.isClientPrimaryMeasureMethod},
        {"enableKmod", stage.enableKmod},
        {"connectionStrategies", dumpStrategies(stage.connectionStrategies)},
        {"packetLossSendCutoffPercentage", stage.packetLossSendCutoffPercentage},
        {"isCpuMetricsEnabled", stage.isCpuMetricsEnabled},
    };
}

inline nlohmann::json dumpServer(const Server& server)
{
    // Covers both the connection settings and the descriptive fields of the server, so two servers
    // that differ only in name or position also compare unequal.
    return {
        {"ipv6Disabled", server.ipv6Disabled},
        {"connectTimeoutSeconds", server.connectTimeoutSeconds},
        {"maxConnectAttempts", server.maxConnectAttempts},
        {"port", server.port},
        {"verifyByConnecting", server.verifyByConnecting},
        {"id", server.id},
        {"url", server.url},
        {"host", server.host},
        {"name", server.name},
        {"sponsor", server.sponsor},
        {"country", server.country},
        {"rank", server.rank},
        {"lat", server.lat},
        {"lon", server.lon},
        {"isSponsored", server.isSponsored},
        {"sponsorAdjustment", server.sponsorAdjustment},
    };
}

// The test id is left out: it is new for every configuration.
inline nlohmann::json dumpSuite(const Suite& suite)
{
    const EngineSettings& engine = suite.engine();
    const DynamicSettings& dynamic = suite.dynamic();
    const ServerSelectionSettings& selection = suite.serverSelection();
    const LoadedLatencySettings& loaded = suite.loadedLatency();
    // Shared by upload and download, so both carry the same three keys.
    auto scaling = [](const ScalingSettings& settings) {
        return nlohmann::json{{"isScalingEnabled", settings.isScalingEnabled},
                              {"scalingFactor", settings.scalingFactor},
                              {"maxConnections", settings.maxConnections}};
    };
    // An explicit empty array keeps a suite without stages as [] instead of null; the same holds
    // for servers below.
    nlohmann::json stages = nlohmann::json::array();
    // Stages keep their configured order, because arrays, unlike objects, are compared element by
    // element.
    for (const Stage& stage : suite.stages()) {
        stages.push_back(dumpStage(stage));
    }
    nlohmann::json servers = nlohmann::json::array();
    for (const Server& server : suite.servers()) {
        servers.push_back(dumpServer(server));
    }
    // The packet-loss stage goes through dumpStage like the listed stages, so it has their shape;
    // the bind spec keeps both its kind and its text.
    return {
        {"engine",
         {{"isUploadFirst", engine.isUploadFirst},
          {"isSuperSpeedEnabled", engine.isSuperSpeedEnabled},
          {"isIPv6Enabled", engine.isIPv6Enabled},
          {"isSimpleProgressEnabled", engine.isSimpleProgressEnabled},
          {"testDurationSeconds", engine.testDurationSeconds},
          {"minTestDurationSeconds", engine.minTestDurationSeconds},
          {"threadCount", engine.threadCount},
          {"tcpDownloadBufferBytes", engine.tcpDownloadBufferBytes},
          {"tcpUploadBufferBytes", engine.tcpUploadBufferBytes},
          {"pingCount", engine.pingCount},
          {"packetSizeBytes", engine.packetSizeBytes},
          {"downloadMaxBytesPerConnection", engine.downloadMaxBytesPerConnection},
          {"uploadMaxBytesPerConnection", engine.uploadMaxBytesPerConnection},
          {"enableTcpInfo", engine.enableTcpInfo}}},
        {"dynamic",
         {{"stableStop",
           {{"fastEmaPeriod", dynamic.stableStop.fastEmaPeriod},
            {"slowEmaPeriod", dynamic.stableStop.slowEmaPeriod},
            {"stopCount", dynamic.stableStop.stopCount},
            {"stopDelta", dynamic.stableStop.stopDelta},
            {"isEnabled", dynamic.stableStop.isEnabled},
            {"isReportEnabled", dynamic.stableStop.isReportEnabled},
            {"isLoggingEnabled", dynamic.stableStop.isLoggingEnabled},
            {"isAverageUsedForStop", dynamic.stableStop.isAverageUsedForStop}}},
          {"upload", scaling(dynamic.upload)},
          {"download", scaling(dynamic.download)}}},
        {"serverSelection",
         {{"serverCount", selection.serverCount},
          {"pingCount", selection.pingCount},
          {"maxConcurrency", selection.maxConcurrency},
          {"latencyMethod", static_cast<int>(selection.latencyMethod)}}},
        {"packetLoss", dumpStage(suite.packetLoss())},
        {"stages", stages},
        {"bindSpec", {{"kind", static_cast<int>(suite.bindSpec().kind)}, {"text", suite.bindSpec().text}}},
        {"servers", servers},
        {"commandRotation", suite.isCommandRotationEnabled()},
        {"updatesPerSecond", suite.updatesPerSecond()},
        {"loadedLatency",
         {{"enableTcp", loaded.enableTcp},
          {"enableUdp", loaded.enableUdp},
          {"minDelayMicros", loaded.minDelayMicros},
          {"maxDelayMicros", loaded.maxDelayMicros},
          {"minBurstCount", loaded.minBurstCount},
          {"maxBurstCount", loaded.maxBurstCount},
          {"reportSamples", loaded.reportSamples}}},
    };
}

}  // namespace Tavro::Config::Testing
