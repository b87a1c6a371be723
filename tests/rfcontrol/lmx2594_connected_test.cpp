// The LMX2594 first LO of a connected emulated revision-9 instrument: the register bank at
// the chip's base through the RF control, the LO1 path switches, read-back registers and the
// power cycle on an injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "platform/clock.hpp"
#include "rfcontrol/RFControl.hpp"
#include "rfcontrol/drivers/LO_LMX2594.hpp"
#include "tests/support/connect_one.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

namespace lmx = KVX_API::lmx2594;

class Lmx2594Connected : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX_API::GLOGGER().setDefaultLogMask();
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 1;
        cfg.model = "KVX518A";
        kvx::emu::Board500 board;
        board.revision = 9;
        cfg.board500 = board;
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        ASSERT_EQ(kvx::test::connectTheOnlyInstrument(), noError);
        auto* dm = KVX_API::cDataManager::Instance();
        rf_ = dm ? dynamic_cast<KVX_API::RFControl*>(dm->GetRFControl()) : nullptr;
        ASSERT_NE(rf_, nullptr);
        lo_ = dynamic_cast<KVX_API::LO_LMX2594*>(rf_->GetLO1());
        ASSERT_NE(lo_, nullptr);
    }
    void TearDown() override
    {
        DEVICE_Disconnect();
        emu_.reset();
    }
    kvx::emu::EmulatedInstrument& inst() { return emu_->instrument(); }

    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    KVX_API::RFControl* rf_ = nullptr;
    KVX_API::LO_LMX2594* lo_ = nullptr;
};

TEST_F(Lmx2594Connected, TheChipsRegistersReachTheBankAtItsBase)
{
    rf_->InitializeHardware();
    // The connection has tuned already: the bank holds the driver's image, which is the
    // default one with the tuning's changes.
    for (int r = 0; r < 110; ++r) {
        const auto reg = static_cast<std::uint8_t>(r);
        ASSERT_EQ(inst().lmx2594Register(reg), lo_->InShadow(reg) ? lo_->ShadowRegister(reg) : lmx::kDefaultImage[r])
            << r;
    }

    // 6 GHz at CF 1 GHz: the 160 MHz integer plan; at CF 9 GHz the converter path.
    lo_->SetLOFreq(6e9, 1e9, false);
    EXPECT_EQ(inst().lmx2594Register(36), 75);
    EXPECT_EQ(inst().lmx2594Register(39), 0xFF00);
    EXPECT_EQ(inst().lmx2594Register(38), 0xFFFF);
    EXPECT_EQ(inst().lmx2594Register(43), 0);
    EXPECT_TRUE(rf_->GetLO1OutFilteredPathSelect());
    EXPECT_TRUE(rf_->GetLO1ClockInHighFreqPathSelect());
    EXPECT_FALSE(rf_->GetLO1OutMFCPathSelect());
    EXPECT_EQ(rf_->ReadScratchPadU16(12), 24000);
    EXPECT_EQ(rf_->ReadScratchPadU16(22), 16000);
    lo_->SetLOFreq(9e9, 9.5e9, false);
    EXPECT_TRUE(rf_->GetLO1OutMFCPathSelect());
    EXPECT_FALSE(rf_->GetLO1OutFilteredPathSelect());

    // Read-back registers, singly and as a group.
    inst().setLmx2594Readback(110, 0x0AA0);
    inst().setLmx2594Readback(111, 0x00C3);
    inst().setLmx2594Readback(112, 0x0155);
    std::uint32_t regs[3] = {110, 111, 112}, values[3] = {};
    ASSERT_TRUE(lo_->ReadRegisters(regs, values, 3));
    EXPECT_EQ(values[0], 0x0AA0u);
    EXPECT_EQ(values[1], 0x00C3u);
    EXPECT_EQ(values[2], 0x0155u);
    EXPECT_EQ(lo_->GetField(110, 3, 5), 5u);
    EXPECT_EQ(lo_->ReadRegister(112), 0x0155u);
}

TEST_F(Lmx2594Connected, PowerCycleWaitsOnTheInjectedClock)
{
    rf_->InitializeHardware();
    lo_->SetLOFreq(6e9, 1e9, false);
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock useClock(clock);
    const auto start = clock.steadyNow();
    inst().clearWriteLog();
    lo_->SetLOFreq(1e6);
    EXPECT_GE(clock.steadyNow() - start, std::chrono::milliseconds(500));
    // Powered down, powered up, then the whole image again.
    int r0Writes = 0;
    bool poweredDown = false;
    for (const auto& [address, value] : inst().writeLog())
        if (address == kvx::emu::EmulatedInstrument::kLmx2594Base) {
            ++r0Writes;
            poweredDown = poweredDown || (value & 1);
        }
    EXPECT_TRUE(poweredDown);
    EXPECT_EQ(r0Writes, 2 + 2 + 1 + 1);
    EXPECT_EQ(inst().lmx2594Register(0) & 1, 0);
    EXPECT_EQ(inst().lmx2594Register(36), lmx::kDefaultImage[36]);
    EXPECT_EQ(lo_->GetLOFreq(), 6e9);
}

}  // namespace
