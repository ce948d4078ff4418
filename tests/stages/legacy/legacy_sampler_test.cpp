#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>

#include "platform/log/Logger.h"
#include "stages/legacy/LegacySampler.h"

namespace {

using Tavro::Http::collectSamples;
using Tavro::Http::LegacyHttpEnvironment;
using Tavro::Http::LegacyHttpFlowState;
using Tavro::Http::LegacyHttpTask;
using Tavro::Http::LegacySampleTable;

// A sampler run on the test's thread. Between passes the pause plays the workers' part: it calls
// the script with the pass number, and the script changes the tasks or clears the running flag.
class SamplerTest : public testing::Test {
protected:
    void SetUp() override
    {
        LegacyHttpEnvironment environment = LegacyHttpEnvironment::platform();
        environment.samplerPause = [this] { m_script(++m_passes); };
        m_flow = std::make_unique<LegacyHttpFlowState>(environment);
        for (std::size_t w = 0; w < m_tasks.size(); ++w) {
            m_tasks[w].flow = m_flow.get();
            m_flow->tasks[w] = &m_tasks[w];
        }
        m_flow->workerCount = 2;
        m_flow->running = true;
        m_table = std::make_unique<LegacySampleTable>();
    }

    std::vector<std::int64_t> row(std::size_t worker) const
    {
        std::vector<std::int64_t> bytes;
        for (std::int32_t i = 0; i < m_table->counts[worker]; ++i) {
            bytes.push_back(m_table->sample(worker, static_cast<std::size_t>(i)).bytes);
        }
        return bytes;
    }

    std::array<LegacyHttpTask, 2> m_tasks;
    std::unique_ptr<LegacyHttpFlowState> m_flow;
    std::unique_ptr<LegacySampleTable> m_table;
    std::function<void(int)> m_script;
    int m_passes = 0;
};

TEST_F(SamplerTest, RowsTakeAPointWhenTheBytesMovedAndStopAt256)
{
    m_table->counts[0] = 77;  // a previous phase's row is cleared first
    m_table->sample(1, 0).bytes = 999;
    m_table->firstError = 5;
    m_script = [this](int pass) {
        m_tasks[0].bytes = pass;  // moves at every pass
        m_tasks[0].elapsedMs = pass * 500;
        if (pass == 10 || pass == 20) {
            m_tasks[1].bytes = pass;
        }
        if (pass == 300) {
            m_flow->running = false;
        }
    };
    collectSamples(*m_flow, *m_table);

    ASSERT_EQ(m_table->counts[0], 256);
    EXPECT_EQ(m_table->sample(0, 255).bytes, 255);
    EXPECT_EQ(m_table->sample(0, 255).elapsedMs, 255 * 500);
    EXPECT_EQ(row(1), (std::vector<std::int64_t>{0, 10, 20}));
    EXPECT_EQ(m_table->firstError, 0);
    EXPECT_EQ(m_table->sample(1, 3).bytes, 0);
}

TEST_F(SamplerTest, SeesTheErrorOfAWorkerWhoseBytesStoodStill)
{
    m_script = [this](int pass) {
        if (pass == 1) {
            m_tasks[1].error = 104;  // its first sample (0 bytes) was already taken
        }
        if (pass == 3) {
            m_flow->running = false;
        }
    };
    collectSamples(*m_flow, *m_table);
    EXPECT_EQ(row(1), std::vector<std::int64_t>{0});
    EXPECT_EQ(m_table->firstError, 104);
}

// Runs a hook for every "collected" line the sampler logs, that is in the middle of a pass.
class HookLogger : public Tavro::ILogger {
public:
    explicit HookLogger(std::function<void()> hook) : m_hook(std::move(hook)) {}
    void log(int, const char* format, const char*, const char*, int, ...) override
    {
        if (std::string(format).find("collected") != std::string::npos) {
            m_hook();
        }
    }

private:
    std::function<void()> m_hook;
};

TEST_F(SamplerTest, TakesOneMorePassAfterTheRunningFlagClears)
{
    // The workers end and the flag clears while a pass is under way, after that pass read them:
    // only a further pass sees their final figures.
    m_flow->workerCount = 1;
    m_tasks[0].bytes = 10;
    bool ended = false;
    const auto previous = Tavro::globalLogger();
    Tavro::setGlobalLogger(std::make_shared<HookLogger>([this, &ended] {
        if (!ended) {
            ended = true;
            std::lock_guard<std::mutex> lock(m_flow->mutex);
            m_tasks[0].bytes = 20;
            m_tasks[0].elapsedMs = 1000;
            m_flow->running = false;
        }
    }));
    m_script = [](int) {};
    collectSamples(*m_flow, *m_table);
    Tavro::setGlobalLogger(previous);

    EXPECT_EQ(row(0), (std::vector<std::int64_t>{10, 20}));
    EXPECT_EQ(m_table->sample(0, 1).elapsedMs, 1000);
}

}  // namespace
