// Host time of one tuning of the wideband LO synthesizer, of the first LO's PLL and of its
// clock (frequency plan, register image and the programming sequence handed to the bus),
// with and without cached VCO settings, as a multiple of the fastest swept step rate
// (kStepsPerSecond). The bus does nothing, so this is the driver's own cost.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/rfcontrol/null_bus.hpp"
#include "rfcontrol/drivers/LO_ADF5355.hpp"
#include "rfcontrol/drivers/LO_LMX2571.hpp"
#include "rfcontrol/drivers/PLL_ADF4155.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

using namespace KVX_API;

// A swept range of LO frequencies, 2.5 MHz apart.
std::vector<double> sweep()
{
    std::vector<double> f;
    for (int i = 0; i < 400; ++i)
        f.push_back(4.0e9 + 2.5e6 * i);
    return f;
}

void tune(benchmark::State& state, int instance, bool cached)
{
    kvx::test::ScopedRoot root;
    GLOGGER().setCurrentLogMask(0);
    GLOGGER().setCurrentOptionMask(0);
    NullBus bus;
    LO_ADF5355 lo(bus, static_cast<std::uint32_t>(instance), 0x40);
    const std::vector<double> freqs = sweep();
    if (cached) {
        for (double f : freqs) {
            lo.SetLOFreq(f);
            lo.CacheVcoSettings();
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        lo.SetLOFreq(freqs[i], 2.4e9, false);
        if (++i == freqs.size())
            i = 0;
        benchmark::DoNotOptimize(lo.StagedRegister(0));
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}

void BM_ADF5355_LO1_Cached(benchmark::State& s) { tune(s, 0, true); }
void BM_ADF5355_LO1_Uncached(benchmark::State& s) { tune(s, 0, false); }
void BM_ADF5355_TG_Cached(benchmark::State& s) { tune(s, 1, true); }
void BM_ADF5355_TG_Uncached(benchmark::State& s) { tune(s, 1, false); }
// The first LO's PLL: every tuning is one block.
void BM_ADF4155(benchmark::State& state)
{
    kvx::test::ScopedRoot root;
    GLOGGER().setCurrentLogMask(0);
    GLOGGER().setCurrentOptionMask(0);
    NullBus bus;
    PLL_ADF4155 pll(bus, 0x1000);
    const std::vector<double> freqs = sweep();
    std::size_t i = 0;
    for (auto _ : state) {
        pll.SetLOFreq(freqs[i], 2.4e9, false);
        if (++i == freqs.size())
            i = 0;
        benchmark::DoNotOptimize(pll.StagedRegister(0));
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}

// The first LO's clock: a walk through the clock frequencies the reference planning asks for.
void BM_LMX2571(benchmark::State& state)
{
    kvx::test::ScopedRoot root;
    GLOGGER().setCurrentLogMask(0);
    GLOGGER().setCurrentOptionMask(0);
    NullBus bus;
    LO_LMX2571 lo(bus, 0x4000);
    std::vector<double> freqs(64);
    const std::uint32_t n = lo.GetReferenceFreqList(freqs.data(), static_cast<std::uint32_t>(freqs.size()));
    freqs.resize(n);
    std::size_t i = 0;
    for (auto _ : state) {
        lo.SetLOFreq(freqs[i]);
        if (++i == freqs.size())
            i = 0;
        benchmark::DoNotOptimize(lo.CurrentFreq());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kStepsPerSecond, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ADF5355_LO1_Cached);
BENCHMARK(BM_ADF5355_LO1_Uncached);
BENCHMARK(BM_ADF5355_TG_Cached);
BENCHMARK(BM_ADF5355_TG_Uncached);
BENCHMARK(BM_ADF4155);
BENCHMARK(BM_LMX2571);

}  // namespace

BENCHMARK_MAIN();
