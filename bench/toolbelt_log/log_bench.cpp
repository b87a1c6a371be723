// Cost of the lock-free mask test and logMessage throughput from 1 and 4 threads.
//
// The instruments log a few hundred lines a second when busy; "x_realtime" reports how
// many times that load (kBusyLinesPerSecond) the logger sustains.
#include <benchmark/benchmark.h>

#include <memory>

#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

using namespace KVX_API;

namespace {

constexpr double kBusyLinesPerSecond = 1000.0;

struct Shared {
    kvx::test::ScopedRoot root;
    GlobalLogger log;
};

Shared& shared()
{
    static auto* s = new Shared();
    return *s;
}

void BM_MaskTestDisabled(benchmark::State& state)
{
    GlobalLogger& log = shared().log;
    for (auto _ : state)
        benchmark::DoNotOptimize(log.isSetCurrentLogMask(LOG_REGISTER));
}
BENCHMARK(BM_MaskTestDisabled)->Threads(1)->Threads(4);

void BM_MaskTestEnabled(benchmark::State& state)
{
    GlobalLogger& log = shared().log;
    for (auto _ : state)
        benchmark::DoNotOptimize(log.isSetCurrentLogMask(LOG_ERROR));
}
BENCHMARK(BM_MaskTestEnabled)->Threads(1)->Threads(4);

void BM_LogMessage(benchmark::State& state)
{
    GlobalLogger& log = shared().log;
    int i = 0;
    for (auto _ : state)
        if (log.isSetCurrentLogMask(LOG_MESSAGE))
            log.logMessage(LOG_MESSAGE, "-cDataManager::SetCenterFreq(cf = %f MHz, donotSwapIQ = %d)", 1500.0, ++i);
    state.SetItemsProcessed(state.iterations());
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kBusyLinesPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMessage)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
