/*
 * Holds the configuration of one run: the settings blocks, the stages in run order, the servers,
 * the test id and the update rate. Each block has a getter and a setter, and each setter replaces
 * the stored value whole. The document constructor puts latency first, then download and upload in
 * the order the engine settings choose. clientPrimaryMeasureMethod searches the stages in that
 * same order.
 */
#include "config/Suite.h"

#include "platform/crypto/Uuid.h"

namespace Tavro::Config {

// The default packet-loss block, in the PacketLoss constructor's order: 500 pings, a 50000 µs
// delay, 15 seconds and a 0.5 cutoff.
Suite::Suite() : m_packetLoss(500, 50000, 15, 0.5) {}

// Delegates to the default constructor, so every other block stays at its defaults and the test id
// stays empty.
Suite::Suite(const Server& server) : Suite()
{
    m_servers.push_back(server);
}

Suite::Suite(const EngineSettings& engine, const DynamicSettings& dynamic,
             const ServerSelectionSettings& serverSelection, const Latency& latency,
             const PacketLoss& packetLoss, const Stage& upload, const Stage& download)
    : m_engine(engine), m_dynamic(dynamic), m_serverSelection(serverSelection), m_packetLoss(packetLoss)
{
    m_testId = makeUuid();
    // The document's servers stay with the engine context; a selection puts them into each copy.
    m_servers.push_back(Server());
    m_stages.push_back(latency);
    // With isUploadFirst the order is latency, upload, download; otherwise it is latency,
    // download, upload.
    if (m_engine.isUploadFirst) {
        m_stages.push_back(upload);
        m_stages.push_back(download);
    } else {
        m_stages.push_back(download);
        m_stages.push_back(upload);
    }
}

EngineSettings& Suite::engine()
{
    return m_engine;
}

void Suite::setEngine(const EngineSettings& engine)
{
    m_engine = engine;
}

const Server& Suite::server() const
{
    // at() throws std::out_of_range on an empty list instead of reading past it.
    return m_servers.at(0);
}

const std::vector<Server>& Suite::servers() const
{
    return m_servers;
}

void Suite::setServer(const Server& server)
{
    // assign drops any earlier servers, so the list holds exactly one.
    m_servers.assign(1, server);
}

void Suite::setServers(const std::vector<Server>& servers)
{
    m_servers = servers;
}

ServerSelectionSettings& Suite::serverSelection()
{
    return m_serverSelection;
}

void Suite::setServerSelection(const ServerSelectionSettings& settings)
{
    m_serverSelection = settings;
}

void Suite::addStage(const Stage& stage)
{
    m_stages.push_back(stage);
}

const std::vector<Stage>& Suite::stages() const
{
    return m_stages;
}

void Suite::setStages(const std::vector<Stage>& stages)
{
    m_stages = stages;
}

void Suite::setPacketLoss(const PacketLoss& packetLoss)
{
    m_packetLoss = packetLoss;
}

PacketLoss& Suite::packetLoss()
{
    return m_packetLoss;
}

void Suite::setDynamic(const DynamicSettings& dynamic)
{
    m_dynamic = dynamic;
}

DynamicSettings& Suite::dynamic()
{
    return m_dynamic;
}

void Suite::setUpdatesPerSecond(uint8_t updatesPerSecond)
{
    // Refusing 0 keeps m_updatesPerSecond positive, and updateIntervalMicros divides by it.
    if (updatesPerSecond != 0) {
        m_updatesPerSecond = updatesPerSecond;
    }
}

int64_t Suite::updateIntervalMicros() const
{
    // At the default 60 updates per second this is 1000000 / 60 = 16666 µs, with integer division
    // dropping the remainder.
    return 1000000 / m_updatesPerSecond;
}

int32_t Suite::clientPrimaryMeasureMethod(StageType type) const
{
    // The first stage of that type wins, so a duplicate later in the list is never consulted.
    for (const Stage& stage : m_stages) {
        if (stage.type == type) {
            return stage.isClientPrimaryMeasureMethod;
        }
    }
    return 1;
}

}  // namespace Tavro::Config
