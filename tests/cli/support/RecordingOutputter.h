/*
 * Records each callback the listener interface delivers into public members that a test can
 * inspect during or after a run. Every override that stores something takes the single mutex
 * m_mutex first, so engine threads can report while the test reads, as long as the test also locks
 * m_mutex. The four selection callbacks all go through record into one list, which keeps their
 * relative order across hosts. Scalar members hold only the latest value reported, while the
 * vectors keep every call in arrival order.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cli/output/IEventListener.h"
#include "config/InterfaceInfo.h"
#include "config/Server.h"
#include "stats/Reading.h"

namespace Linkgauge::CliTest {

// An outputter that records what the application tells it. Thread-safe: engine threads report
// while the test reads.
class RecordingOutputter : public Tavro::Linkgauge::IEventListener {
public:
    // One recorded selection callback. For "start", serverId holds the candidate count rather than
    // a server id. latencyMicros is 0 for both "start" and "hostFail".
    struct Selection {
        std::string event;  // "hostEnd", "hostFail", "start", "end"
        std::int32_t serverId = 0;
        std::int64_t latencyMicros = 0;
    };

    // The flag is fixed here and returned unchanged by wantsSmoothedProgress, so each test chooses
    // which progress form it is offered.
    explicit RecordingOutputter(bool smoothed = false) : m_smoothed(smoothed) {}

    // Only the message text is kept; the level and the other arguments are dropped.
    void log(int, const std::string&, const std::string&, int, const std::string& message) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        logLines.push_back(message);
    }
    bool wantsSmoothedProgress() override { return m_smoothed; }
    void setResultId(const std::string& id) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        resultId = id;
    }
    void onProgress(const Tavro::Reading& reading) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        progress.push_back(reading);
    }
    void onStageCompleted(const Tavro::Reading& reading) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        completed.push_back(reading);
    }
    void onTestCompleted(const Tavro::Result::TestResult&) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++testsCompleted;
    }
    void onError(const std::string& message) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        errors.push_back(message);
    }
    void onTestStart(const std::string& remoteIp, const Tavro::InterfaceInfo& info) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        testStarts.push_back(remoteIp);
        // interfaceInfo keeps only the interface of the latest test start, while testStarts keeps
        // every remote address.
        interfaceInfo = info;
    }
    void onServerSelected(const Tavro::Server& server, const Tavro::PingDetails* pingDetails,
                          const std::string& ispName) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        selectedServer = server;
        // Only whether ping details were passed is recorded; the pointer itself is never stored.
        selectedWithPing = pingDetails != nullptr;
        isp = ispName;
    }
    void onServerList(const std::vector<Tavro::Server>& list) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        serverList = list;
    }
    void onResultSaved(const std::string& id, const std::string& url) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        savedId = id;
        shareUrl = url;
        // resultsSaved counts the calls, so a test can detect a second save even though savedId
        // and shareUrl hold only the last one.
        ++resultsSaved;
    }
    void setTestDuration(std::uint16_t seconds) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        testDuration = seconds;
    }
    void onSelectionHostEnd(const Tavro::Server& server, std::int64_t latencyMicros) override
    {
        record({"hostEnd", server.id, latencyMicros});
    }
    void onSelectionHostFail(const Tavro::Server& server, const Tavro::Error&) override
    {
        record({"hostFail", server.id, 0});
    }
    void onSelectionStart(std::size_t count) override
    {
        // The count is stored in the serverId field, narrowed to 32 bits.
        record({"start", static_cast<std::int32_t>(count), 0});
    }
    void onSelectionEnd(const Tavro::Server& server, std::int64_t latencyMicros) override
    {
        record({"end", server.id, latencyMicros});
    }

    // Public so that a test can lock it while reading the fields below as engine threads write
    // them.
    std::mutex m_mutex;
    std::vector<std::string> logLines;
    std::string resultId;
    std::vector<Tavro::Reading> progress;
    std::vector<Tavro::Reading> completed;
    int testsCompleted = 0;
    std::vector<std::string> errors;
    std::vector<std::string> testStarts;
    Tavro::InterfaceInfo interfaceInfo;
    Tavro::Server selectedServer;
    bool selectedWithPing = false;
    std::string isp;
    std::vector<Tavro::Server> serverList;
    std::string savedId;
    std::string shareUrl;
    int resultsSaved = 0;
    // Starts at -1, which a uint16_t seconds value can never set, so a test can tell that
    // setTestDuration was never called.
    int testDuration = -1;
    std::vector<Selection> selections;

private:
    // The single locking path for all four selection callbacks, so selections holds them in the
    // order they arrived.
    void record(const Selection& selection)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        selections.push_back(selection);
    }

    // Set only by the constructor.
    bool m_smoothed;
};

}  // namespace Linkgauge::CliTest
