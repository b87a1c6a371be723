// RF and acquisition settings of the connection object against the emulated instrument,
// with a back-end whose hardware object writes one marker register per setting: repeated
// equal values write nothing, a cache reset writes everything again, a never-locking LO
// gives 3009 and leaves the tuning pending, and the preset restores the family's values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "common/chw.hpp"
#include "common/rfcontrol_base.hpp"
#include "tests/api/connection/test_backend.hpp"

namespace {

using namespace KVX_API;
using kvx::conntest::ConnFixture;

// Marker registers of the settings hardware (free addresses of the test register map).
constexpr std::uint32_t kTuneReg = kvx::conntest::kSetterMarkRegister;
// markerWrites() picks markers by address range, from kNarrowReg up to kTuneReg. A new marker
// register must lie between those two, or its writes are not counted.
constexpr std::uint32_t kLevelReg = 0x7D;
constexpr std::uint32_t kPreampReg = 0x7C;
constexpr std::uint32_t kAttenReg = 0x7B;
constexpr std::uint32_t kAutoReg = 0x7A;
constexpr std::uint32_t kPathReg = 0x79;
constexpr std::uint32_t kNarrowReg = 0x78;

// Shared between the tests and the hardware object, which the data manager constructs itself, so a
// test has no direct handle on it. Tests steer the object by writing fields here and read its
// counters back.
struct HWState {
    bool lo1Locks = true;
    // Counts every call of the hardware tuning, including refused ones, so re-tunes after a
    // missing lock show up as extra counts.
    int tunes = 0;
    // Counts only the switch-on calls, while force holds the current state. Together they tell
    // "was forced once" from "is still forced".
    int forceUpdates = 0;
    bool force = false;
    bool preamp = false;
    bool autoAtten = true;
    double attenSetting = 0.0;
    std::uint32_t path = 0;
    bool narrow = false;
    // Last frequency the hardware accepted. A refused tuning leaves it alone.
    double tuned = 0.0;
};
HWState gHw;

// Each setter writes its marker register through the RF control, so the write lands in the
// emulated instrument's log, and then updates gHw. The getters answer from gHw, which lets a test
// change the apparent hardware state without causing a write.
class SettingsHW : public cHW {
public:
    SettingsHW(DataManagerBase& dm, RFControlBase& rf) : cHW(dm), rf_(rf) {}
    RFControlBase* GetRFControl() override { return &rf_; }
    CenterFreqSettings* GetCurrentFreqSettings() override { return &freq_; }
    RefLevelSettings* GetCurrentRefLevelSettings() override { return &ref_; }
    LevelConstants GetLevelConstants() override { return {}; }
    HardwareCapabilities* GetHardwareCapabilities() override { return &caps_; }
    // The range tests and the preset test depend on these numbers: 6.3e9 and 1e3 are refused
    // against the two frequency limits, and the preset must bring back 2.4e9, -5.0, 10e6 and 2048.
    void GetHardwareLimits(HardwareLimits* l) override
    {
        l->MaxCenterFreq = 6.2e9;
        l->MinCenterFreq = 9e3;
        l->PresetCenterFreq = 2.4e9;
        l->PresetRefLevel = -5.0;
        l->PresetIQBandwidth = 10e6;
        l->PresetRecordLength = 2048;
    }
    void SetFrameDescriptor(std::uint16_t id) override { rf_.SetFrameDescriptor(id); }
    Status SetCenterFreq(double cf, bool, double) override
    {
        // Counting and marking come before the sign check, so a refused negative frequency still
        // shows that the call reached the hardware.
        ++gHw.tunes;
        rf_.writeRegister(kTuneReg, 1);
        if (cf < 0)
            return 302;
        gHw.tuned = cf;
        return 0;
    }
    // A missing lock is reported through the flag while the status stays 0, so the 3009 that the
    // tests expect has to come from the caller's lock wait.
    Status CheckLo1LockStatus(bool* locked, std::uint32_t) override
    {
        *locked = gHw.lo1Locks;
        return 0;
    }
    Status GetTunedCenterFreq(double* cf) override
    {
        *cf = gHw.tuned;
        return 0;
    }
    double GetDigitalIFFreq() override { return 28e6; }
    // Only the fact of the write is recorded; the level itself is dropped here.
    Status SetReferenceLevel(double) override
    {
        rf_.writeRegister(kLevelReg, 1);
        return 0;
    }
    void SetForceUpdate(bool on) override
    {
        gHw.force = on;
        gHw.forceUpdates += on ? 1 : 0;
    }
    bool GetPreampEnable() override { return gHw.preamp; }
    void SetPreampEnable(bool on) override
    {
        rf_.writeRegister(kPreampReg, on);
        gHw.preamp = on;
    }
    float GetRFAttenuatorStepSize() override { return 1.0f; }
    // A fixed value unlike any setting used in the tests, so a result of 25.0 identifies the
    // attenuation in effect and not the user's setting.
    double GetRFAttenuator() override { return 25.0; }
    double GetRFAttenuatorSetting() override { return gHw.attenSetting; }
    void SetRFAttenuatorSetting(double dB) override
    {
        // The cast drops any fraction: a setting of 10.0 is logged as register value 10, while gHw
        // keeps the full double.
        rf_.writeRegister(kAttenReg, static_cast<std::uint32_t>(dB));
        gHw.attenSetting = dB;
    }
    bool GetAutoAttenuationMode() override { return gHw.autoAtten; }
    void SetAutoAttenuationMode(bool on) override
    {
        rf_.writeRegister(kAutoReg, on);
        gHw.autoAtten = on;
    }
    std::uint32_t GetSignalPathOptimizationMode() override { return gHw.path; }
    void SetSignalPathOptimizationMode(std::uint32_t m) override
    {
        rf_.writeRegister(kPathReg, m);
        gHw.path = m;
    }
    bool GetNarrowFilterSelect() override { return gHw.narrow; }
    void SetNarrowFilterSelect(bool on) override
    {
        rf_.writeRegister(kNarrowReg, on);
        gHw.narrow = on;
    }

private:
    // Borrowed from the caller of the construct hook, so it must outlive this object.
    RFControlBase& rf_;
    CenterFreqSettings freq_ {};
    RefLevelSettings ref_ {};
    HardwareCapabilities caps_ {};
};

// Builds the object in storage supplied by the caller, whose size and alignment come from
// hwLayout. Layout and hook must therefore name the same class.
cHW* constructSettingsHW(void* s, FamilyContext&, DataManagerBase& dm, RFControlBase& rf)
{
    return ConstructInPlace<SettingsHW>(s, dm, rf);
}

// Takes the recording back-end of family 0 and swaps only the hardware object, so calibration,
// definitions and product object stay the recording ones.
const BackendExports& settingsExports()
{
    // Built once, on the first call. The static storage keeps the address valid for the data
    // managers that are handed this pointer.
    static const BackendExports e = [] {
        BackendExports x = kvx::conntest::recordingExports(0);
        x.hwLayout = LayoutOf<SettingsHW>();
        x.constructHW = &constructSettingsHW;
        return x;
    }();
    return e;
}

// Each test calls connect() first and then measures writes as differences, because both counting
// helpers empty the instrument's write log.
class Settings : public ConnFixture {
protected:
    // Returns a connected data manager with clean counters. It uses EXPECT because the ASSERT
    // macros return without a value and so cannot be used in a function that returns a reference.
    cDataManager& connect()
    {
        // Must precede the connect, which already tunes the hardware; state left by an earlier
        // test would otherwise leak in.
        gHw = HWState {};
        kvx::emu::InstrumentConfig cfg;
        cfg.family = 0;
        // With false no recording back-end is installed, and the settings back-end is registered
        // below before Connect needs it.
        auto& dm = make(cfg, false);
        dm.UseBackendExports(0, &settingsExports());
        EXPECT_EQ(dm.Connect(0, true), 0);
        // Drops the writes and counts of the connect itself. gHw.tuned is kept on purpose, since a
        // later test reads the connect's 2.4e9 from it.
        inst().clearWriteLog();
        gHw.tunes = 0;
        gHw.forceUpdates = 0;
        return dm;
    }
    // Writes of the marker registers since the last call, by register.
    std::map<std::uint32_t, int> markerWrites()
    {
        // Registers that were not written are absent from the map, so indexing gives 0 and empty()
        // means that no marker was touched.
        std::map<std::uint32_t, int> n;
        for (const auto& [addr, value] : inst().writeLog())
            if (addr >= kNarrowReg && addr <= kTuneReg)
                ++n[addr];
        // Clears the whole log, not just the markers, so a following allWrites() does not see the
        // other writes of the same period either.
        inst().clearWriteLog();
        return n;
    }
    // Every write since the last call.
    std::size_t allWrites()
    {
        const std::size_t n = inst().writeLog().size();
        inst().clearWriteLog();
        return n;
    }
};

// The values differ from the state after the connect (for example preamp false to true, path 0 to
// 2, attenuation 0 to 10), so the first call of each case has something to write.
TEST_F(Settings, RepeatedEqualValuesWriteNothing)
{
    auto& dm = connect();
    struct Case {
        const char* name;
        std::function<Status()> set;
        std::uint32_t reg;  // marker the first call writes; 0: any write counts
    } cases[] = {
        {"SetCenterFreq", [&] { return dm.SetCenterFreq(1e9); }, kTuneReg},
        {"SetCenterFreq with IF", [&] { return dm.SetCenterFreq(1.2e9, false, 28e6); }, kTuneReg},
        {"SetReferenceLevel", [&] { return dm.SetReferenceLevel(-12.0); }, kLevelReg},
        {"SetPreampEnable", [&] { return dm.SetPreampEnable(true); }, kPreampReg},
        {"SetRFAttenuator", [&] { return dm.SetRFAttenuator(10.0); }, kAttenReg},
        {"SetAutoAttenuationMode", [&] { return dm.SetAutoAttenuationMode(false); }, kAutoReg},
        {"SetSignalPathOptimizationMode", [&] { return dm.SetSignalPathOptimizationMode(2); }, kPathReg},
    };
    // Empties the log so that the first case counts its own writes only.
    allWrites();
    for (const Case& c : cases) {
        ASSERT_EQ(c.set(), 0) << c.name;
        // Reading the markers also clears the log, which makes the allWrites() check after the
        // repeat count the second call alone.
        if (c.reg != 0)
            EXPECT_EQ(markerWrites()[c.reg], 1) << c.name << ": the first call reaches the hardware";
        else
            EXPECT_GT(allWrites(), 0u) << c.name;
        ASSERT_EQ(c.set(), 0) << c.name;
        EXPECT_EQ(allWrites(), 0u) << c.name << ": an equal value writes nothing";
    }
    // Two cases tune, each once; their repeats add nothing.
    EXPECT_EQ(gHw.tunes, 2);
}

// Both settings are made clean first, and the reset is given the very same values, so the writes
// seen afterwards come from the reset and not from a change of value.
TEST_F(Settings, CacheResetForcesEveryWriteAgain)
{
    auto& dm = connect();
    ASSERT_EQ(dm.SetCenterFreq(1e9), 0);
    ASSERT_EQ(dm.SetReferenceLevel(-10.0), 0);
    markerWrites();
    dm.ResetCachedValues(1e9, -10.0);
    auto n = markerWrites();
    EXPECT_EQ(n[kTuneReg], 1);
    EXPECT_EQ(n[kLevelReg], 1);
    // One switch-on with force false at the end means the forcing spans just the rewrite. Left on,
    // it would outlive the reset.
    EXPECT_EQ(gHw.forceUpdates, 1);
    EXPECT_FALSE(gHw.force) << "force update is switched off again";
    EXPECT_FALSE(dm.Path().CenterFreqDirty());
    EXPECT_FALSE(dm.Path().ReferenceLevelDirty());
    // Clean again: equal values write nothing.
    ASSERT_EQ(dm.SetCenterFreq(1e9), 0);
    ASSERT_EQ(dm.SetReferenceLevel(-10.0), 0);
    EXPECT_TRUE(markerWrites().empty());
}

// The tune counter tells the attempts apart: each attempt without a lock costs 1 + 5 = 6 tunings,
// an attempt with a lock costs 1, and a repeat of a clean value costs 0.
TEST_F(Settings, NeverLockingLOGives3009AndStaysPending)
{
    auto& dm = connect();
    gHw.lo1Locks = false;
    EXPECT_EQ(dm.SetCenterFreq(2e9), 3009);
    EXPECT_EQ(gHw.tunes, 6) << "the tuning and five re-tunes";
    EXPECT_TRUE(dm.Path().CenterFreqDirty());
    double cf = 0;
    // The getter reports the requested frequency even while it is pending, so a caller cannot tell
    // from it whether the LO locked.
    ASSERT_EQ(dm.GetCenterFreq(&cf), 0);
    EXPECT_EQ(cf, 2e9);
    // The same value is tried again because it never took.
    EXPECT_EQ(dm.SetCenterFreq(2e9), 3009);
    // 6 + 6: the pending mark defeats the equal-value shortcut, and the full series of re-tunes
    // runs again.
    EXPECT_EQ(gHw.tunes, 12);
    // So does the next run's preparation.
    EXPECT_EQ(dm.PrepareForRun(), 3009);
    EXPECT_EQ(gHw.tunes, 18);
    // Once the LO locks the value takes and repeats are free.
    gHw.lo1Locks = true;
    EXPECT_EQ(dm.SetCenterFreq(2e9), 0);
    // 18 + 1: the first tuning locks, so no re-tune follows and the pending mark is cleared.
    EXPECT_EQ(gHw.tunes, 19);
    EXPECT_FALSE(dm.Path().CenterFreqDirty());
    EXPECT_EQ(dm.SetCenterFreq(2e9), 0);
    EXPECT_EQ(gHw.tunes, 19);
}

TEST_F(Settings, FailedTuningReturnsItsCodeAndStaysDirty)
{
    auto& dm = connect();
    // The count of 1 below shows that -5.0 gets as far as the hardware object, so 302 here is the
    // hardware's own code passed through.
    EXPECT_EQ(dm.SetCenterFreq(-5.0, false, -1.0), 302);
    EXPECT_TRUE(dm.Path().CenterFreqDirty());
    EXPECT_EQ(gHw.tunes, 1) << "no lock wait after a failed tuning";
}

// The dirty column says whether a setter leaves the reference level to be applied again. The
// attenuator does so only with automatic attenuation off, and setting the reference level itself
// leaves nothing pending, because it is written at once.
TEST_F(Settings, GainPlanRequestsMarkTheReferenceLevel)
{
    auto& dm = connect();
    struct Case {
        const char* name;
        // Changes gHw directly instead of calling a setter, so the precondition neither writes a
        // register nor marks anything dirty.
        std::function<void()> arrange;
        std::function<Status()> set;
        bool dirty;
    } cases[] = {
        {"attenuator with automatic attenuation", [] { gHw.autoAtten = true; },
         [&] { return dm.SetRFAttenuator(10.0); }, false},
        {"attenuator without automatic attenuation", [] { gHw.autoAtten = false; },
         [&] { return dm.SetRFAttenuator(12.0); }, true},
        {"preamplifier", [] {}, [&] { return dm.SetPreampEnable(true); }, true},
        {"signal path", [] {}, [&] { return dm.SetSignalPathOptimizationMode(1); }, true},
        {"automatic attenuation", [] { gHw.autoAtten = false; }, [&] { return dm.SetAutoAttenuationMode(true); }, true},
        {"narrow filter", [] {}, [&] { return dm.SetNarrowFilterSelect(true); }, false},
        {"reference level of another value", [] {}, [&] { return dm.SetReferenceLevel(-30.0); }, false},
    };
    // Lowered by one before every case, giving -8, -9 and so on to -14. Each value is new, so the
    // call really applies the level and clears the mark left by the previous case.
    double level = -7.0;
    for (const Case& c : cases) {
        ASSERT_EQ(dm.SetReferenceLevel(level -= 1.0), 0);
        ASSERT_FALSE(dm.Path().ReferenceLevelDirty());
        c.arrange();
        ASSERT_EQ(c.set(), 0) << c.name;
        EXPECT_EQ(dm.Path().ReferenceLevelDirty(), c.dirty) << c.name;
    }
    double atten = 0;
    // The source of the reading depends on the mode: automatic gives the hardware's 25.0, manual
    // gives the 12.0 stored by the second case.
    gHw.autoAtten = true;
    ASSERT_EQ(dm.GetRFAttenuator(&atten), 0);
    EXPECT_EQ(atten, 25.0) << "the attenuation in effect";
    gHw.autoAtten = false;
    ASSERT_EQ(dm.GetRFAttenuator(&atten), 0);
    EXPECT_EQ(atten, 12.0) << "the user's setting";
}

TEST_F(Settings, RangeAndCodeTable)
{
    auto& dm = connect();
    float f = 0;
    bool b = false;
    std::uint32_t u = 0;
    // Every ordered comparison with NaN is false, so a plain "below minimum or above maximum" test
    // would let it through; the NaN rows pin down that it is refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // The lambdas capture the locals above by reference, so those must stay alive until the
        // loop has run.
        std::function<Status()> call;
        Status expected;
    } cases[] = {
        {"centre frequency NaN", [&] { return dm.SetCenterFreq(nan); }, 302},
        {"centre frequency below the limit", [&] { return dm.SetCenterFreq(1e3); }, 302},
        {"centre frequency above the limit", [&] { return dm.SetCenterFreq(6.3e9); }, 302},
        {"centre frequency at the limit", [&] { return dm.SetCenterFreq(6.2e9); }, 0},
        {"internal centre frequency inf", [&] { return dm.SetCenterFreqInternal(INFINITY); }, 302},
        {"reference level NaN", [&] { return dm.SetReferenceLevel(nan); }, 302},
        {"IQ bandwidth 0", [&] { return dm.SetIQBandwidth(0.0); }, 302},
        {"IQ bandwidth NaN", [&] { return dm.SetIQBandwidth(nan); }, 302},
        {"attenuator NaN", [&] { return dm.SetRFAttenuator(nan); }, 302},
        {"reference source 4", [&] { return dm.SetFrequencyReferenceSource(4); }, 302},
        {"GNSS correction status", [&] { return dm.GetGnssFreqRefCorrectionStatus(&u, &u); }, 0},
        {"step size", [&] { return dm.GetAttenuatorStepSize(&f); }, 0},
        {"null centre frequency", [&] { return dm.GetCenterFreq(nullptr); }, 302},
        {"null reference level", [&] { return dm.GetReferenceLevel(nullptr); }, 302},
        {"null step", [&] { return dm.GetAttenuatorStepSize(nullptr); }, 302},
        {"null preamp", [&] { return dm.GetPreampEnable(nullptr); }, 302},
        {"null narrow filter", [&] { return dm.GetNarrowFilterSelect(nullptr); }, 302},
        {"null input", [&] { return dm.GetInputEnable(nullptr); }, 302},
        {"null reference out", [&] { return dm.GetInternalReferenceOut(nullptr); }, 302},
        {"null external enable", [&] { return dm.GetExternalRefEnable(nullptr); }, 302},
        {"null reference source", [&] { return dm.GetFrequencyReferenceSource(nullptr); }, 302},
        {"null user text", [&] { return dm.GetFreqRefUserSetting(nullptr); }, 302},
        {"external enable", [&] { return dm.GetExternalRefEnable(&b); }, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_FALSE(b);
}

// Every value set first differs from its preset (1e9 against 2.4e9, -30 against -5, 5000 against
// 2048), so a preset that skipped one would be noticed.
TEST_F(Settings, PresetRestoresTheFamilyValues)
{
    auto& dm = connect();
    ASSERT_EQ(dm.SetCenterFreq(1e9), 0);
    ASSERT_EQ(dm.SetReferenceLevel(-30.0), 0);
    ASSERT_EQ(dm.SetIQBandwidth(1e6), 0);
    ASSERT_EQ(dm.SetIQRecordLength(5000), 0);
    ASSERT_EQ(dm.SetTriggerMode(1), 0);
    // Discards the writes and forced updates of the set-up, leaving only those of the preset to be
    // counted.
    markerWrites();
    gHw.forceUpdates = 0;

    ASSERT_EQ(dm.Preset(), 0);
    double d = 0;
    ASSERT_EQ(dm.GetCenterFreq(&d), 0);
    EXPECT_EQ(d, 2.4e9);
    ASSERT_EQ(dm.GetReferenceLevel(&d), 0);
    EXPECT_EQ(d, -5.0);
    ASSERT_EQ(dm.GetIQBandwidth(&d), 0);
    EXPECT_EQ(d, 10e6);
    EXPECT_EQ(dm.IQRecordLength(), 2048u);
    EXPECT_EQ(dm.TriggerMode(), 0u);
    EXPECT_EQ(gHw.forceUpdates, 1) << "the preset writes every setting again";
    auto n = markerWrites();
    // Exactly one: the preset applies each value once, not once when it is stored and again under
    // the forced update.
    EXPECT_EQ(n[kTuneReg], 1);
    EXPECT_EQ(n[kLevelReg], 1);
    EXPECT_FALSE(dm.Path().CenterFreqDirty());
    EXPECT_FALSE(dm.Path().ReferenceLevelDirty());
}

// The two internal setters differ: the frequency is only stored and marked, while the level is
// written immediately.
TEST_F(Settings, InternalSettersWaitForTheRun)
{
    auto& dm = connect();
    ASSERT_EQ(dm.SetCenterFreqInternal(3e9), 0);
    EXPECT_EQ(gHw.tunes, 0) << "applied by the next run";
    EXPECT_TRUE(dm.Path().CenterFreqDirty());
    // A pending frequency also asks for the level to be applied again; setting the level
    // afterwards satisfies that request and clears it.
    EXPECT_TRUE(dm.Path().ReapplyReferenceLevel());
    ASSERT_EQ(dm.Path().SetReferenceLevelInternal(-3.0), 0);
    EXPECT_FALSE(dm.Path().ReapplyReferenceLevel());
    EXPECT_EQ(markerWrites()[kLevelReg], 1) << "written directly, inside the caller's transaction";
    ASSERT_EQ(dm.Path().SetReferenceLevelInternal(-3.0), 0);
    EXPECT_TRUE(markerWrites().empty());
    // This reads what the hardware is tuned to, not the request, so the pending 3e9 must not
    // appear.
    double tuned = 0, at = 0;
    ASSERT_EQ(dm.Path().GetTunedCenterFreq(&tuned), 0);
    EXPECT_EQ(tuned, 2.4e9) << "still the preset tuning of the connect";
    ASSERT_EQ(dm.Path().GetCenterFreqAtSampledIF(&at), 0);
    EXPECT_EQ(at, 28e6);
}

// The source is worked out from the DAC value as well: start reads as source 0, while start + 7
// belongs to no source and reads as 999.
TEST_F(Settings, FrequencyReferenceSourceAndDac)
{
    auto& dm = connect();
    std::uint32_t source = 0, dac = 0, start = 0;
    ASSERT_EQ(dm.GetValueRefOscDac(&start), 0);
    ASSERT_EQ(dm.GetFrequencyReferenceSource(&source), 0);
    EXPECT_EQ(source, 0u);
    ASSERT_EQ(dm.SetValueRefOscDac(start + 7), 0);
    ASSERT_EQ(dm.GetFrequencyReferenceSource(&source), 0);
    EXPECT_EQ(source, 999u);
    // The user source without a valid user setting falls back to the factory value.
    ASSERT_EQ(dm.SetFrequencyReferenceSource(3), 0);
    ASSERT_EQ(dm.GetValueRefOscDac(&dac), 0);
    EXPECT_EQ(dac, start);
    ASSERT_EQ(dm.GetFrequencyReferenceSource(&source), 0);
    EXPECT_EQ(source, 0u);
    // With a user setting the user value is used.
    ASSERT_EQ(dm.SetValueRefOscDac(start + 3), 0);
    // A null text stores the DAC value currently set, here start + 3, as the user setting.
    ASSERT_EQ(dm.SetFreqRefUserSetting(nullptr), 0);
    EXPECT_TRUE(dm.UserSetting().valid);
    // Moves the DAC away from the user value, so the start + 3 read below can only have been
    // loaded by selecting source 3.
    ASSERT_EQ(dm.SetValueRefOscDac(start), 0);
    ASSERT_EQ(dm.SetFrequencyReferenceSource(3), 0);
    ASSERT_EQ(dm.GetValueRefOscDac(&dac), 0);
    EXPECT_EQ(dac, start + 3);
    ASSERT_EQ(dm.GetFrequencyReferenceSource(&source), 0);
    EXPECT_EQ(source, 3u);
    // Steps never wrap.
    ASSERT_EQ(dm.SetValueRefOscDac(0), 0);
    // A step down from 0 stays at 0; an unsigned wrap would jump to the top of the range.
    ASSERT_EQ(dm.IncDecValueRefOscDac(false), 0);
    ASSERT_EQ(dm.GetValueRefOscDac(&dac), 0);
    EXPECT_EQ(dac, 0u);
}

// Selection and read-back of the frequency reference, with and without a GNSS handler.
TEST_F(Settings, FrequencyReferenceTable)
{
    auto& dm = connect();
    ASSERT_NE(dm.Gnss().Handler(), nullptr) << "every family gets a handler";
    std::uint32_t factory = 0;
    ASSERT_EQ(dm.GetValueRefOscDac(&factory), 0);
    // The row order matters. A stored user setting and a destroyed handler both last for the rest
    // of the test, so rows without a setting come first and rows without a handler last.
    struct Case {
        const char* name;
        bool handler;
        bool user;  // a valid user setting of factory + 5
        bool extLocks;
        std::uint32_t source;
        Status set;
        // Source read back after the call. A refused external or GNSS source falls back to the
        // user setting if one is valid (3, offset 5), otherwise to the factory value (0, offset
        // 0).
        std::uint32_t get;
        std::uint32_t dac;  // offset from the factory value
    } cases[] = {
        {"internal", true, false, true, 0, 0, 0, 0},
        {"external", true, false, true, 1, 0, 1, 0},
        {"external not locking", true, false, false, 1, errorFailed, 0, 0},
        {"GNSS", true, false, true, 2, 0, 2, 0},
        {"user without a setting", true, false, true, 3, 0, 0, 0},
        {"4", true, false, true, 4, errorParameter, 0, 0},
        {"user", true, true, true, 3, 0, 3, 5},
        {"external not locking with a setting", true, true, false, 1, errorFailed, 3, 5},
        {"GNSS with a setting", true, true, true, 2, 0, 2, 0},
        {"no handler: internal", false, true, true, 0, 0, 0, 0},
        {"no handler: external", false, true, true, 1, 0, 1, 0},
        {"no handler: GNSS", false, true, true, 2, errorGNSSNotEnabled, 3, 5},
    };
    for (const Case& c : cases) {
        if (!c.handler)
            dm.Gnss().DestroyHandler();
        if (c.user && !dm.UserSetting().valid) {
            // Storing with a null text takes the current DAC, so it has to be set to factory + 5
            // first.
            ASSERT_EQ(dm.SetValueRefOscDac(factory + 5), 0);
            ASSERT_EQ(dm.SetFreqRefUserSetting(nullptr), 0);
        }
        // Locking is allowed while the row returns to source 0, which restores the factory DAC,
        // and only then set as the row asks. Each row thus starts from the same state.
        kvx::conntest::setExternalReferenceLocks(true);
        ASSERT_EQ(dm.SetFrequencyReferenceSource(0), 0) << c.name;
        kvx::conntest::setExternalReferenceLocks(c.extLocks);
        EXPECT_EQ(dm.SetFrequencyReferenceSource(c.source), c.set) << c.name;
        std::uint32_t source = 0, dac = 0;
        EXPECT_EQ(dm.GetFrequencyReferenceSource(&source), 0) << c.name;
        EXPECT_EQ(source, c.get) << c.name;
        ASSERT_EQ(dm.GetValueRefOscDac(&dac), 0);
        EXPECT_EQ(dac, factory + c.dac) << c.name;
    }
    // The flag is global and the fixture does not reset it, so it is put back for the tests that
    // follow.
    kvx::conntest::setExternalReferenceLocks(true);
    // Another DAC value matches no source.
    ASSERT_EQ(dm.SetFrequencyReferenceSource(0), 0);
    // Offset 9 equals neither the factory value (0) nor the stored user value (5).
    ASSERT_EQ(dm.SetValueRefOscDac(factory + 9), 0);
    std::uint32_t source = 0;
    ASSERT_EQ(dm.GetFrequencyReferenceSource(&source), 0);
    EXPECT_EQ(source, 999u);
}

// Decoding into a separate structure checks the text on its own, and storing that text again must
// reproduce it character for character.
TEST_F(Settings, UserSettingTextRoundTripsWithItsInstrument)
{
    auto& dm = connect();
    char text[cDataManager::kFreqRefUserSettingTextMax];
    ASSERT_EQ(dm.GetFreqRefUserSetting(text), 0);
    EXPECT_STREQ(text, "Invalid User Setting");
    // Sets the fixture's clock to a fixed moment before storing, so that the setting gets a real
    // time stamp in place of the all-zero one.
    clock_.setSystemTime(std::chrono::system_clock::from_time_t(1700000000));
    ASSERT_EQ(dm.SetFreqRefUserSetting(""), 0);
    ASSERT_EQ(dm.GetFreqRefUserSetting(text), 0);
    cDataManager::FreqRefUserSetting s;
    ASSERT_EQ(dm.DecodeFreqRefUserSetting(text, &s), 0);
    EXPECT_TRUE(s.valid) << text;
    EXPECT_EQ(s.dac, dm.UserSetting().dac);
    EXPECT_STREQ(s.dateTime, dm.UserSetting().dateTime);
    EXPECT_STRNE(s.dateTime, "0000-00-00T00:00:00");
    // Stored from its own text, the setting reads back as the same text.
    ASSERT_EQ(dm.SetFreqRefUserSetting(text), 0);
    char again[cDataManager::kFreqRefUserSettingTextMax];
    ASSERT_EQ(dm.GetFreqRefUserSetting(again), 0);
    EXPECT_STREQ(again, text);
    // The date is compared after the refusal because a parser that filled the stored setting as it
    // went would already have replaced it.
    EXPECT_EQ(dm.SetFreqRefUserSetting("$FRU,x,y,1,2026-01-01T00:00:00,1.00*0"), 302);
    EXPECT_STREQ(dm.UserSetting().dateTime, s.dateTime) << "a refused text keeps the stored setting";
}

}  // namespace
