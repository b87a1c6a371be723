// The alignment through the exports on the emulated instrument: it aligns on the PRBS
// source and writes the normalisation cache, whose PRBS section is the front end's comb
// line by line, and later connections judge the restored cache by the time since the
// alignment and the temperature.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/family500/alignment500_e2e_fixture.hpp"
#include "tests/family500/held_frames500.hpp"
#include "tests/support/skip_clock.hpp"

namespace kvx::family500test {
namespace {

using namespace std::chrono;
using KVX500_API::cCalibration500;

constexpr double kPi = std::numbers::pi;

// A board whose first LO is where its driver sets it: the front end's comb then lies
// where the measurement's tuning record says.
class Alignment500 : public Alignment500OnInstrument {
protected:
    Alignment500() { boardRevision_ = 9; }
};

TEST_F(Alignment500, AnAlignmentWritesTheCacheAndLaterConnectionsJudgeItByAgeAndTemperature)
{
    AlignmentWallClock500 clock;
    kvx::platform::ScopedClock useClock(clock);
    const system_clock::time_point start = system_clock::now();
    clock.set(start);
    constexpr double kBoardDegC = 30.0;
    emu().setBoardTemperature(kBoardDegC);
    connectWithConstants();

    std::uint32_t limit = 0;
    ASSERT_EQ(GetMinutesForFirstAlignment(&limit), noError);
    EXPECT_EQ(limit, 30u);
    ASSERT_EQ(GetMinutesForOtherAlignment(&limit), noError);
    EXPECT_EQ(limit, 120u);

    // Warmed up: the first alignment is due.
    clock.set(start + minutes(31));
    clock.skip(seconds(2));
    bool needed = false, aligned = true;
    ASSERT_EQ(ALIGN_GetAlignmentNeeded(&needed), noError);
    EXPECT_TRUE(needed);
    ASSERT_EQ(ALIGN_RunAlignment(), noError);
    ASSERT_EQ(IsAligned(&aligned), noError);
    EXPECT_TRUE(aligned);
    ASSERT_EQ(ALIGN_GetAlignmentNeeded(&needed), noError);
    EXPECT_FALSE(needed);

    NormCacheFile500 file;
    ASSERT_TRUE(NormCacheFile500::read(cachePath(), file));
    EXPECT_EQ(file.magic, 0x12345678u);
    EXPECT_EQ(file.version, 0x01000001u);
    EXPECT_EQ(file.warm, 1u);
    EXPECT_NEAR(file.temperature, kBoardDegC, 0.01);
    // The alignment's time as the cache keeps it: the reconnects below are counted from it.
    const system_clock::time_point alignedAt {
        duration_cast<system_clock::duration>(nanoseconds(file.ticks * 100))};
    EXPECT_GE(alignedAt, start + minutes(31) - microseconds(1));
    EXPECT_EQ(file.vga.size(), 32u);
    EXPECT_EQ(file.atten.size(), 32u);
    EXPECT_EQ(file.gainCount, 2u);
    ASSERT_EQ(file.prbsFreqs.size(), kPRBSLines);
    ASSERT_EQ(file.hdrFreqs.size(), kHDRLines);
    const std::vector<std::uint32_t> sizes = {4 + 4 * 32, 4 + 4 * 32, 36, 4 + 32 * kPRBSLines, 4 + 24 * kHDRLines};
    EXPECT_EQ(file.sizes, sizes);
    EXPECT_EQ(file.bytes, 384 + 132 + 132 + 36 + (4 + 32 * kPRBSLines) + (4 + 24 * kHDRLines));
    for (std::size_t i = 1; i < kHDRLines; ++i)
        ASSERT_NEAR(file.hdrFreqs[i] - file.hdrFreqs[i - 1], 56e6 / 16383, 1e-6) << i;
    for (std::size_t i = 0; i < kHDRLines; ++i)
        ASSERT_TRUE(std::isfinite(file.hdrLevels[i]) && std::isfinite(file.hdrPhases[i])) << i;

    // The factory table is 0 dB and 0 rad everywhere, so the PRBS section holds the measured
    // comb negated. The comb is the front end's lines about the grid line 786 (43.0054 MHz)
    // relative to it, as the PRBS measurement's state puts them through the IF response;
    // the phases besides turn linearly with the line index by where the record started.
    ASSERT_EQ(dataManager().SetCenterFreq(43e6, false, -1.0), noError);
    ASSERT_EQ(cal().SelectNormalizationSource(3), noError);
    constexpr long kGridLine = 786, K = 457;
    const std::complex<double> centre = frontEnd().prbsLine(kGridLine);
    ASSERT_GT(std::abs(centre), 0.0);
    std::vector<std::complex<double>> residual(kPRBSLines);
    double worstDb = 0.0;
    for (long i = -K; i <= K; ++i) {
        const auto at = static_cast<std::size_t>(i + K);
        const std::complex<double> want = frontEnd().prbsLine(kGridLine + i) / centre;
        worstDb = std::max(worstDb, std::fabs(-file.prbsLevels[at] - 20.0 * std::log10(std::abs(want))));
        residual[at] = std::polar(1.0, -file.prbsPhases[at]) / (want / std::abs(want));
    }
    ASSERT_EQ(cal().SelectNormalizationSource(0), noError);
    EXPECT_LT(worstDb, 0.05);
    // The linear turn is the mean step from line to line; what is left is flat.
    std::complex<double> steps;
    for (std::size_t i = 1; i < kPRBSLines; ++i)
        steps += residual[i] * std::conj(residual[i - 1]);
    const double step = std::arg(steps);
    double worstRad = 0.0;
    for (std::size_t i = 0; i < kPRBSLines; ++i)
        worstRad = std::max(worstRad, std::fabs(std::arg(residual[i] * std::conj(residual[K]) *
                                                         std::polar(1.0, -step * (static_cast<double>(i) - K)))));
    EXPECT_LT(worstRad, 0.01);
    EXPECT_NEAR(file.prbsLevels[K], 0.0, 1e-9);
    EXPECT_NEAR(file.prbsPhases[K], 0.0, 1e-9);

    // Later connections restore the cache; it counts as the alignment within 120 minutes
    // (rounded to the nearest minute) and 3.0 degC. The connection's own time counts too (it
    // waits for the next whole second before it loads the cache), so the reconnect inside the
    // limit comes a margin early; the cache's instrument test holds the exact boundary.
    const struct {
        const char* what;
        seconds age;
        double degC;
        KVX_API::Status load;
    } cases[] = {
        {"119 min later", minutes(119), kBoardDegC, noError},
        {"119 min 30 s later", minutes(119) + seconds(30), kBoardDegC, errorInvalidAlignmentCache},
        {"3.1 degC warmer", minutes(10), kBoardDegC + 3.1, errorInvalidAlignmentCache},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock.set(alignedAt + c.age);
        emu().setBoardTemperature(c.degC);
        clock.skip(seconds(2));
        reconnect();
        EXPECT_EQ(cal().LastCacheLoadStatus(), c.load);
        const bool ok = c.load == noError;
        EXPECT_EQ(cal().GetCorrection(cCalibration500::kHDRCorrection).IsCorrectionEnabled(), ok);
        ASSERT_EQ(IsAligned(&aligned), noError);
        EXPECT_EQ(aligned, ok);
        ASSERT_EQ(ALIGN_GetAlignmentNeeded(&needed), noError);
        EXPECT_EQ(needed, !ok);
    }
}

// The alignment over what a client set and left running: a tuning, a reference level and
// one IQ block whose stream goes on, with the frames of the client's settings held back
// until the alignment's first measurement takes frames.
class AlignmentOverClientSettings500 : public Alignment500 {};

TEST_F(AlignmentOverClientSettings500, StoresTheEntriesOfAnAlignmentFromItsOwnSettings)
{
    kvx::test::SkipClock clock;
    kvx::platform::ScopedClock useClock(clock);
    connectWithConstants();
    // The client's blocks at 3 MHz: at 40 MHz these factory tables give no correction filter.
    ASSERT_EQ(IQBLK_SetIQBandwidth(3e6), noError);
    // The baseline: aligned from a stopped instrument with the settings of the connect.
    ASSERT_EQ(DEVICE_Stop(), noError);
    ASSERT_EQ(ALIGN_RunAlignment(), noError);
    NormCacheFile500 base;
    ASSERT_TRUE(NormCacheFile500::read(cachePath(), base));

    const struct {
        const char* what;
        double centre;
        double level;
    } cases[] = {
        {"level -7 dBm", 1.5e9, -7.0},
        {"level +10 dBm", 1.5e9, 10.0},
        {"level -25 dBm", 1.5e9, -25.0},
        {"centre 1234.5 MHz", 1234.5e6, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(CONFIG_SetCenterFreq(c.centre), noError);
        ASSERT_EQ(CONFIG_SetReferenceLevel(c.level), noError);
        takeClientBlock(dataManager());
        EXPECT_EQ(measureWithFramesHeld(dataManager(), emu(), [] { return ALIGN_RunAlignment(); }), noError);

        NormCacheFile500 file;
        ASSERT_TRUE(NormCacheFile500::read(cachePath(), file));
        const auto worst = [](const auto& got, const auto& want, std::size_t& at) {
            double d = got.size() == want.size() ? 0.0 : std::numeric_limits<double>::infinity();
            for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
                if (std::fabs(static_cast<double>(got[i] - want[i])) > d) {
                    d = std::fabs(static_cast<double>(got[i] - want[i]));
                    at = i;
                }
            return d;
        };
        std::size_t at = 0;
        EXPECT_LT(worst(file.vga, base.vga, at), 0.05) << "IF VGA entry " << at;
        EXPECT_LT(worst(file.atten, base.atten, at), 0.05) << "IF attenuator entry " << at;
        EXPECT_LT(worst(file.prbsLevels, base.prbsLevels, at), 0.05) << "PRBS line " << at;

        // The client's settings are in force again.
        double centre = 0.0, level = 0.0;
        ASSERT_EQ(CONFIG_GetCenterFreq(&centre), noError);
        ASSERT_EQ(CONFIG_GetReferenceLevel(&level), noError);
        EXPECT_EQ(centre, c.centre);
        EXPECT_EQ(level, c.level);
    }
}

}  // namespace
}  // namespace kvx::family500test
