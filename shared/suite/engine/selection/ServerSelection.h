#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/InterfaceInfo.h"
#include "config/PingDetails.h"
#include "config/Server.h"
#include "config/ServerSelectionResult.h"
#include "config/ServerSelectionSettings.h"
#include "config/SuiteContext.h"
#include "engine/IProgressListener.h"
#include "engine/IServerSelectionListener.h"
#include "platform/errors/Error.h"
#include "platform/threads/Runnable.h"
#include "stats/Reading.h"

namespace Tavro {

class Suite;

// Chooses the test server by latency: takes the first `serverCount` sponsored and the first
// `serverCount` other servers of the context's list, measures each with a one-stage latency
// suite (at most `maxConcurrency` at a time), ranks them (successful first, then by latency plus
// sponsor adjustment, ties in list order) and hands the result to the context.
//
// Every candidate reports exactly once to the selection listener, as onHostEnd or onHostFail, in
// candidate order whatever the order in which their measurements end. A candidate that has not
// ended within its time-out (the candidate stage's test duration) is stopped and fails with
// "Latency test timed out"; whatever its stage reports later is dropped.
//
// Threads: run() and every selection-listener call happen on the caller's thread. The candidates'
// suites report to their LatencyProgressListener on engine threads; that listener guards what it
// collects with its own lock, which is innermost.
class ServerSelection : public Runnable {
public:
    using Clock = std::chrono::steady_clock;

    // The candidates running at once: a slot is taken before a candidate starts and given back
    // when it ends. The waits end at a deadline, so a candidate that never ends cannot hold up
    // the others for ever.
    class CandidateSlots {
    public:
        explicit CandidateSlots(int count);
        // True once a slot was taken; false when the deadline passed first.
        bool acquireUntil(Clock::time_point deadline);
        void release();

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        int m_free;
    };

    // Collects one candidate's measurement from its suite. Ends once: at the stage's completion,
    // its error, or the selection's time-out, whichever comes first; later reports are dropped.
    class LatencyProgressListener : public IProgressListener {
    public:
        explicit LatencyProgressListener(std::shared_ptr<CandidateSlots> slots);

        void onProgress(std::shared_ptr<Suite> suite, const Reading& reading) override;
        void onStageCompleted(std::shared_ptr<Suite> suite, const Reading& reading) override;
        void onError(std::shared_ptr<Suite> suite, const Error& error) override;
        void onConnectionInfo(std::shared_ptr<Suite> suite, const std::string& remoteIp,
                              const InterfaceInfo& interfaceInfo) override;
        void onServerVersion(std::shared_ptr<Suite> suite, int major, int minor, int patch,
                             const std::string& build) override;

        // Ends a candidate that is still running as failed with `error`; false when it had ended.
        bool expire(const Error& error);
        // True once the candidate ended; false when the deadline passed first.
        bool waitCompleted(Clock::time_point deadline);
        bool isEnded();
        bool succeeded() const { return m_success.load(); }
        PingDetails details();
        Reading reading();

    private:
        // Marks the end; false when the candidate had ended before. Called with m_mutex held.
        bool endLocked();
        // Gives the slot back and wakes the collection; called once, without m_mutex.
        void announceEnd();

        std::shared_ptr<CandidateSlots> m_slots;
        std::mutex m_mutex;
        std::condition_variable m_completed;
        bool m_ended = false;
        Reading m_reading;
        std::atomic<bool> m_success{false};
        PingDetails m_details;
    };

    // `context` must outlive the selection; `listener` may be empty.
    ServerSelection(SuiteContext* context, std::shared_ptr<IServerSelectionListener> listener);
    ~ServerSelection() override;

    ServerSelection(const ServerSelection&) = delete;
    ServerSelection& operator=(const ServerSelection&) = delete;

    // The whole selection; returns when every candidate has reported. Never throws.
    void run() override;
    const Config::ServerSelectionSettings& settings() const { return m_settings; }
    const ServerSelectionResult& result() const { return m_result; }
    const std::vector<Server>& candidates() const { return m_candidates; }

    // The candidates from the context's server list.
    void selectCandidates();
    // Starts one candidate's measurement once a slot is free.
    void testServer(const Server& candidate);

    // How long a candidate may take before it is stopped (by default the candidate stage's test
    // duration).
    void setCandidateTimeout(std::chrono::milliseconds timeout) { m_candidateTimeout = timeout; }

private:
    struct Candidate {
        Server server;
        std::shared_ptr<Suite> suite;
        std::shared_ptr<LatencyProgressListener> listener;
        Clock::time_point deadline;
    };

    // Stops every running candidate whose deadline has passed.
    void expireOverdue();
    void expire(Candidate& candidate);
    // The earliest deadline of the candidates still running, at most one time-out ahead.
    Clock::time_point nextDeadline();
    void collect(Candidate& candidate);

    std::vector<Server> m_candidates;
    SuiteContext* m_context;
    std::shared_ptr<IServerSelectionListener> m_listener;
    Config::ServerSelectionSettings m_settings;
    std::shared_ptr<CandidateSlots> m_concurrency;
    std::deque<Candidate> m_suites;
    ServerSelectionResult m_result;
    std::chrono::milliseconds m_candidateTimeout;
};

}  // namespace Tavro
