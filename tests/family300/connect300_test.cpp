// An emulated 300-family instrument connected through the connection object with the
// real back-end library: the product objects come from its exported table, and centre
// frequencies across the range tune the synthesizers.
#include <gtest/gtest.h>

#include <memory>

#include "family300/hw/DataManager300.hpp"
#include "family300/hw/cHW300.hpp"
#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

using namespace KVX_API;

class Connect300 : public ::testing::Test {
protected:
    void SetUp() override
    {
        GLOGGER().setCurrentOptionMask(0);
        GLOGGER().setDefaultLogMask();
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        cfg.model = "KVX306";
        emu_ = std::make_unique<kvx::emu::ScopedEmulator>(std::move(cfg));
        emu_->instrument().setReg(1, 5);  // board revision
        emu_->instrument().setReg(2, 0x0100);  // FPGA firmware 1.0
        emu_->instrument().setReg(22, 0x7);  // LO1, LO2 and reference clock locked
        dm_ = std::make_unique<cDataManager>();
        cDataManager::SetInstance(dm_.get());
    }
    void TearDown() override
    {
        cDataManager::SetInstance(nullptr);
        dm_.reset();
        emu_.reset();
    }

    kvx::test::ScopedRoot root_;
    std::unique_ptr<kvx::emu::ScopedEmulator> emu_;
    std::unique_ptr<cDataManager> dm_;
};

TEST_F(Connect300, ConnectsAndTunesAcrossTheRange)
{
    ASSERT_EQ(dm_->Connect(0, true), 0);
    auto* hw = dynamic_cast<KVX300_API::cHW300*>(dm_->GetHW());
    ASSERT_NE(hw, nullptr);
    EXPECT_NE(dynamic_cast<KVX300_API::DataManager300*>(dm_->GetDataManagerProduct()), nullptr);
    EXPECT_EQ(dm_->Limits().MaxCenterFreq, 6.2e9);

    struct Case {
        double cf;
        int lfPath;
        unsigned band;
    };
    const Case cases[] = {{9e3, 1, 1},    {10e6, 1, 1},  {100e6, 0, 1}, {1e9, 0, 2},
                          {2.38e9, 0, 3}, {4.2e9, 0, 5}, {5.9e9, 0, 7}, {6.2e9, 0, 7}};
    for (const Case& c : cases) {
        ASSERT_EQ(dm_->SetCenterFreq(c.cf, false, 0.0), 0) << c.cf;
        const CenterFreqSettings& s = *hw->GetCurrentFreqSettings();
        EXPECT_EQ(s.CenterFreq, c.cf);
        EXPECT_EQ(s.LFPath, c.lfPath) << c.cf;
        EXPECT_EQ(s.FilterBand, c.band) << c.cf;
        // LO1 lands on its 500 kHz grid, so the tuned frequency is within 250 kHz and the
        // digital IF follows it.
        EXPECT_NEAR(s.TunedCenterFreq, c.cf, 250e3) << c.cf;
        if (!c.lfPath) {
            EXPECT_NEAR(s.DigitalIFFreq, 28e6 - (s.TunedCenterFreq - c.cf), 1e-3) << c.cf;
        }
    }
    // LO1 words reached the instrument on the LO1 chip select.
    const auto spi = emu_->instrument().spiWords();
    ASSERT_TRUE(spi.count(0x4));
    EXPECT_GE(spi.at(0x4).size(), 6u);
    EXPECT_EQ(dm_->SetCenterFreq(8.2e9, false, 0.0), 302);
    EXPECT_EQ(dm_->Disconnect(), 0);
}

}  // namespace
