// Tuning end to end through the C exports on the emulated 500/600 instrument: every band row
// of each of the three band plans and both of its edges, the tuned frequency as the
// synthesizers reached it, the instrument's wait for lock with failures scripted for
// chosen tunes, and the switch to the external reference with a scripted sticky indicator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/connection/cDataManager.hpp"
#include "common/chip_interfaces.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "family500/hw/cHW500.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "rfcontrol/RFControl.hpp"
#include "tests/support/connect_one.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

using Converter = kvx::emu::Board500::Converter;
using Write = std::pair<std::uint32_t, std::uint16_t>;

constexpr double MHz = 1e6;
constexpr std::uint32_t kFrameDescriptorReg = 67;
constexpr std::uint32_t kLockWaitCell = 0x1000 + 206;

struct PlanProfile {
    const char* model;
    Converter converter;
    std::uint8_t converterField;
    std::uint32_t rows;
    const char* name;
};

class Tune500E2E : public ::testing::TestWithParam<PlanProfile> {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        connectTo(GetParam());
    }
    void TearDown() override
    {
        DEVICE_Disconnect();
        emu_.reset();
    }
    void connectTo(const PlanProfile& p)
    {
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 1;
        cfg.model = p.model;
        kvx::emu::Board500 board;
        board.revision = 6;
        board.converter = p.converter;
        board.converterRevision = p.converterField;
        cfg.board500 = board;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        ASSERT_EQ(kvx::test::connectTheOnlyInstrument(), noError);
    }

    kvx::emu::EmulatedInstrument& inst() { return emu_->instrument(); }
    static KVX500_API::cHW500& hw()
    {
        return *dynamic_cast<KVX500_API::cHW500*>(KVX_API::cDataManager::Instance()->GetHW());
    }
    static KVX_API::RFControlBase& rf() { return *KVX_API::cDataManager::Instance()->GetRFControl(); }

    // What the synthesizers reached, as the tuned centre frequency follows from it.
    static double tunedFromSynthesizers()
    {
        const KVX_API::CenterFreqSettings& s = *hw().GetCurrentFreqSettings();
        KVX_API::iLO* lo = rf().GetLOType() == 1 ? rf().GetPLL() : rf().GetLO1();
        const double lo1 = lo->GetLOFreq();
        if (hw().IsMFCFilterBand(s.FilterBand)) {
            const double m = s.FilterBand == 22 ? 1.0 : 2.0;
            return std::fabs((s.SwapIQ ? 1.0 : -1.0) * s.IF1Freq - m * lo1);
        }
        return std::fabs(lo1 - s.IF1Freq);
    }

    std::size_t writesOf(Write w) const
    {
        std::size_t n = 0;
        for (const Write& x : emu_->instrument().writeLog())
            n += x == w ? 1 : 0;
        return n;
    }
    std::size_t writesTo(std::uint32_t address) const
    {
        std::size_t n = 0;
        for (const Write& x : emu_->instrument().writeLog())
            n += x.first == address ? 1 : 0;
        return n;
    }

    kvx::test::ScopedRoot root_;
    // Settling waits and lock loops pass at once.
    kvx::platform::ManualClock clock_;
    kvx::platform::ScopedClock useClock_ {clock_};
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
};

TEST_P(Tune500E2E, EveryBandRowAndBothEdgesTuneInOneTransaction)
{
    const PlanProfile p = GetParam();
    std::uint32_t rows = 0;
    KVX_API::BandPlanEntry* plan = nullptr;
    hw().GetBandPlan(&rows, &plan);
    ASSERT_EQ(rows, p.rows);
    double maxCF = 0.0;
    ASSERT_EQ(CONFIG_GetMaxCenterFreq(&maxCF), noError);
    EXPECT_EQ(maxCF, plan[rows - 1].StopFreq) << "the plan reaches the model's maximum";

    for (std::uint32_t i = 0; i < rows; ++i) {
        const KVX_API::BandPlanEntry row = plan[i];
        // The lowest whole megahertz inside the row (its start belongs to the row below),
        // the middle and the upper edge.
        const double low = i == 0 ? 9000.0 : row.StartFreq + MHz;
        const double mid = std::floor((row.StartFreq + row.StopFreq) / 2 / MHz) * MHz;
        for (const double cf : {low, mid, row.StopFreq}) {
            SCOPED_TRACE("row " + std::to_string(i) + " at " + std::to_string(cf / MHz) + " MHz");
            inst().clearWriteLog();
            ASSERT_EQ(CONFIG_SetCenterFreq(cf), noError);
            EXPECT_EQ(writesOf({kFrameDescriptorReg, 0xFFFF}), 1u) << "one transaction";
            EXPECT_EQ(writesTo(kLockWaitCell), 1u) << "one wait for lock";

            const KVX_API::CenterFreqSettings& s = *hw().GetCurrentFreqSettings();
            EXPECT_EQ(s.FilterBand, row.FilterBand);
            EXPECT_EQ(s.LFPath, row.LFPath);
            double tuned = 0.0, atIF = 0.0, got = 0.0;
            ASSERT_EQ(CONFIG_GetCenterFreq(&got), noError);
            EXPECT_EQ(got, cf);
            ASSERT_EQ(GetTunedCenterFreq(&tuned), noError);
            ASSERT_EQ(GetCenterFrequencyAtSampledIF(&atIF), noError);
            if (row.LFPath) {
                EXPECT_EQ(tuned, cf);
                EXPECT_EQ(atIF, cf);
            } else {
                EXPECT_DOUBLE_EQ(tuned, tunedFromSynthesizers());
                EXPECT_NEAR(tuned, cf, 1e5) << "the synthesizers land near the request";
                EXPECT_DOUBLE_EQ(atIF, 28e6 - (tuned - cf));
            }
        }
    }
}

