// Settings per second through the RF control against the emulated instrument: field
// writes and SPI word blocks collected in a transaction and sent as one burst, compared
// with the same writes sent one packet each. The emulator has no USB latency, so this is
// the host-side cost of the register layer and the protocol; a tuning step of the
// instrument typically sends one such burst.
#include <benchmark/benchmark.h>

#include <vector>

#include "rfcontrol/RFControl.hpp"
#include "common/definitions.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "api/usb/cUSBController.hpp"

namespace {

using namespace KVX_API;

struct BenchRegisters : cControlRegisters {
    BenchRegisters()
    {
        SetBitsAliasBase = 0x8000;
        ClearBitsAliasBase = 0x4000;
        SPIChipSelectReg = 0x20;
        SPIDataLowReg = 0x22;
        SPIDataHighReg = 0x23;
    }
};
struct BenchDefinitions : cDefinitions {
    BenchDefinitions() { ProductFamily = 1; }
};

cControlRegisters* makeRegisters(void* s) { return ConstructInPlace<BenchRegisters>(s); }
cDefinitions* makeDefinitions(void* s) { return ConstructInPlace<BenchDefinitions>(s); }

const BackendExports kExports = [] {
    BackendExports e {};
    e.productFamily = 1;
    e.controlRegistersLayout = LayoutOf<BenchRegisters>();
    e.constructControlRegisters = &makeRegisters;
    e.definitionsLayout = LayoutOf<BenchDefinitions>();
    e.constructDefinitions = &makeDefinitions;
    return e;
}();

struct Rig {
    kvx::test::ScopedRoot root;
    StreamingParameters params;
    kvx::emu::ScopedEmulator emu;
    cUSBController ctl {nullptr, &params};
    RFControl rf {nullptr, &ctl};
    Rig()
    {
        GLOGGER().setCurrentOptionMask(0);
        ctl.Connect(0);
        rf.UseBackendExports(1, &kExports);
        rf.InitializeProduct(1);
    }
};

// One burst: n field writes (mixed values: two pairs each) and a block of 32 SPI words.
void burst(RFControl& rf, int n, const std::vector<std::uint32_t>& words)
{
    const RegisterField field {2, 3, 0};
    for (int i = 0; i < n; ++i)
        rf.writeRegisterField(0x100 + static_cast<std::uint32_t>(i % 64), field, 5);
    rf.spiWriteRegisterQueue(6, 0x40, words);
}

void BM_TransactionBurst(benchmark::State& state)
{
    Rig rig;
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::uint32_t> words(32, 0x12345678);
    for (auto _ : state) {
        {
            RFControl::ScopedTransaction t(rig.rf);
            burst(rig.rf, n, words);
        }
        rig.emu.instrument().clearWriteLog();
    }
    state.counters["bursts_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["field_writes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TransactionBurst)->Arg(16)->Arg(100)->Arg(400);

void BM_ImmediateWrites(benchmark::State& state)
{
    Rig rig;
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::uint32_t> words(32, 0x12345678);
    for (auto _ : state) {
        burst(rig.rf, n, words);
        rig.emu.instrument().clearWriteLog();
    }
    state.counters["bursts_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["field_writes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImmediateWrites)->Arg(16)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
