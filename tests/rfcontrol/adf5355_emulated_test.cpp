// The wideband LO synthesizer through the RF control against the emulated 500/600
// instrument: lock-bit polls of the VCO calibration, the VCO read-back state machine and
// the bulk block of a cached tuning, as the instrument sees them.
#include <chrono>

#include "rfcontrol/drivers/LO_ADF5355.hpp"
#include "platform/clock.hpp"
#include "tests/rfcontrol/rf_test_util.hpp"

namespace {

using namespace kvx::rftest;
using KVX_API::LO_ADF5355;

constexpr std::uint16_t kTGCs = 1u << 10, kLO1Cs = 1u << 6;
constexpr std::uint16_t kTGLockBit = 1u << 3;

class ADF5355Emulated : public RfFixture {
protected:
    void SetUp() override
    {
        RfFixture::SetUp();
        options(0);
        make(1, 7);
    }
};

TEST_F(ADF5355Emulated, CalibrationPollsTheLockBitUntilItSets)
{
    kvx::platform::ManualClock clock;
    kvx::platform::ScopedClock use(clock);
    LO_ADF5355 tg(rf(), 1, kTGCs);
    const auto start = clock.steadyNow();
    inst().scriptReads(reg::LockStatus, {0, 0, kTGLockBit});
    mark();
    tg.SetLOFreq(4.62e9);
    EXPECT_EQ(readExchanges(), 3u);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(clock.steadyNow() - start).count(), 200);
    // Registers 12 to 0, then 4 and 0 of the calibration, then 4 with MUXOUT back.
    const auto words = inst().spiWords()[kTGCs];
    ASSERT_EQ(words.size(), 16u);
    EXPECT_EQ(words[0], 0x0000041Cu);
    EXPECT_EQ(words[14] & 0xF, 0u);
    EXPECT_EQ(words[14] >> 21 & 1, 1u);  // the VCO calibration started
    EXPECT_EQ(inst().reg(0x1000 + 214), 5u);
    // The frequency word waits in the queue for the caller's commit.
    EXPECT_EQ(inst().reg(0x1000 + 13), 0u);
    rf().CommitScratchPadQueue();
    EXPECT_EQ(inst().reg(0x1000 + 13), 4620u);

    // A bit that never sets: the wait ends after 10 ms of (injected) time and goes on.
    inst().setReg(reg::LockStatus, 0);
    mark();
    tg.SetLOFreq(4.72e9);
    EXPECT_EQ(readExchanges(), 101u);
    rf().CommitScratchPadQueue();
    EXPECT_EQ(inst().reg(0x1000 + 13), 4720u);
    EXPECT_EQ(tg.LockWait(), 2000u);
}

TEST_F(ADF5355Emulated, VcoReadbackAndTheBulkBlockOfACachedTuning)
{
    inst().setReg(reg::LockStatus, kTGLockBit);
    LO_ADF5355 tg(rf(), 1, kTGCs);
    tg.SetLOFreq(4.62e9);
    inst().scriptReadback(reg::NormControl, 5, reg::TGVco0, {(2u << 28) | (0x77u << 20), 11u << 20});
    ASSERT_FALSE(rf().IsTransactionOpen());
    tg.CacheVcoSettings();
    EXPECT_FALSE(rf().IsTransactionOpen());  // as the caller had it
    EXPECT_EQ(tg.VcoCache().at(4620000000), (LO_ADF5355::VcoSetting {2, 0x77, 11}));

    // The cached tuning goes out as one block of chip 10 with the VCO word.
    rf().openTransaction();
    tg.SetLOFreq(4.62e9);
    rf().closeTransaction();
    const auto blocks = inst().spiBlockWords();
    ASSERT_EQ(blocks.count(10), 1u);
    const auto& words = blocks.at(10);
    ASSERT_GE(words.size(), 5u);
    EXPECT_EQ(words[1], 0x0060000Bu | (0x77u << 4) | (11u << 12) | (2u << 16));
    EXPECT_EQ(words.back() & 0xF, 0u);
    EXPECT_EQ(tg.LockWait(), 100u);
}

TEST_F(ADF5355Emulated, FirstLoReadbackInsideTheCallersTransaction)
{
    LO_ADF5355 lo1(rf(), 0, kLO1Cs);
    inst().scriptReadback(reg::NormControl, 4, reg::LO1Vco0, {(1u << 28) | (0x10u << 20), 3u << 20});
    rf().openTransaction();
    std::uint32_t coreBand = 0, bias = 0;
    lo1.ReadbackVcoSettings(&coreBand, &bias);
    EXPECT_TRUE(rf().IsTransactionOpen());
    rf().closeTransaction();
    EXPECT_EQ(coreBand, (1u << 28) | (0x10u << 20));
    EXPECT_EQ(bias, 3u << 20);
    std::uint8_t core = 0, band = 0, b = 0;
    lo1.GetVcoSettings(&core, &band, &b);
    EXPECT_EQ(core, 1);
    EXPECT_EQ(band, 0x10);
    EXPECT_EQ(b, 3);
}

}  // namespace
