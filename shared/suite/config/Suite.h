#pragma once

#include "config/DynamicSettings.h"
#include "config/EngineSettings.h"
#include "config/LoadedLatencySettings.h"
#include "config/Server.h"
#include "config/ServerSelectionSettings.h"
#include "config/Stage.h"
#include "config/StageType.h"
#include "platform/net/BindSpec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro::Config {

// The whole engine configuration of one run. The engine context keeps the master copy; each
// suite works on a copy of its own.
class Suite {
public:
    // Every block at its defaults, no stages, no servers, empty test id.
    Suite();
    // As the default, with exactly this one server.
    explicit Suite(const Server& server);
    // From the blocks read from the document: a new test id, one placeholder server, and the
    // stages latency, download, upload (upload before download when the engine says so).
    Suite(const EngineSettings& engine, const DynamicSettings& dynamic,
          const ServerSelectionSettings& serverSelection, const Latency& latency,
          const PacketLoss& packetLoss, const Stage& upload, const Stage& download);
    Suite(const Suite&) = default;
    Suite& operator=(const Suite&) = default;
    virtual ~Suite() = default;

    virtual EngineSettings& engine();
    virtual void setEngine(const EngineSettings& engine);
    // The first server; the list must not be empty.
    virtual const Server& server() const;
    virtual const std::vector<Server>& servers() const;
    // The list becomes exactly this server.
    virtual void setServer(const Server& server);
    virtual void setServers(const std::vector<Server>& servers);
    virtual ServerSelectionSettings& serverSelection();
    virtual void setServerSelection(const ServerSelectionSettings& settings);
    virtual void addStage(const Stage& stage);
    virtual const std::vector<Stage>& stages() const;
    virtual void setStages(const std::vector<Stage>& stages);
    virtual void setPacketLoss(const PacketLoss& packetLoss);
    virtual PacketLoss& packetLoss();
    virtual void setDynamic(const DynamicSettings& dynamic);
    virtual DynamicSettings& dynamic();

    const EngineSettings& engine() const { return m_engine; }
    const ServerSelectionSettings& serverSelection() const { return m_serverSelection; }
    const PacketLoss& packetLoss() const { return m_packetLoss; }
    const DynamicSettings& dynamic() const { return m_dynamic; }

    const std::string& testId() const { return m_testId; }
    void setTestId(const std::string& testId) { m_testId = testId; }
    const BindSpec& bindSpec() const { return m_bindSpec; }
    void setBindSpec(const BindSpec& bindSpec) { m_bindSpec = bindSpec; }
    bool isCommandRotationEnabled() const { return m_commandRotation; }
    void setCommandRotationEnabled(bool enabled) { m_commandRotation = enabled; }
    uint8_t updatesPerSecond() const { return m_updatesPerSecond; }
    // 0 leaves the rate unchanged.
    void setUpdatesPerSecond(uint8_t updatesPerSecond);
    // 1,000,000 / updates per second.
    int64_t updateIntervalMicros() const;
    const LoadedLatencySettings& loadedLatency() const { return m_loadedLatency; }
    void setLoadedLatency(const LoadedLatencySettings& settings) { m_loadedLatency = settings; }
    // isClientPrimaryMeasureMethod of the first stage of that type; 1 when there is none.
    int32_t clientPrimaryMeasureMethod(StageType type) const;

private:
    EngineSettings m_engine;
    DynamicSettings m_dynamic;
    ServerSelectionSettings m_serverSelection;
    PacketLoss m_packetLoss;
    std::vector<Stage> m_stages;
    BindSpec m_bindSpec;
    std::vector<Server> m_servers;
    std::string m_testId;
    bool m_commandRotation = false;
    uint8_t m_updatesPerSecond = 60;
    LoadedLatencySettings m_loadedLatency;
};

}  // namespace Tavro::Config
