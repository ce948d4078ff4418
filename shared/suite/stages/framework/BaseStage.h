#pragma once

#include <cstdint>
#include <memory>

#include "config/Stage.h"
#include "platform/threads/Runnable.h"

namespace Tavro {

class IProgressListener;
class Suite;
class ThroughputCalculator;

// When a stage started: the suite clock and the wall clock, both in microseconds.
struct StageStartTime {
    std::int64_t suiteMicros = 0;
    std::int64_t wallMicros = 0;
};

// The root of everything a suite runs on a thread of its own: the stage objects (one per
// connection or companion) and the threaded stage that drives them. run() is the thread body;
// close() and cancel() come from other threads and must make run() end soon.
class BaseStage : public Runnable {
public:
    // `suite` must not be empty; the stage holds it strongly.
    BaseStage(std::shared_ptr<ThroughputCalculator> calculator, std::shared_ptr<Suite> suite,
              const Config::Stage& config);
    ~BaseStage() override;

    BaseStage(const BaseStage&) = delete;
    BaseStage& operator=(const BaseStage&) = delete;

    void run() override = 0;
    // Ends the stage at once: its socket is shut down, and it reports nothing more.
    virtual void close() = 0;
    // Asks the stage to end at its next look at isRunning(); a blocked read is not woken.
    // Returns whether it had been asked before.
    virtual bool cancel() = 0;
    // Where the stage's reports go: here, the suite's listener.
    virtual std::shared_ptr<IProgressListener> progressListener();

    const Config::Stage& config() const { return m_config; }
    StageType type() const { return m_config.type; }
    const std::shared_ptr<Suite>& suite() const { return m_suite; }
    const std::shared_ptr<ThroughputCalculator>& throughputCalculator() const { return m_calculator; }

protected:
    std::shared_ptr<ThroughputCalculator> m_calculator;
    std::shared_ptr<Suite> m_suite;
    Config::Stage m_config;
};

}  // namespace Tavro
