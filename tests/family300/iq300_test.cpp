// End to end through the C exports: an emulated 300-family instrument connects, tunes
// across its range and returns IQ blocks in which the emulator's tone lies at its offset
// from the centre frequency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <set>
#include <vector>

#include "common/calibration_base.hpp"
#include "common/calibration_base_constants.hpp"
#include "common/chw.hpp"
#include "api/connection/cDataManager.hpp"
#include "emulator/EmulatedInstrument.hpp"
#include "kvx_api.h"
#include "tests/family300/emulated300_fixture.hpp"
#include "tests/support/iq_block_level.hpp"
#include "tests/support/test_root.hpp"
#include "toolbelt/GlobalLogger.hpp"

namespace {

constexpr std::uint32_t kBandSelectRegister = 51;

// Revision 5 with the plain emulator's tone.
class Iq300 : public kvx::family300test::Emulated300 {
protected:
    Iq300()
    {
        withModel_ = false;
        boardRevision_ = 5;
    }
};

TEST_F(Iq300, ConnectsTunesAcrossTheRangeAndReturnsTheToneAtItsOffset)
{
    connect();
    double maxCf = 0.0;
    ASSERT_EQ(CONFIG_GetMaxCenterFreq(&maxCf), noError);
    EXPECT_EQ(maxCf, 6.2e9);

    constexpr int kLength = 4096;
    ASSERT_EQ(IQBLK_SetIQBandwidth(10e6), noError);
    ASSERT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
    double rate = 0.0;
    ASSERT_EQ(IQBLK_GetIQSampleRate(&rate), noError);
    ASSERT_EQ(rate, 14e6);

    const double offset = 2e6;
    std::set<std::uint32_t> bands;
    // From 10 MHz (the low-frequency path, sampled directly) up to the top of the range.
    // Lower on that path a real tone's mirror image falls into the band as well.
    for (double cf : {10e6, 100e6, 1e9, 2.38e9, 4.2e9, 6.2e9}) {
        SCOPED_TRACE(cf);
        ASSERT_EQ(CONFIG_SetCenterFreq(cf), noError);
        KVX_API::cHW* hw = KVX_API::cDataManager::Instance()->GetHW();
        // The preselector band of the plan reaches the instrument's band-select field.
        const KVX_API::CenterFreqSettings* plan = hw->GetCurrentFreqSettings();
        ASSERT_NE(plan, nullptr);
        if (!plan->LFPath) {
            EXPECT_EQ(emu().reg(kBandSelectRegister) & 0x7, plan->FilterBand);
            bands.insert(plan->FilterBand);
        }
        // Where the centre lies in the digitised band after tuning; the tone goes beside it.
        const double digitalIF = hw->GetDigitalIFFreq();
        kvx::emu::TestSignal tone;
        tone.frequencyHz = digitalIF + offset;
        tone.amplitude = 6000.0;
        emu().setSignal(tone);

        ASSERT_EQ(IQBLK_AcquireIQData(), noError);
        bool ready = false;
        for (int i = 0; i < 50 && !ready; ++i)
            ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        ASSERT_TRUE(ready);
        std::vector<float> iq(2 * kLength);
        int got = 0;
        ASSERT_EQ(IQBLK_GetIQData(iq.data(), &got, kLength), noError);
        ASSERT_EQ(got, kLength);
        IQBLK_HEADER header {};
        ASSERT_EQ(GetIQHeader(&header), noError);
        EXPECT_EQ(header.centerFrequency, cf);
        ASSERT_EQ(IQBLK_FinishedIQData(), noError);
        ASSERT_EQ(DEVICE_Stop(), noError);

        std::complex<double> turn = 0.0;
        double magnitude = 0.0;
        for (int k = 1; k < got; ++k) {
            const std::complex<double> a(iq[2 * k - 2], iq[2 * k - 1]), b(iq[2 * k], iq[2 * k + 1]);
            turn += b * std::conj(a);
            magnitude += std::abs(b);
        }
        EXPECT_NEAR(std::arg(turn) * rate / (2.0 * std::numbers::pi), offset, 1e3);
        // The samples carry the path gain normalisation of the tuning and gains (nominal:
        // the instrument holds no calibration constants).
        KVX_API::CalibrationBaseConstants* constants =
            KVX_API::cDataManager::Instance()->GetCalibration()->GetCalibrationConstants();
        const double scale = std::pow(10.0, constants->GetPathGainNormalization() / 20.0);
        EXPECT_NEAR(magnitude / (got - 1), 6000.0 / 32767.0 * scale, 0.01 * scale);
    }
    EXPECT_GE(bands.size(), 3u) << "the tuned frequencies span several preselector bands";
    EXPECT_EQ(CONFIG_SetCenterFreq(8.2e9), errorParameter) << "beyond the range";
}

// Revision 7 with the front-end signal model: the level of a block follows the gains.
class IqLevel300 : public kvx::family300test::Emulated300 {
protected:
    static constexpr int kLength = 4096;

    static double blockDb() { return kvx::test::acquireBlockDb(kLength); }
};

// A reference level or centre frequency set while frames flow scales the next block as it
// would be scaled after a stop.
TEST_F(IqLevel300, ASettingChangedWhileFramesFlowScalesTheNextBlock)
{
    connect();
    ASSERT_EQ(IQBLK_SetIQBandwidth(10e6), noError);
    ASSERT_EQ(IQBLK_SetIQRecordLength(kLength), noError);
    ASSERT_EQ(CONFIG_SetReferenceLevel(0.0), noError);
    blockDb();  // frames flow from here on
    for (double cf : {100e6, 1e9, 4.2e9}) {
        ASSERT_EQ(CONFIG_SetCenterFreq(cf), noError);
        model_->setTone(-30.0, hw().GetDigitalIFFreq() + 2e6);
        for (double level : {-30.0, -20.0, -10.0, 0.0, 10.0, 20.0}) {
            SCOPED_TRACE(testing::Message() << cf / 1e6 << " MHz, " << level << " dBm");
            ASSERT_EQ(CONFIG_SetReferenceLevel(level), noError);
            const double flowing = blockDb();
            ASSERT_EQ(DEVICE_Stop(), noError);
            const double afterStop = blockDb();
            EXPECT_NEAR(flowing, afterStop, 0.1);
        }
    }
    ASSERT_EQ(DEVICE_Stop(), noError);
}

}  // namespace
