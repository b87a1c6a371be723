// The 500/600 family's synthesizer self tests (LO1 clock, LO1, LO2, tracking-generator LO)
// and POST through the C exports on the emulated instrument: each test on a healthy board
// and on the lock faults the emulator injects, with the texts the report and
// EST_QueryStatus carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/scratch_cells.hpp"
#include "platform/clock.hpp"
#include "tests/family500/selftests500_fixture.hpp"
#include "tests/support/skip_clock.hpp"

namespace kvx::family500test {
namespace {

using Synth = kvx::emu::EmulatedInstrument::Synth500;

// A self test ends by giving the client's tuning back, which waits for one lock.
constexpr std::size_t kRestoreWaits = 1;

TEST_F(SelfTests500, LO1ClockLocksAtItsFourRatesOrReportsTheFailure)
{
    connect();
    const std::size_t waits = emu().lockWaits();
    EXPECT_EQ(run(7), noError);
    EXPECT_EQ(text(7), "PASS. LO1 Clock POST: Locked to all frequencies.");
    EXPECT_EQ(emu().lockWaits() - waits, 4u + kRestoreWaits);

    emu().failLockWaits(1, 0x0800);
    EXPECT_EQ(run(7), errorFailed);
    EXPECT_EQ(text(7), "FAIL. LO1 Clock POST: One or more frequencies failed to lock.");
    EXPECT_NE(reportText().find("LO1 Clock failed to lock to 98.000 MHz, lockRegister=0x"), std::string::npos);
}

class OldBoardSelfTests500 : public SelfTests500 {
protected:
    OldBoardSelfTests500() { boardRevision_ = 5; }
};

TEST_F(OldBoardSelfTests500, LO1ClockIsNotApplicableWithoutItsSynthesizer)
{
    connect();
    EXPECT_EQ(run(7), noError);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(text(7), "PASS. LO1 Clock POST: Test not applicable for this version of HW.");
}

TEST_F(SelfTests500, LO1SweepChecksBothEnds)
{
    // Thousands of lock waits: their settling time passes on the clock, not in real time.
    kvx::test::SkipClock clock;
    kvx::platform::ScopedClock useClock(clock);
    connect();
    setLimit(8, 0, 4.62e9);
    setLimit(8, 1, 8.76e9);
    setLimit(8, 2, 1e6);
    setLimit(8, 3, 0.0);
    const std::size_t waits = emu().lockWaits();
    EXPECT_EQ(run(8), noError);
    EXPECT_EQ(text(8), "PASS. LO1 POST: Locked between 4620 MHz and 8760 MHz.");
    EXPECT_EQ(emu().lockWaits() - waits, 4141u + kRestoreWaits);

    setLimit(8, 2, 2e9);
    emu().setSynthLockFault(Synth::LO1, true);
    EXPECT_EQ(run(8), errorFailed);
    EXPECT_EQ(text(8), "FAIL. LO1 POST: Failed 3 times between 4620 MHz and 8760 MHz.");
    for (const char* f : {"4620", "6620", "8620"})
        EXPECT_EQ(countOf(reportText(), std::string("LO1 POST: Failed to lock LO1 to ") + f + " MHz"), 1) << f;
}

class Lmx500SelfTests : public SelfTests500 {
protected:
    Lmx500SelfTests() { boardRevision_ = 9; }
};

TEST_F(Lmx500SelfTests, FalseLockStopsTheLO1TestBeforeItsSweep)
{
    connect();
    setLimit(8, 2, 1e9);
    EXPECT_EQ(run(8), noError) << text(8);  // the check runs by default on this board

    emu().setFalseLock(Synth::LO1, true);
    const std::size_t waits = emu().lockWaits();
    EXPECT_EQ(run(8), errorFailed);
    EXPECT_EQ(text(8), "FAIL. LO1 POST: Failed 0 times between 4620 MHz and 8760 MHz.");
    EXPECT_NE(reportText().find("LO1 POST: False lock of LO1 detected. Aborting test..."), std::string::npos);
    EXPECT_EQ(emu().lockWaits(), waits + kRestoreWaits) << "no sweep";

    setLimit(8, 3, 0.0);  // no false-lock check
    EXPECT_EQ(run(8), noError);
}

// LO2 on a board whose chain checks one frequency and on one that checks four.
struct LO2Case {
    std::uint8_t revision;
    int failedLines;
};

class LO2SelfTests500 : public SelfTests500, public ::testing::WithParamInterface<LO2Case> {
protected:
    LO2SelfTests500() { boardRevision_ = GetParam().revision; }
};

TEST_P(LO2SelfTests500, ChecksItsFrequenciesAndFindsAFalseLock)
{
    connect();
    emu().setSynthLockFault(Synth::LO2, true);
    EXPECT_EQ(run(9), errorFailed);
    EXPECT_EQ(text(9), "FAIL. LO2 POST: One or more frequencies failed to lock.");
    EXPECT_EQ(countOf(reportText(), "LO2 POST: Failed to lock LO2 to "), GetParam().failedLines);
    EXPECT_NE(reportText().find("LO2 POST: Failed to lock LO2 to 1120 MHz"), std::string::npos);
    emu().setSynthLockFault(Synth::LO2, false);

    emu().setFalseLock(Synth::LO2, true);
    EXPECT_EQ(run(9), errorFailed);
    EXPECT_NE(reportText().find("LO2 POST: False lock detected."), std::string::npos);
    EXPECT_EQ(countOf(reportText(), "LO2 POST: Failed to lock"), 0);
}

TEST_P(LO2SelfTests500, LocksAtItsFrequencies)
{
    connect();
    EXPECT_EQ(run(9), noError) << reportText();
    EXPECT_EQ(text(9), "PASS. LO2 POST: Locked to all frequencies.");
    EXPECT_FALSE(emu().synthOff(Synth::LO2)) << "powered and switched on again";
}

INSTANTIATE_TEST_SUITE_P(Boards, LO2SelfTests500, ::testing::Values(LO2Case {9, 1}, LO2Case {11, 4}));

TEST_F(SelfTests500, TrackingGeneratorLOLocksAndFindsAFalseLock)
{
    connect();
    setLimit(10, 2, 500e6);
    EXPECT_EQ(run(10), noError);
    EXPECT_EQ(text(10), "PASS. TGLO POST: Locked between 3700 MHz and 7500 MHz.");
    EXPECT_TRUE(emu().synthOff(Synth::TG)) << "left off";

    setLimit(10, 3, 1.0);
    emu().setFalseLock(Synth::TG, true);
    EXPECT_EQ(run(10), errorFailed);
    EXPECT_EQ(text(10), "FAIL. TGLO POST: Failed 0 times between 3700 MHz and 7500 MHz.");
    EXPECT_NE(reportText().find("TGLO POST: False Lock at 3700 MHz"), std::string::npos);

    emu().setFalseLock(Synth::TG, false);
    emu().failLockWaits(100, 0x0080);
    EXPECT_EQ(run(10), errorFailed);
    EXPECT_NE(reportText().find("TGLO POST: Lock Failure at 3700 MHz"), std::string::npos);
    EXPECT_EQ(text(10), "FAIL. TGLO POST: Failed 8 times between 3700 MHz and 7500 MHz.");
}

int gEnableChanges = 0;
void countEnableChange() { ++gEnableChanges; }

// The client's generator as the host reads it and as the instrument holds it.
struct Generator {
    bool on = false;
    double freq = 0.0, level = 0.0;
    double scratchFreq = 0.0;  // the frequency the instrument was last given
    std::uint16_t scratchLevel = 0;
    bool synthOff = true;
    bool operator==(const Generator&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Generator& g)
{
    return os << "on " << g.on << ", " << g.freq << " Hz, " << g.level << " dBm; instrument: " << g.scratchFreq
              << " Hz, level word " << g.scratchLevel << ", synthesizer off " << g.synthOff;
}

// A self test of the generator's LO with the client's generator on at its own frequency
// and level (away from the centre frequency, which the generator follows when it is
// written): afterwards the generator reads back as it was, the instrument holds it, and
// so it stays across the next acquisition. The client is told of no change.
TEST_F(SelfTests500, TrackingGeneratorLOTestGivesTheClientsGeneratorBack)
{
    struct Case {
        bool falseLockCheck;  // switches the generator off and on at every step
        double freq, level;
    };
    const Case cases[] = {{false, 2.4e9, -12.5}, {true, 5.2e9, -30.0}, {true, 1.1e9, 3.25}};
    const auto generator = [&] {
        Generator g;
        EXPECT_EQ(GetTgEnable(&g.on), noError);
        if (g.on) {
            EXPECT_EQ(GetTgFreq(&g.freq), noError);
            EXPECT_EQ(GetTgOutputLevel(&g.level), noError);
        }
        std::uint64_t bits = 0;
        for (unsigned i = 0; i < 4; ++i)
            bits |= static_cast<std::uint64_t>(emu().reg(KVX_API::scratch::address(KVX_API::scratch::kTgFreq + i)))
                << (16 * i);
        std::memcpy(&g.scratchFreq, &bits, sizeof bits);
        g.scratchLevel = emu().reg(KVX_API::scratch::address(KVX_API::scratch::kTgOutputLevel));
        g.synthOff = emu().synthOff(Synth::TG);
        return g;
    };
    connect();
    ASSERT_EQ(CONFIG_SetCenterFreq(1.5e9), noError);
    ASSERT_EQ(IQBLK_SetIQRecordLength(1024), noError);
    setLimit(10, 2, 500e6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freq);
        ASSERT_EQ(SetTgEnable(true), noError);
        ASSERT_EQ(SetTgOutputLevel(c.level), noError);
        ASSERT_EQ(SetTgFreq(c.freq), noError);
        const Generator before = generator();
        ASSERT_TRUE(before.on);
        ASSERT_NEAR(before.freq, c.freq, 1e6);
        ASSERT_EQ(before.level, c.level);
        ASSERT_FALSE(before.synthOff);
        setLimit(10, 3, c.falseLockCheck ? 1.0 : 0.0);
        gEnableChanges = 0;
        ASSERT_EQ(SetTgEnableChangeCallback(countEnableChange), noError);
        EXPECT_EQ(run(10), noError) << reportText();
        ASSERT_EQ(SetTgEnableChangeCallback(nullptr), noError);
        EXPECT_EQ(gEnableChanges, 0);
        EXPECT_EQ(text(10), "PASS. TGLO POST: Locked between 3700 MHz and 7500 MHz.");
        EXPECT_EQ(generator(), before);
        // The next acquisition runs with it.
        ASSERT_EQ(IQBLK_AcquireIQData(), noError);
        bool ready = false;
        for (int i = 0; i < 100 && !ready; ++i)
            ASSERT_EQ(IQBLK_WaitForIQDataReady(100, &ready), noError);
        EXPECT_TRUE(ready);
        std::vector<float> iq(2048);
        int got = 0;
        EXPECT_EQ(IQBLK_GetIQData(iq.data(), &got, 1024), noError);
        EXPECT_EQ(IQBLK_FinishedIQData(), noError);
        EXPECT_EQ(generator(), before);
        ASSERT_EQ(DEVICE_Stop(), noError);
    }
    // A generator the client left off stays off.
    ASSERT_EQ(SetTgEnable(false), noError);
    EXPECT_EQ(run(10), noError);
    bool on = true;
    EXPECT_EQ(GetTgEnable(&on), noError);
    EXPECT_FALSE(on);
    EXPECT_TRUE(emu().synthOff(Synth::TG));
}

class NoTGSelfTests500 : public SelfTests500 {
protected:
    void SetUp() override
    {
        SelfTests500::SetUp();
        kvx::emu::Board500 board = *emu().board500();
        board.trackingGenerator = false;
        emu().setBoard500(board);
    }
};

TEST_F(NoTGSelfTests500, TrackingGeneratorTestIsNotApplicableAndWritesNothing)
{
    connect();
    EXPECT_EQ(run(10), noError);
    EXPECT_EQ(status_, 2);
    EXPECT_EQ(text(10), "TGLO POST: TG not installed.");
    EXPECT_EQ(reportText(), "");
}

TEST_F(SelfTests500, PostWithOneFaultFails)
{
    connect();
    emu().setTestRegisterStuckBits(0x8000, 0x8000);
    EXPECT_EQ(EST_RunPOST(1), errorPOSTDiagFailure);
    EXPECT_FALSE(EST_GetPOSTSuccess());
    char buf[EST_STATUS_TEXT_CAPACITY] = {};
    std::int32_t st = -1;
    ASSERT_EQ(EST_QueryStatus(0, &st, buf), noError);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(std::string(buf), "FPGA WR/RD       -- FAIL. 17 successful reads, 17 failures.");
}
}  // namespace
}  // namespace kvx::family500test
