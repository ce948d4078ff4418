#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/output/BaseEventListener.h"
#include "config/PingDetails.h"
#include "config/Server.h"
#include "stats/Reading.h"

namespace Tavro {
class ILock;
class ISystemClock;
}  // namespace Tavro

namespace Tavro::Linkgauge {

// The base of the outputters that print the result only at the end (CSV/TSV and JSON): it keeps
// what the run reported — the selected server and ISP, the connection facts, the final reading of
// each stage and the last server list a transfer reported.
//
// Threads: progress and stage results arrive on engine threads, the rest on the main thread, log
// lines on any thread. Every operation that touches the kept state or writes takes the console
// lock (the CLI logger's, else one of its own), so records never interleave and the state never
// races.
class PersistingOutputter : public BaseEventListener {
public:
    // The options outlive the outputter.
    explicit PersistingOutputter(const Options* options);
    ~PersistingOutputter() override;

    // Keeps the server list of a reading that carries one.
    void onProgress(const Reading& reading) override;
    // Keeps the final reading of latency, download and upload; forgets the last server list.
    void onStageCompleted(const Reading& reading) override;
    void onServerSelected(const Server& server, const PingDetails* pingDetails,
                          const std::string& ispName) override;

    // "sponsor - name" of the selected server.
    virtual std::string serverDisplayName();

    // The clock behind time stamps and pacing (a real one by default).
    void setClock(std::shared_ptr<ISystemClock> clock);

protected:
    // The reading's own server list, else the last one a progress reading carried (maybe empty).
    std::vector<Server> serversFor(const Reading& reading) const;

    Server m_server;
    std::string m_isp;
    Reading m_uploadReading;
    Reading m_downloadReading;
    Reading m_latencyReading;
    PingDetails m_pingDetails;
    std::optional<std::vector<Server>> m_lastServers;

    std::shared_ptr<ILock> m_consoleLock;
    std::shared_ptr<ISystemClock> m_clock;
};

}  // namespace Tavro::Linkgauge
