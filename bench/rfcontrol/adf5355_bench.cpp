// Host time of one tuning of the wideband LO synthesizer (frequency plan, register image and
// the programming sequence handed to the bus), with and without cached VCO settings, as a
// multiple of the fastest swept step rate: one step per two frames of 8,178 samples at
// 112 MS/s, about 6,850 steps a second. The bus does nothing, so this is the driver's own cost.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/chip_bus.hpp"
#include "rfcontrol/drivers/LO_ADF5355.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

using namespace KVX_API;

constexpr double kStepsPerSecond = 112e6 / (2.0 * 8178.0);

class NullBus : public ChipBus {
public:
    void spiWord(std::uint32_t, std::uint32_t) override {}
    void spiBlock(std::uint8_t, std::uint16_t, const std::vector<std::uint32_t>&) override {}
    std::uint32_t spiShadow(std::uint32_t, std::uint32_t) override { return 0; }
    std::uint32_t readRegister(std::uint32_t) override { return 0; }
    bool readRegisters(RegisterPair*, std::int32_t, bool) override { return true; }
    void writeRegister(std::uint32_t, std::uint32_t) override {}
    std::uint32_t readField(std::uint32_t, const RegisterField&) override { return 0; }
    void writeField(std::uint32_t, const RegisterField&, std::uint32_t) override {}
    bool locked(LockSignal) override { return true; }
    void setSwitch(BoardSwitch, bool) override {}
    std::uint32_t vcoReadback(VcoReadback) override { return (1u << 28) | (0x40u << 20); }
    void pauseMicroseconds(std::uint32_t) override {}
    void syncMark() override {}
    void synchronizedSleep(std::uint32_t) override {}
    void writeScratch(std::uint32_t, std::uint16_t) override {}
    std::uint16_t readScratch(std::uint32_t) override { return 0; }
    void queueScratch(std::uint32_t, std::uint16_t) override {}
    void queueScratchDouble(std::uint32_t, double) override {}
    void writeScratchDouble(std::uint32_t, double) override {}
    double readScratchDouble(std::uint32_t) override { return 0.0; }
    void commitScratch() override {}
    void clearScratch() override {}
    const cControlRegisters* registerMap() override { return nullptr; }
    std::uint32_t productFamily() override { return 1; }
    std::uint8_t boardRevision() override { return 7; }
    bool converterBoardPresent() override { return false; }
    bool hardwareReadback() override { return false; }
    bool converter18GHz() override { return false; }
    std::int32_t converterRevision() override { return 0; }
    void selectExternalReference(bool) override {}
    void setInternalReferenceOut(bool) override {}
    void setReferenceCountEnable(bool) override {}
    void setReferenceCountStart(bool) override {}
    bool referenceCountDone() override { return false; }
    bool referenceCountOverflow() override { return false; }
    void setConverterAttenuation(double) override {}
    double converterAttenuation() override { return 0.0; }

protected:
    bool beginBurst() override { return false; }
    void endBurst(bool) override {}
};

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
BENCHMARK(BM_ADF5355_LO1_Cached);
BENCHMARK(BM_ADF5355_LO1_Uncached);
BENCHMARK(BM_ADF5355_TG_Cached);
BENCHMARK(BM_ADF5355_TG_Uncached);

}  // namespace

BENCHMARK_MAIN();
