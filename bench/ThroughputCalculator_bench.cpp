// addBytes on one throughput calculator from several connection threads at once, on the real
// monotonic clock. A 10 Gbit/s, 16-connection transfer in 64 KiB reads needs about 20k calls/s.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine/StableStop.h"
#include "engine/ThroughputCalculator.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/PosixSystemClock.h"
#include "platform/time/SuiteClock.h"

namespace {

std::shared_ptr<Tavro::ThroughputCalculator> g_calculator;

void ThroughputCalculatorAddBytes(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        auto clock = std::make_shared<Tavro::SuiteClock>(Tavro::SuiteClock::Monotonic,
                                                         std::make_shared<Tavro::Posix::SystemClock>());
        Tavro::Config::StableStopSettings stable;
        stable.isReportEnabled = true;
        // A stage long enough never to complete during the run: the mid-transfer path.
        g_calculator = std::make_shared<Tavro::ThroughputCalculator>(
            std::make_shared<Tavro::Posix::ThreadFactory>(), clock,
            std::make_shared<Tavro::StableStop>(stable), 0, 3600, 5, 16, 3, true, 100, 1);
        g_calculator->addBytes(65'536);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_calculator->addBytes(65'536));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["bytes"] = static_cast<double>(g_calculator->snapshot().m_bytes);
    }
}

}  // namespace

BENCHMARK(ThroughputCalculatorAddBytes)->Threads(1)->Threads(8)->UseRealTime();
