// The tracking generator and the swept VNA through the connection and its exports on the
// emulated 500/600 instrument with the family's own hardware object: the generator's
// switching, frequency and level reach the instrument's registers and scratch cells, and
// a sweep across a band edge returns the reflection the instrument's bridge applies.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/scratch_cells.hpp"
#include "numa/Vec.hpp"
#include "tests/family500/emulated500_fixture.hpp"

namespace kvx::family500test {
namespace {

namespace scratch = KVX_API::scratch;

// The 500/600 map's tracking-generator register; bit 0 switches the generator on.
constexpr std::uint32_t kTgRegister = 0x35;

class TgVna500E2E : public Emulated500 {
protected:
    std::size_t writesOf(std::uint32_t address, std::uint16_t value)
    {
        std::size_t n = 0;
        for (const auto& w : emu().writeLog())
            n += w.first == address && w.second == value ? 1 : 0;
        return n;
    }
    // A double as the instrument keeps it in four scratch cells.
    double cellDouble(std::uint32_t first)
    {
        std::uint64_t bits = 0;
        for (std::uint32_t i = 0; i < 4; ++i)
            bits |= static_cast<std::uint64_t>(emu().reg(scratch::address(first + i))) << (16 * i);
        double v = 0.0;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
};

TEST_F(TgVna500E2E, SwitchingFrequencyAndLevelReachTheInstrument)
{
    connect();
    emu().clearWriteLog();
    ASSERT_EQ(TRKGEN_SetEnable(true), noError);
    EXPECT_EQ(emu().reg(kTgRegister) & 1, 1);
    EXPECT_EQ(writesOf(scratch::address(scratch::kPulseCount), 100), 1u);
    // The re-tune on the 112 MHz reference: the instrument keeps the override, and LO1's
    // clock synthesizer runs at it.
    EXPECT_EQ(cellDouble(scratch::kReferenceOverride), 112e6);
    EXPECT_EQ(hw().GetCurrentFreqSettings()->LO1ClockFreq, 112e6);

    emu().clearWriteLog();
    ASSERT_EQ(SetTgFreq(1.2e9 + 250), noError);
    EXPECT_EQ(cellDouble(scratch::kTgFreq), 1.2e9 + 500) << "on the 500 Hz grid";
    double tgFreq = 0.0;
    ASSERT_EQ(GetTgFreq(&tgFreq), noError);
    EXPECT_NEAR(tgFreq, 1.2e9 + 500, 1e3);

    for (const auto& [level, word, kept] : {std::tuple {-10.0, 1000, -10.0}, std::tuple {10.0, 64837, 7.0}}) {
        ASSERT_EQ(TRKGEN_SetOutputLevel(level), noError);
        EXPECT_EQ(emu().reg(scratch::address(scratch::kTgOutputLevel)), word) << level;
        double back = 0.0;
        ASSERT_EQ(TRKGEN_GetOutputLevel(&back), noError);
        EXPECT_EQ(back, kept);
    }

    ASSERT_EQ(TRKGEN_SetEnable(false), noError);
    EXPECT_EQ(emu().reg(kTgRegister) & 1, 0);
    EXPECT_EQ(hw().GetReferenceFreqOverride(), 0.0);
    EXPECT_EQ(TRKGEN_SetOutputLevel(-10.0), errorFailed) << "off";
}

TEST_F(TgVna500E2E, SweptVnaAcrossABandEdgeReturnsTheBridgeReflection)
{
    connect();
    ASSERT_EQ(TRKGEN_SetEnable(true), noError);
    // Either side of the generator's 3.7 GHz threshold, mixed with LO1 and then direct.
    // The instrument has one tone; where a point's tone lands in the digitised IF follows
    // from the synthesizers' grids, so the points are chosen where both land alike.
    const auto toneOf = [&](double f) {
        EXPECT_EQ(CONFIG_SetCenterFreq(f), noError);
        const KVX_API::TgState& tg = *hw().GetTgState();
        EXPECT_EQ(tg.MixedWithLO1, f <= 3.7e9 ? 1 : 0);
        return hw().GetCurrentFreqSettings()->DigitalIFFreq + tg.ActualFreq - tg.ReqFreq;
    };
    Numa::VecReal64 freqs;
    double toneHz = 0.0;
    for (int mhz = 1; mhz <= 20 && freqs.GetSize() == 0; ++mhz) {
        const double below = 3.7e9 - mhz * 1e6, above = 3.7e9 + mhz * 1e6;
        toneHz = toneOf(below);
        if (toneOf(above) == toneHz)
            freqs = Numa::VecReal64 {below, above};
    }
    ASSERT_EQ(freqs.GetSize(), 2u) << "no pair of points whose tones land alike";
    ASSERT_NE(hw().FindVNABandIndex(freqs[0]), hw().FindVNABandIndex(freqs[1]));
    kvx::emu::TestSignal tone;
    tone.frequencyHz = toneHz;
    emu().setSignal(tone);
    emu().setPacedRegisterStream(true);
    const std::complex<double> ratio = std::polar(0.5, 0.8);
    emu().setReflection(ratio);

    ASSERT_EQ(dataManager().SetVNAAcquisitionConfigs(freqs, 8192, 0, 0), noError);
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < freqs.GetSize(); ++i) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " point " << i);
            std::uint16_t bits = 0xFFFF;
            double f = 0.0, tgf = 0.0;
            std::complex<double> v;
            KVX_API::Status st = errorFailed;
            // A point answers within 1,000 ms; a slow checking build may need another try.
            for (int attempt = 0; attempt < 30 && st == errorFailed; ++attempt)
                st = dataManager().GetVNAResult(&bits, &f, &tgf, &v);
            ASSERT_EQ(st, noError);
            EXPECT_EQ(f, freqs[i]);
            EXPECT_EQ(bits & 0x2F, 0);
            EXPECT_NEAR(tgf, freqs[i], 1e3);
            // 16-bit records of a tone of 8,000 counts: the ratio holds to one count in 8,000.
            EXPECT_LT(std::abs(v - ratio), 1.0 / 8000.0) << v;
        }
    }
    EXPECT_EQ(dataManager().ResetVNAAcquisitions(), noError);
}

}  // namespace
}  // namespace kvx::family500test
