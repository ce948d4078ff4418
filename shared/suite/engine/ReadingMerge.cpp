/*
 * Builds the reported upload reading by copying whichever side leads and attaching the other as
 * its snapshot; a server-led copy then takes back the client-only fields one by one.
 */
#include "engine/ReadingMerge.h"

#include "result/StageResult.h"

namespace Tavro {

Reading mergeReadings(const Reading& client, const std::optional<Reading>& server, bool serverPrimary)
{
    if (!server || server->m_progress <= 0 || !Result::isMeasuredUpload(*server)) {
        return client;
    }
    if (!serverPrimary) {
        Reading merged = client;
        merged.setSnapshot(*server);
        return merged;
    }
    // The server's count is the figure; the client's travels with it.
    Reading merged = *server;
    // A client-only field not copied below keeps the server's value.
    merged.setSnapshot(client);
    merged.m_stageType = client.m_stageType;
    merged.m_packetsSent = client.m_packetsSent;
    merged.m_packetsReceived = client.m_packetsReceived;
    merged.m_packetsDuplicated = client.m_packetsDuplicated;
    merged.m_packetMaxId = client.m_packetMaxId;
    merged.m_latency = client.m_latency;
    merged.m_servers = client.m_servers;
    return merged;
}

}  // namespace Tavro