TEST_P(Tune500E2E, FailedLockWaitsAnswer3009AfterTheRetunes)
{
    // Locks everywhere but around 2 GHz.
    inst().failLockWaitsAt(1999 * MHz, 2001 * MHz);
    ASSERT_EQ(CONFIG_SetCenterFreq(1500 * MHz), noError);
    const std::size_t before = inst().lockWaits();
    EXPECT_EQ(CONFIG_SetCenterFreq(2000 * MHz), errorOscUnlockLocal);
    EXPECT_EQ(inst().lockWaits() - before, 6u) << "the tuning and five re-tunes";
    EXPECT_EQ(inst().failedLockWaits(), 6u);

    // A run at that frequency tunes again and fails the same way; elsewhere it runs.
    EXPECT_EQ(DEVICE_Run(), errorOscUnlockLocal);
    inst().clearLockFailures();
    ASSERT_EQ(CONFIG_SetCenterFreq(2000 * MHz), noError);

    // A single failed wait is mended by the first re-tune.
    inst().failLockWaits(1);
    EXPECT_EQ(CONFIG_SetCenterFreq(2100 * MHz), noError);
    EXPECT_EQ(inst().failedLockWaits(), 6u + 6u + 1u);
}

// A run prepared inside a register transaction its caller holds open (as the self tests
// and the VNA measurement run) checks the lock of the tuning it has just queued, not the
// answer of the packet sent before.
class OpenTransaction500E2E : public Tune500E2E {};

TEST_P(OpenTransaction500E2E, TheRunsLockCheckSeesThePendingTuning)
{
    inst().failLockWaitsAt(1999 * MHz, 2001 * MHz);
    KVX_API::cDataManager& dm = *KVX_API::cDataManager::Instance();
    struct Case {
        double before, pending;
        ReturnStatus run;
    };
    const Case cases[] = {
        {1500 * MHz, 2000 * MHz, errorOscUnlockLocal},  // the last wait sent locked, this one fails
        {2000 * MHz, 1500 * MHz, noError},  // the last wait sent failed, this one locks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pending / MHz);
        CONFIG_SetCenterFreq(c.before);  // 2 GHz answers 3009
        ASSERT_EQ(dm.SetCenterFreqInternal(c.pending), noError);
        rf().openTransaction();
        EXPECT_EQ(dm.Run(1), c.run);
        EXPECT_TRUE(rf().IsTransactionOpen()) << "the caller's transaction stays open";
        rf().closeTransaction();
    }
}

const PlanProfile kPlans[] = {
    {"KVX532A", Converter::GHz32, 2, 21, "Plan21"},
    {"KVX532A", Converter::GHz32, 0, 23, "Plan23"},
    {"KVX518A", Converter::GHz18, 1, 15, "Plan15"},
};

INSTANTIATE_TEST_SUITE_P(Plans, Tune500E2E, ::testing::ValuesIn(kPlans),
                         [](const ::testing::TestParamInfo<PlanProfile>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Board, OpenTransaction500E2E, ::testing::Values(kPlans[0]),
                         [](const ::testing::TestParamInfo<PlanProfile>& info) {
                             return std::string(info.param.name);
                         });

// The external reference through the exports, with the sticky indicator scripted.
class ExtRef500E2E : public Tune500E2E {};

TEST_P(ExtRef500E2E, ExternalReferenceLocksOrFallsBackToTheInternalOne)
{
    inst().scriptRefClockSticky({true}, false);  // the clearing read, then locked
    ASSERT_EQ(CONFIG_SetFrequencyReferenceSource(1), noError);
    std::uint32_t source = 9;
    ASSERT_EQ(CONFIG_GetFrequencyReferenceSource(&source), noError);
    EXPECT_EQ(source, 1u);
    EXPECT_TRUE(rf().GetExtRefSelect());

    // Back to the internal reference, then an external one that never locks.
    ASSERT_EQ(CONFIG_SetFrequencyReferenceSource(0), noError);
    inst().scriptRefClockSticky({}, true);
    const auto start = clock_.steadyNow();
    EXPECT_EQ(CONFIG_SetFrequencyReferenceSource(1), errorOscUnlockLocal);
    EXPECT_GE(clock_.steadyNow() - start, std::chrono::milliseconds(5000)) << "the lock loop's limit";
    ASSERT_EQ(CONFIG_GetFrequencyReferenceSource(&source), noError);
    EXPECT_EQ(source, 0u) << "the internal reference is back in use";
    EXPECT_FALSE(rf().GetExtRefSelect());
    EXPECT_GT(inst().refClockStickyReads(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Board, ExtRef500E2E, ::testing::Values(kPlans[0]),
                         [](const ::testing::TestParamInfo<PlanProfile>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
