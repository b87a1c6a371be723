// The 500/600 self-test object against the recording fakes: names, results and the
// report, default limits by hardware variant, the dispatch, the pass rules, the ADC
// reading and CW set-up primitives, POST's skip rules, the report file and the limit file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "common/calibration_base.hpp"
#include "family500/alignment/cDiagnostics500.hpp"
#include "kvx_status.h"
#include "platform/clock.hpp"
#include "platform/settings.hpp"
#include "tests/fakes/fake_channel_correction.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/test_root.hpp"
#include "tests/fakes/null_usb.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"
#include "tests/support/text_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace KVX_API;
using KVX500_API::cDiagnostics500;

// Reaches the tables and the quiet flag as the tests of the family will.
class Probe : public cDiagnostics500 {
public:
    using cDiagnostics500::cDiagnostics500;
    using cDiagnostics500::SetQuietReport;
    // Looks with count, which adds nothing. EST_QueryStatus creates an entry for the id it is
    // asked about, so a test must call this before querying to see whether a result was there.
    bool HasResult(EST_TestId id) const { return results.count(id) != 0; }
    // The number of ids that hold a limit record, which is also the number of lines
    // EST_SaveTestLimits writes.
    std::size_t LimitEntries() const { return limits.size(); }
};

// Returns the stored text and puts the stored status in *status. The buffer starts full of 'Q', so
// an empty string can only come from EST_QueryStatus writing a NUL at its start.
std::string queryText(cDiagnostics500& d, EST_TestId id, int* status)
{
    char text[kEstStatusTextCapacity];
    std::memset(text, 'Q', sizeof text);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(d.EST_QueryStatus(id, status, text), noError);
    return text;
}

// Local time in the tests is UTC.
class UtcZone {
public:
    // Changes the environment of the whole process, so keep the object alive for as long as local
    // times are being formatted. tzset makes the C library take up the new value.
    UtcZone()
    {
        // The value is copied because the setenv below may invalidate the pointer getenv returned.
        if (const char* tz = std::getenv("TZ")) {
            had_ = true;
            previous_ = tz;
        }
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // An unset TZ and an empty one mean different zones to the C library, so a variable that was
    // absent is removed again instead of being set to "".
    ~UtcZone()
    {
        if (had_)
            ::setenv("TZ", previous_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string previous_;
};

// Builds a time point from UTC calendar fields. tm counts years from 1900 and months from 0, so
// 2016 and 3 become 116 and 2. Microseconds are added afterwards because tm holds whole seconds.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int us)
{
    std::tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC whatever TZ says, whereas mktime would shift them by the
    // local zone.
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(us);
}

// Member order matters: diag is built last, from the fakes declared above it, and destroyed first.
// It is also built before SetUp runs, so the answers given there cannot influence its
// construction. A test that needs other hardware during construction builds its own object, as
// DefaultLimitsFollowTheHardwareVariant does.
class Diagnostics500 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The option mask belongs to the global logger and outlives a test, so it is cleared both
        // here and in TearDown. Otherwise an option set by one test would reach the next one.
        GLOGGER().setCurrentOptionMask(0);
        rf.recorder().answer<std::uint8_t>("GetPCBRevision", 11);
        // Connected by default, since EST_RunTest refuses to look at the id without a connection.
        dm.recorder().answer<bool>("IsConnected", true);
    }
    void TearDown() override { GLOGGER().setCurrentOptionMask(0); }

    kvx::test::ScopedRoot root_;
    kvx::fakes::FakeRFControl rf;
    kvx::fakes::FakeDataManager dm;
    kvx::fakes::FakeIQConsumer iq;
    KVX500_API::FamilyContext500 context {rf};
    Probe diag {context, dm, rf, iq};
};

TEST_F(Diagnostics500, NameTable)
{
    // 13, 17 and 20 are gaps inside the id range; 28 and -1 lie outside it. All of them get the
    // same placeholder instead of a null pointer.
    for (EST_TestId id : {13, 17, 20, 28, -1})
        EXPECT_STREQ(diag.EST_GetTestName(id), "NA") << id;
    for (EST_TestId id = 0; id < kEstTestIdCount; ++id) {
        if (id == 13 || id == 17 || id == 20)
            continue;
        // Names are padded with spaces to a fixed width so that quiet report lines align: "LO1
        // Tuning" has 10 characters and gets 6 spaces before the " -- " that follows it.
        EXPECT_EQ(std::strlen(diag.EST_GetTestName(id)), 16u) << id;
    }
    EXPECT_STREQ(diag.EST_GetTestName(0), "FPGA WR/RD      ");
    EXPECT_STREQ(diag.EST_GetTestName(6), "Freq. Ref Tuning");
    EXPECT_STREQ(diag.EST_GetTestName(16), "20dB Attenuator ");
    EXPECT_STREQ(diag.EST_GetTestName(25), "MFC LO Pwr. Det.");
}

TEST_F(Diagnostics500, ATestThatHasNotRunAnswersPassWithAnEmptyTextAndHasAnEntryFromThenOn)
{
    // This has to come before queryText, because the query itself creates the entry checked at the
    // end.
    EXPECT_FALSE(diag.HasResult(11));
    int st = -1;
    EXPECT_EQ(queryText(diag, 11, &st), "");
    EXPECT_EQ(st, kEstPass);
    EXPECT_TRUE(diag.HasResult(11));
}

TEST_F(Diagnostics500, RecordResultComposesTheTextAndOnlyPassAndFailReachTheReport)
{
    // Without an open report the lines would be dropped, and the comparison with the file below
    // would fail.
    ASSERT_EQ(diag.EST_StartNewTestSet(root_.path().c_str()), noError);
    struct Case {
        int status;
        bool quiet;
        const char* stored;
    };
    // Pass and fail put their word before the message, while not applicable adds none. Quiet mode
    // puts the padded test name and " -- " in front of whatever results, and the stored text
    // changes with it, not just the report.
    const Case cases[] = {
        {kEstPass, false, "PASS. v=1.50"},
        {kEstFail, false, "FAIL. v=1.50"},
        {kEstNotApplicable, false, "v=1.50"},
        {kEstPass, true, "LO1 Tuning       -- PASS. v=1.50"},
        {kEstFail, true, "LO1 Tuning       -- FAIL. v=1.50"},
        {kEstNotApplicable, true, "LO1 Tuning       -- v=1.50"},
    };
    std::string expectedReport;
    for (const Case& c : cases) {
        diag.SetQuietReport(c.quiet);
        // The same id is recorded six times, so each pass also shows that a new result replaces
        // the previous text and status.
        diag.RecordResult(8, c.status, "v=%1.2f", 1.5);
        int st = -1;
        EXPECT_EQ(queryText(diag, 8, &st), c.stored) << c.status << c.quiet;
        EXPECT_EQ(st, c.status);
        // Of the six results four reach the file, in the order they were recorded; the two not
        // applicable ones are only stored.
        if (c.status != kEstNotApplicable)
            expectedReport += std::string(c.stored) + "\n";
    }
    // Quiet mode goes off again so that the long message below is stored without the name prefix.
    diag.SetQuietReport(false);
    EXPECT_EQ(kvx::test::readFile(diag.CurrentReportPath()), expectedReport);

    // A long message keeps 299 characters; the caller's text gets at most 299 and a NUL.
    const std::string longText(400, 'x');
    // "FAIL. " takes 6 of the 299 characters, so 293 of the 400 x remain.
    diag.RecordResult(9, kEstFail, "%s", longText.c_str());
    int st = -1;
    EXPECT_EQ(queryText(diag, 9, &st), ("FAIL. " + longText).substr(0, kEstStatusTextCapacity - 1));
}

// ---- Default limits ------------------------------------------------------------------------

struct Variant {
    const char* name;
    std::int32_t loType;
    std::uint8_t revision;
    bool mfc;
    bool mfc18;
    // Expected values by {test id, limit index}. Only the listed pairs are compared, so a limit
    // missing here is not checked for that variant.
    std::map<std::pair<EST_TestId, int>, double> expect;
};

TEST_F(Diagnostics500, DefaultLimitsFollowTheHardwareVariant)
{
    // The rows differ in several properties at once. For test 12, revisions 10 and 11 expect -29
    // and -15 where revision 9 expects -22 and -8; for test 22, the 18 GHz converter gives 49 and
    // the 32 GHz one 100.
    const Variant variants[] = {
        {"LO type 2, 18 GHz converter",
         2,
         11,
         true,
         true,
         {{{6, 0}, 262143.0},
          {{6, 1}, 0.5},
          {{6, 2}, 250.0},
          {{8, 0}, 4.62e9},
          {{8, 1}, 1.359e10},
          {{8, 2}, 500000.0},
          {{8, 3}, 1.0},
          {{12, 0}, -29.0},
          {{12, 1}, -15.0},
          {{22, 0}, 49.0},
          {{25, 1}, 1.06},
          {{27, 0}, -122.0}}},
        {"LO type 1, 32 GHz converter, revision 9",
         1,
         9,
         true,
         false,
         {{{6, 0}, 4095.0},
          {{6, 1}, 0.1},
          {{8, 1}, 1.359e10},
          {{8, 2}, 500000.0},
          {{8, 3}, 0.0},
          {{12, 0}, -22.0},
          {{12, 1}, -8.0},
          {{22, 0}, 100.0},
          {{25, 0}, 0.7},
          {{27, 1}, -47.0}}},
        {"no converter, revision 10",
         0,
         10,
         false,
         false,
         {{{1, 0}, 3.1},
          {{1, 1}, 3.4},
          {{3, 0}, 100.0},
          {{8, 1}, 8.76e9},
          {{8, 2}, 1e6},
          {{10, 0}, 3.7e9},
          {{10, 2}, 1e6},
          {{12, 0}, -29.0},
          {{12, 1}, -15.0},
          {{13, 0}, 10.0},
          {{17, 0}, 12.0},
          {{19, 1}, 34.7},
          {{0, 2}, 0.0}}},
    };
    for (const Variant& v : variants) {
        // A new fake for each variant, scripted before the object is built, because the
        // constructor already fills in the limits. It is declared ahead of ctx and d, which are
        // built from it.
        kvx::fakes::FakeRFControl r;
        r.recorder().answer<std::int32_t>("GetLOType", v.loType);
        r.recorder().answer<std::uint8_t>("GetPCBRevision", v.revision);
        r.recorder().answer<bool>("IsMFCPresent", v.mfc);
        r.recorder().answer<bool>("IsMFC18GHzModule", v.mfc18);
        KVX500_API::FamilyContext500 ctx {r};
        cDiagnostics500 d {ctx, dm, r, iq};
        for (const auto& [key, want] : v.expect) {
            // EST_GetTestLimit leaves the variable alone when it has nothing to give. No expected
            // value is -1, so an unanswered query shows up as a mismatch.
            double got = -1.0;
            d.EST_GetTestLimit(key.first, key.second, &got);
            EXPECT_EQ(got, want) << v.name << " id " << key.first << " index " << key.second;
        }
        // A changed step comes back with the defaults.
        d.EST_SetTestLimit(8, 2, 5e6);
        // 5e6 is no variant's default, so the step can only match below if the defaults were
        // really written again. They follow the converter: 500000 with one, 1e6 without.
        d.EST_SetAllDefaultLimits();
        double step = 0.0;
        d.EST_GetTestLimit(8, 2, &step);
        EXPECT_EQ(step, v.mfc ? 500000.0 : 1e6) << v.name;
    }
}

TEST_F(Diagnostics500, LimitIndicesOutsideTheRecordAreIgnored)
{
    // A record holds five values, indices 0 to 4, so 5 and -1 are the nearest indices on either
    // side of it.
    diag.EST_SetTestLimit(1, 5, 9.0);
    diag.EST_SetTestLimit(1, -1, 9.0);
    // 42 must survive the read: a bad index leaves the caller's variable unchanged instead of
    // setting it to 0.
    double v = 42.0;
    diag.EST_GetTestLimit(1, 5, &v);
    EXPECT_EQ(v, 42.0);
    // Looks for the 9.0 in the valid slots too, in case a bad index was clamped to 0 or 4 rather
    // than ignored.
    for (int i = 0; i < 5; ++i) {
        diag.EST_GetTestLimit(1, i, &v);
        EXPECT_NE(v, 9.0) << i;
    }
}

// ---- Dispatch and pass rules ---------------------------------------------------------------

TEST_F(Diagnostics500, RunTestAnswersByConnectionAndId)
{
    struct Case {
        bool connected;
        EST_TestId id;
        Status answer;
        int status;  // what the caller's variable holds afterwards (it starts at 7)
        int stored;
        const char* text;
    };
    // The connection is checked before the id, so 13 without a connection is a failure and not
    // "not applicable". In that case the caller's variable keeps its 7 although a failure is
    // stored. A test that does not exist stores a single space, which tells it apart from the
    // empty text of one that has not run.
    const Case cases[] = {
        {false, 8, errorNotConnected, 7, kEstFail, "FAIL. No Connection"},
        {false, 13, errorNotConnected, 7, kEstFail, "FAIL. No Connection"},
        {true, 13, noError, kEstNotApplicable, kEstNotApplicable, " "},
        {true, 17, noError, kEstNotApplicable, kEstNotApplicable, " "},
        {true, 28, noError, kEstNotApplicable, kEstNotApplicable, " "},
        {true, -1, noError, kEstNotApplicable, kEstNotApplicable, " "},
        {true, 1000, noError, kEstNotApplicable, kEstNotApplicable, " "},
    };
    for (const Case& c : cases) {
        dm.recorder().answer<bool>("IsConnected", c.connected);
        int st = 7;
        EXPECT_EQ(diag.EST_RunTest(c.id, &st), c.answer) << c.id;
        EXPECT_EQ(st, c.status) << c.id;
        // The stored result is read back for -1 and 1000 as well: ids outside the table still get
        // a result entry.
        int stored = -1;
        EXPECT_EQ(queryText(diag, c.id, &stored), c.text) << c.id;
        EXPECT_EQ(stored, c.stored) << c.id;
    }
}

TEST_F(Diagnostics500, PassRulesAreInclusiveAndNaNIsOutside)
{
    // The arguments are value, maximum, minimum, in that order.
    EXPECT_FALSE(cDiagnostics500::IsOutsideLimits(3.4, 3.4, 3.1));
    EXPECT_FALSE(cDiagnostics500::IsOutsideLimits(3.1, 3.4, 3.1));
    EXPECT_TRUE(cDiagnostics500::IsOutsideLimits(3.41, 3.4, 3.1));
    // Comparisons with NaN are false, so a rule that only asked "above maximum or below minimum"
    // would let a NaN reading pass.
    EXPECT_TRUE(cDiagnostics500::IsOutsideLimits(std::nan(""), 3.4, 3.1));
    // The threshold itself counts as below: -30.0 is too low and -29.99 is not.
    EXPECT_TRUE(diag.IsBelowMinimumLevel(-30.0));
    EXPECT_FALSE(diag.IsBelowMinimumLevel(-29.99));
    EXPECT_TRUE(diag.IsBelowMinimumLevel(std::nan("")));
}

// ---- Measurement primitives ----------------------------------------------------------------

// A calibration object whose active correction remembers its enable state.
class SwitchableCorrection : public kvx::fakes::FakeChannelCorrection {
public:
    bool enabled = true;
    // Keeps the enable states in the order they were written. The final state alone could not show
    // that the correction was switched off in between.
    std::vector<bool> writes;
    bool IsCorrectionEnabled() override { return enabled; }
    void SetCorrectionEnabled(bool on) override
    {
        enabled = on;
        writes.push_back(on);
    }
};

// A calibration object with a single correction, which it owns and returns whatever was selected.
// It counts selections and lists the requested normalization sources, so tests can check both how
// often and in which order they were asked for.
class OneCorrection : public CalibrationBase {
public:
    OneCorrection(DataManagerBase& dm, RFControlBase& rf, cHW& hw, cUSBControlBase& usb, IQConsumerInterface& iq)
        : CalibrationBase(dm, rf, hw, usb, iq)
    {}
    SwitchableCorrection correction;
    int selections = 0;
    std::vector<int> sources;
    CalibrationBaseConstants* GetCalibrationConstants() override { return nullptr; }
    void InvalidateChannelCorrections() override {}
    void SetExternalGain(double) override {}
    void SelectChannelCorrection() override { ++selections; }
    ChannelCorrectionBase* GetActiveChannelCorrection() override { return &correction; }
    Status SelectNormalizationSource(int mode) override
    {
        sources.push_back(mode);
        return noError;
    }
};

// Adds a calibration object for the tests that reach it through the data manager. Base class
// members are constructed first, so dm, rf and iq exist when hw and cal are built from them.
class Primitives500 : public Diagnostics500 {
protected:
    kvx::fakes::FakeHW hw {dm};
    kvx::fakes::NullUSB500 usb;
    OneCorrection cal {dm, rf, hw, usb, iq};
    void SetUp() override
    {
        // The override replaces the base SetUp, so it has to be called here or the connection,
        // board revision and option mask would not be prepared.
        Diagnostics500::SetUp();
        dm.recorder().answer<CalibrationBase*>("GetCalibration", &cal);
    }
};

TEST_F(Primitives500, ReadingWithoutDataIsTheNoReadingLevelAndPutsTheCorrectionBack)
{
    // Runs through both earlier correction states and both values of the flag. Restoring to a
    // fixed "on" would pass half of the cases and fail the others.
    for (const bool before : {true, false}) {
        for (const bool flag : {false, true}) {
            cal.correction.enabled = before;
            // Cleared on each pass so that front() is the first write of this reading and not of
            // an earlier one.
            cal.correction.writes.clear();
            bool overrange = flag;
            EXPECT_EQ(diag.EST_readADCPower(4096, &overrange), cDiagnostics500::kNoReading);
            // With no samples there is nothing to judge, so the caller's flag keeps the value it
            // came with.
            EXPECT_EQ(overrange, flag);
            EXPECT_EQ(cal.correction.enabled, before);
            // ASSERT, since front() on an empty vector is undefined.
            ASSERT_FALSE(cal.correction.writes.empty());
            EXPECT_FALSE(cal.correction.writes.front()) << "the reading is taken uncorrected";
        }
    }
    // Two states times two flag values give four readings, each with one selection and one Stop,
    // even though no data arrived.
    EXPECT_EQ(cal.selections, 4);
    EXPECT_EQ(dm.recorder().lastArgs("WaitForIQDataReady").at(0), "5000");
    EXPECT_EQ(dm.recorder().lastArgs("SetIQRecordLength").at(0), "4096");
    EXPECT_EQ(dm.recorder().count("Stop"), 4u);
}

TEST_F(Primitives500, CWSetUpThenRestoreLeavesTheSettingsAsTheyWere)
{
    kvx::fakes::FakeAttenuator ifAtten {rf.recorder(), "if"}, rfAtten {rf.recorder(), "rf"};
    kvx::fakes::FakeGain ifGain {rf.recorder(), "ifgain"};
    // The starting values are all non-zero and differ from one another, so a restore that writes
    // zeros or mixes up two stages is noticed.
    ifAtten.SetAttenuation(7.5);
    rfAtten.SetAttenuation(12.0, 0);
    ifGain.SetGain(3.25);
    rf.recorder().answer<iAttenuator*>("GetIFAttenuator", &ifAtten);
    rf.recorder().answer<iAttenuator*>("GetRFAttenuator", &rfAtten);
    rf.recorder().answer<iGain*>("GetIFGain", &ifGain);
    rf.recorder().answer<bool>("GetPreampEnable", true);
    rf.recorder().answer<bool>("GetPreampSelect", true);
    rf.recorder().answer<bool>("Get20dBAttenSelect", true);
    rf.recorder().answer<bool>("IsMFCPresent", true);
    rf.recorder().answer<bool>("GetMFC10dBEnable", true);
    // The data manager's settings are saved and restored separately from the hardware values
    // above. The RF attenuator is 15 here but 12 on the chip, which shows that neither is derived
    // from the other.
    dm.recorder().output<double>("GetCenterFreq", 0, 2.4e9);
    dm.recorder().output<double>("GetReferenceLevel", 0, -12.0);
    dm.recorder().output<bool>("GetPreampEnable", 0, true);
    dm.recorder().output<bool>("GetAutoAttenuationMode", 0, true);
    dm.recorder().output<double>("GetRFAttenuator", 0, 15.0);

    // Set-up has to come first: it takes the copy of the settings that RestoreCWMeasurement writes
    // back.
    diag.SetupCWMeasurement(10e6, true);
    EXPECT_EQ(dm.recorder().lastArgs("ResetCachedValues"), (std::vector<std::string> {"10000000", "0"}));
    EXPECT_EQ(dm.recorder().lastArgs("SetRFAttenuator").at(0), "-10");
    EXPECT_EQ(dm.recorder().lastArgs("SetPreampEnable").at(0), "false");
    // The calibration object records the source number: 1 for 10 MHz here, 2 for 50 MHz further
    // down, and 0 when the settings are restored.
    EXPECT_EQ(cal.sources, std::vector<int> {1});
    // The test changes the hardware between the two.
    ifAtten.SetAttenuation(0.0);
    rfAtten.SetAttenuation(0.0, 0);
    ifGain.SetGain(-5.0);

    diag.RestoreCWMeasurement();
    EXPECT_EQ(dm.recorder().lastArgs("SetCenterFreq"), (std::vector<std::string> {"2400000000", "false", "-1"}));
    EXPECT_EQ(dm.recorder().lastArgs("SetReferenceLevel").at(0), "-12");
    EXPECT_EQ(dm.recorder().lastArgs("SetPreampEnable").at(0), "true");
    EXPECT_EQ(dm.recorder().lastArgs("SetAutoAttenuationMode").at(0), "true");
    EXPECT_EQ(dm.recorder().lastArgs("SetRFAttenuator").at(0), "15");
    EXPECT_EQ(rf.recorder().lastArgs("SetPreampEnable").at(0), "true");
    EXPECT_EQ(rf.recorder().lastArgs("SetPreampSelect").at(0), "true");
    EXPECT_EQ(rf.recorder().lastArgs("Set20dBAttenSelect").at(0), "true");
    // Read from the fake chips themselves, so these checks hold the final state and not just that
    // a call was made.
    EXPECT_EQ(ifAtten.GetAttenuation(), 7.5);
    EXPECT_EQ(rfAtten.GetAttenuation(0), 12.0);
    EXPECT_EQ(ifGain.GetGain(), 3.25);
    EXPECT_EQ(cal.sources, (std::vector<int> {1, 0}));
    EXPECT_EQ(dm.recorder().lastArgs("SetCalibrationInProgress").at(0), "false");

    // Above the internal sources' range no source is selected.
    diag.SetupCWMeasurement(1e9, false);
    // Unchanged from the check after the restore: the 1 GHz set-up added no entry, not even a 0.
    EXPECT_EQ(cal.sources, (std::vector<int> {1, 0}));
    diag.SetupCWMeasurement(50e6, false);
    EXPECT_EQ(cal.sources, (std::vector<int> {1, 0, 2}));
}

TEST_F(Primitives500, LockTestsArmTheWaitOnTheirOwnUnlockFields)
{
    struct Case {
        std::int32_t loType;
        bool tg;
        // The recorder keeps arguments as decimal text. 0x20 is 32, 0x20 with 0x800 is 32 + 2048 =
        // 2080, and 0x80 is 128. The clock bit joins for LO type 1 when LO1 is tuned, but not for
        // the TG on that same type.
        std::string mask;
    };
    // Without a register map the status register's usual bits: LO1 0x20, TG 0x80, LO1 clock 0x800.
    for (const Case& c : {Case {0, false, "32"}, Case {1, false, "2080"}, Case {1, true, "128"}}) {
        // Cleared before each case so that the first and last names belong to this tuning call
        // alone. The LO type is answered afterwards.
        rf.recorder().clear();
        rf.recorder().answer<std::int32_t>("GetLOType", c.loType);
        if (c.tg)
            diag.TuneTGLOForLockTest(5e9, 300);
        else
            diag.TuneLO1ForLockTest(5e9);
        EXPECT_EQ(rf.recorder().lastArgs("WriteScratchPadU16"), (std::vector<std::string> {"206", c.mask}));
        const auto names = rf.recorder().names();
        ASSERT_FALSE(names.empty());
        // With the open first and the close last, the remaining recorded calls, the mask write
        // among them, lie inside the transaction.
        EXPECT_EQ(names.front(), "openTransaction");
        EXPECT_EQ(names.back(), "closeTransaction");
    }
    EXPECT_EQ(dm.recorder().lastArgs("SetLO1Freq").at(0), "5000000000");
}

// ---- POST skip rules -----------------------------------------------------------------------

TEST_F(Diagnostics500, PostIsSkippedOnOldBoardsAndWithTheConverterOptions)
{
    // The old board comes without options and the options come on revision 11, so each row has
    // exactly one reason to skip.
    struct Case {
        std::uint8_t revision;
        std::uint64_t option;
    };
    for (const Case& c : {Case {5, 0}, Case {11, OPT_FORCE_LO1_MFC_EN}, Case {11, OPT_FORCE_MFC_IF_SW2},
                          Case {11, OPT_USE_EXTERNAL_LO1}}) {
        rf.recorder().answer<std::uint8_t>("GetPCBRevision", c.revision);
        GLOGGER().setCurrentOptionMask(c.option);
        dm.recorder().clear();
        EXPECT_EQ(diag.POST(1), noError);
        // A skipped POST counts as a success, so callers cannot tell it from one that ran and
        // passed.
        EXPECT_TRUE(diag.EST_GetPOSTSuccess());
        // EST_RunTest asks for the connection before anything else, so a count of zero shows that
        // it was not called.
        EXPECT_EQ(dm.recorder().count("IsConnected"), 0u) << "no test runs";
        EXPECT_FALSE(fs::exists(cDiagnostics500::PostFolder()));
    }
}

// A link at any folder on the way to the reports would take them out of the root.
TEST_F(Diagnostics500, PostRefusesALinkOnTheWayToItsReports)
{
    // Stands in for a folder outside the report tree. It is rebuilt on each pass because the end
    // of the loop removes it.
    const fs::path elsewhere = root_.path() / "elsewhere";
    for (const char* link : {"temp", "temp/KVX_Diagnostics", "temp/KVX_Diagnostics/POST"}) {
        SCOPED_TRACE(link);
        const fs::path at = root_.path() / link;
        // Clears the real folders of the previous pass, so that the link below is the only unusual
        // step on the path.
        fs::remove_all(root_.path() / "temp");
        fs::create_directories(at.parent_path());
        // The POST folder is there in advance, so a link at KVX_Diagnostics would lead to a
        // complete path. The refusal therefore comes from the link and not from a missing folder.
        fs::create_directories(elsewhere / "POST");
        fs::create_directory_symlink(elsewhere, at);
        dm.recorder().clear();
        EXPECT_EQ(diag.POST(1), errorCreateCachePath);
        EXPECT_FALSE(diag.EST_GetPOSTSuccess());
        EXPECT_EQ(dm.recorder().count("IsConnected"), 0u) << "no test runs";
        // Removes the link itself and not the folder it points to, which the next line still has
        // to inspect.
        fs::remove(at);
        EXPECT_TRUE(fs::is_empty(elsewhere / "POST"));
        fs::remove_all(elsewhere);
    }
}

// ---- Report file ---------------------------------------------------------------------------

TEST_F(Diagnostics500, ReportNameAndHeaderCarryTheLocalTime)
{
    // Must exist before the names are built, since they are formatted in local time.
    UtcZone utcZone;
    // The fraction appears only when it is not zero, and then with six digits: 42 microseconds
    // become ".000042".
    EXPECT_EQ(cDiagnostics500::ReportFileName(L"B0C0500", utc(2016, 3, 5, 14, 3, 7, 0)), "B0C0500_20160305T140307.txt");
    EXPECT_EQ(cDiagnostics500::ReportFileName(L"B0C0500", utc(2016, 3, 5, 14, 3, 7, 42)),
              "B0C0500_20160305T140307.000042.txt");

    kvx::platform::ManualClock clock;
    clock.setSystemTime(utc(2016, 3, 5, 14, 3, 7, 0));
    kvx::platform::ScopedClock scoped(clock);
    // The numbers given to output are argument positions, for getters that answer through their
    // parameters. Firmware 1 and 7 thus end up as "1.7" in the header, and the board comes from
    // position 2 of the product data.
    dm.recorder().output<std::wstring>("GetDeviceSerialNumber", 0, L"B0C0500");
    dm.recorder().output<std::string>("GetAPIVersion", 0, "9.8.7");
    dm.recorder().output<std::uint8_t>("GetFirmwareVersion", 0, 1);
    dm.recorder().output<std::uint8_t>("GetFirmwareVersion", 1, 7);
    dm.recorder().output<std::uint8_t>("GetFPGAVersion", 0, 2);
    dm.recorder().output<std::uint8_t>("GetFPGAVersion", 1, 3);
    dm.recorder().output<std::string>("GetFlashProductInfoData", 0, "KVX518A");
    dm.recorder().output<std::string>("GetFlashProductInfoData", 2, "BRD-1");
    dm.recorder().answer<double>("GetDeviceTemperature", 41.256);

    ASSERT_EQ(diag.EST_StartNewTestSet(root_.path().c_str()), noError);
    EXPECT_EQ(diag.CurrentReportPath(), root_.path() / "B0C0500_20160305T140307.txt");
    diag.WriteTestHeader("LO1 Tuning");
    // Moving on by 500 microseconds changes the timestamp in the second header, but not the file,
    // whose name was fixed when the set was started.
    clock.setSystemTime(utc(2016, 3, 5, 14, 3, 7, 500));
    diag.WriteTestHeader("LO2 Tuning");
    const std::vector<std::string> expected = {
        std::string(79, '-'),
        std::string(44, '='),
        "| Test: LO1 Tuning",
        "| Timestamp: 2016-Mar-05 14:03:07",
        "| Nomenclature: KVX518A",
        "| Unit: B0C0500",
        "| Board: BRD-1",
        "| API: 9.8.7",
        "| FX3: 1.7",
        "| FPGA: 2.3",
        "| Temperature: 41.26",
        std::string(44, '='),
    };
    const std::vector<std::string> got = kvx::test::splitLines(kvx::test::readFile(diag.CurrentReportPath()));
    // Two headers of 12 lines each. ASSERT, because the iterators and indices below rely on that
    // size.
    ASSERT_EQ(got.size(), 24u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 12), expected);
    // The second header starts at index 12 with its two rule lines, so its test name is at 14 and
    // its timestamp at 15.
    EXPECT_EQ(got[14], "| Test: LO2 Tuning");
    EXPECT_EQ(got[15], "| Timestamp: 2016-Mar-05 14:03:07.000500");

    // A second set within the same second appends to the same file.
    clock.setSystemTime(utc(2016, 3, 5, 14, 3, 7, 0));
    ASSERT_EQ(diag.EST_StartNewTestSet(root_.path().c_str()), noError);
    diag.WriteReportLine("more");
    EXPECT_EQ(kvx::test::splitLines(kvx::test::readFile(diag.CurrentReportPath())).back(), "more");
}

TEST_F(Diagnostics500, NewTestSetCreatesAMissingFolderAndRefusesAFile)
{
    const fs::path missing = root_.path() / "fresh";
    // This status does not mean that no report is open: the folder is created, the report is
    // started in it, and the write below succeeds. Code that stops on it would lose a usable set.
    EXPECT_EQ(diag.EST_StartNewTestSet(missing.c_str()), errorPathDoesNotExist);
    EXPECT_TRUE(fs::is_directory(missing));
    // Only the owner gets access. The mask drops the set-id and sticky bits, which a new folder
    // can inherit from its parent.
    EXPECT_EQ(fs::status(missing).permissions() & fs::perms::all, fs::perms::owner_all);
    diag.WriteReportError("line %d", 1);
    EXPECT_EQ(kvx::test::readFile(diag.CurrentReportPath()), "line 1\n");
    EXPECT_EQ(diag.CurrentReportPath().parent_path(), missing);

    const fs::path file = root_.path() / "plain";
    std::ofstream(file) << "x";
    // A failed start also ends the earlier set, so the line written next does not go to the report
    // in "fresh" either.
    EXPECT_EQ(diag.EST_StartNewTestSet(file.c_str()), errorCannotOpenLogFile);
    diag.WriteReportLine("lost");  // no report open: no effect
    EXPECT_EQ(kvx::test::readFile(file), "x");
}

TEST_F(Diagnostics500, HostileSerialsStayInsideTheFolder)
{
    const fs::path folder = root_.path() / "reports";
    fs::create_directory(folder);
    // Covers path separators, leading dots, control characters, a parent reference and an empty
    // serial. Each must still give a usable file name.
    for (const std::wstring serial : {L"../x", L"a/b", L".x", L"a\nb\x01", L"..", L""}) {
        dm.recorder().output<std::wstring>("GetDeviceSerialNumber", 0, serial);
        ASSERT_EQ(diag.EST_StartNewTestSet(folder.c_str()), noError);
        const fs::path p = diag.CurrentReportPath();
        EXPECT_EQ(p.parent_path(), folder);
        const std::string name = p.filename().string();
        // The first character is checked on its own because a dot is allowed further in, for
        // instance before "txt".
        EXPECT_NE(name.front(), '.');
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-"),
                  std::string::npos)
            << name;
        EXPECT_TRUE(fs::is_regular_file(p));
    }
}

// ---- Limit file ----------------------------------------------------------------------------

// Decimal comma for the C++ streams; the C library's too where such a locale exists.
struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

class CommaLocale {
public:
    // locale::global returns the locale it replaces, which is kept for the destructor. The new
    // locale owns the facet and deletes it, so the bare new does not leak.
    CommaLocale() : previous_(std::locale::global(std::locale(std::locale::classic(), new CommaPunct)))
    {
        // The C library's setting is handled separately because the locale installed above has no
        // name to pass on to it. The text is copied since a later setlocale call may overwrite it.
        const char* c = std::setlocale(LC_NUMERIC, nullptr);
        cPrevious_ = c != nullptr ? c : "C";
        // Takes the first of these locales that is installed. If none is, the C library keeps its
        // setting and only the streams use the comma.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
            if (std::setlocale(LC_NUMERIC, name) != nullptr)
                break;
    }
    ~CommaLocale()
    {
        std::setlocale(LC_NUMERIC, cPrevious_.c_str());
        std::locale::global(previous_);
    }

private:
    std::locale previous_;
    std::string cPrevious_;
};

TEST_F(Diagnostics500, LimitFileLinesAreGoldenInAnyLocaleAndReadBackUnchanged)
{
    EST_TestLimits eight {{4.62e9, 8.76e9, 1e6, 0.0, 0.0}};
    EST_TestLimits six {{262143.0, 0.5, 250.0, 0.0, 0.0}};
    EST_TestLimits twelve {{-22.0, -8.0, 0.0, 0.0, 0.0}};
    // Values are written with six significant digits: 1234567 becomes 1.23457e+06, while 100000
    // still fits without an exponent. A limit with more digits would therefore come back rounded
    // after a save and load.
    EST_TestLimits odd {{0.000123456789, 1234567.0, -0.5, 1e-5, 100000.0}};
    // Stays in force to the end of the test, so saving and loading run under it too. A decimal
    // comma would turn 3.1 into two fields and shift the values after it.
    CommaLocale comma;
    EXPECT_EQ(cDiagnostics500::LimitLine(1, EST_TestLimits {{3.1, 3.4, 0, 0, 0}}), "1,3.1,3.4,0,0,0\n");
    EXPECT_EQ(cDiagnostics500::LimitLine(8, eight), "8,4.62e+09,8.76e+09,1e+06,0,0\n");
    EXPECT_EQ(cDiagnostics500::LimitLine(6, six), "6,262143,0.5,250,0,0\n");
    EXPECT_EQ(cDiagnostics500::LimitLine(12, twelve), "12,-22,-8,0,0,0\n");
    EXPECT_EQ(cDiagnostics500::LimitLine(3, odd), "3,0.000123457,1.23457e+06,-0.5,1e-05,100000\n");

    const fs::path folder = root_.path();
    const std::size_t entries = diag.LimitEntries();
    diag.EST_SaveTestLimits(folder.c_str());
    const std::string text = kvx::test::readFile(folder / "EST_Limits.csv");
    // rfind from position 0 that returns 0 means "starts with". The records are written by
    // ascending id, the first being 1.
    EXPECT_EQ(text.rfind("1,3.1,3.4,0,0,0\n2,-10,60,0,0,0\n", 0), 0u) << text;
    EXPECT_EQ(kvx::test::splitLines(text).size(), entries);

    std::map<std::pair<EST_TestId, int>, double> before;
    for (EST_TestId id = 0; id < kEstTestIdCount; ++id)
        for (int i = 0; i < 5; ++i)
            diag.EST_GetTestLimit(id, i, &before[{id, i}]);
    // Counted again after the reads above, because asking for the limits of an id may add a record
    // for it.
    const std::size_t touched = diag.LimitEntries();
    // Makes the object differ from the file, so the comparison below fails if the load does
    // nothing.
    diag.EST_SetTestLimit(8, 0, 1.0);
    EXPECT_EQ(diag.EST_LoadTestLimits(folder.c_str()), noError);
    EXPECT_EQ(diag.LimitEntries(), touched);
    for (const auto& [key, want] : before) {
        double got = 0.0;
        diag.EST_GetTestLimit(key.first, key.second, &got);
        EXPECT_EQ(got, want) << key.first << "/" << key.second;
    }
}

TEST_F(Diagnostics500, LimitFileIsReadForgivingly)
{
    const fs::path folder = root_.path();
    // One peculiarity per line: a CRLF ending with values missing, an empty line, fields that are
    // no number or are blank, an id that is no number, an id too large for 32 bits, and a sixth
    // value without a final newline.
    std::ofstream(folder / "EST_Limits.csv") << "3,250\r\n"
                                                "\n"
                                                "9,1.5e3,x, 2,,7\n"
                                                "abc,5\n"
                                                "99999999999,1,2,3,4,5\n"
                                                "11,-1,-2,-3,-4,-5,-6";
    // Set before the load, because line "3,250" gives only index 0 and must leave this value at
    // index 1 alone.
    diag.EST_SetTestLimit(3, 1, 77.0);
    ASSERT_EQ(diag.EST_LoadTestLimits(folder.c_str()), noError);
    auto limit = [&](EST_TestId id, int i) {
        // -123 occurs nowhere in the file, so a query that does not answer cannot pass for a limit
        // that was read.
        double v = -123.0;
        diag.EST_GetTestLimit(id, i, &v);
        return v;
    };
    EXPECT_EQ(limit(3, 0), 250.0);
    EXPECT_EQ(limit(3, 1), 77.0) << "a value the line does not give keeps what it held";
    EXPECT_EQ(limit(9, 0), 1500.0);
    // A field that is present but unreadable ends up as 0, unlike one the line leaves out. The
    // fields after it keep their positions, so " 2" is still index 2.
    EXPECT_EQ(limit(9, 1), 0.0);
    EXPECT_EQ(limit(9, 2), 2.0);
    EXPECT_EQ(limit(9, 3), 0.0);
    EXPECT_EQ(limit(9, 4), 7.0);
    // The oversized id comes later in the file; had it been read as 0 too, this would be 1 and not
    // 5.
    EXPECT_EQ(limit(0, 0), 5.0) << "no id reads as 0";
    // The fifth value is the last one kept; the -6 after it is ignored.
    EXPECT_EQ(limit(11, 4), -5.0);
}

TEST_F(Diagnostics500, LimitFileFolderAndFileFailures)
{
    const fs::path missing = root_.path() / "none";
    const fs::path file = root_.path() / "plain";
    std::ofstream(file) << "x";
    const fs::path empty = root_.path() / "empty";
    fs::create_directory(empty);
    // A marker for the failed loads below: it must still be 2.0 at the end, so a failure leaves
    // the limits as they were.
    diag.EST_SetTestLimit(1, 0, 2.0);
    EXPECT_EQ(diag.EST_LoadTestLimits(missing.c_str()), errorPathDoesNotExist);
    EXPECT_EQ(diag.EST_LoadTestLimits(file.c_str()), errorPathNotDirectory);
    EXPECT_EQ(diag.EST_LoadTestLimits(empty.c_str()), errorCannotOpenLimitFile);
    // Saving does not create a missing folder, in contrast to EST_StartNewTestSet.
    diag.EST_SaveTestLimits(missing.c_str());
    EXPECT_FALSE(fs::exists(missing));

    // A symlink at the file's name is neither read nor written through.
    const fs::path target = root_.path() / "elsewhere.csv";
    // The target holds a valid line, so following the link would show as 100 in place of the 2.0
    // set above.
    std::ofstream(target) << "1,100,200,0,0,0\n";
    fs::create_symlink(target, empty / "EST_Limits.csv");
    EXPECT_EQ(diag.EST_LoadTestLimits(empty.c_str()), errorCannotOpenLimitFile);
    double v = 0.0;
    diag.EST_GetTestLimit(1, 0, &v);
    EXPECT_EQ(v, 2.0);
    diag.EST_SaveTestLimits(empty.c_str());
    EXPECT_EQ(kvx::test::readFile(target), "1,100,200,0,0,0\n");
    // Saving removes the link from that name instead of writing to the file it points to.
    EXPECT_FALSE(fs::is_symlink(empty / "EST_Limits.csv"));
}

TEST_F(Diagnostics500, ConstructionLoadsTheLimitFileOnlyWithItsOption)
{
    // Folder and file must be in place before the objects are built, since the file is looked for
    // during construction.
    kvx::platform::ensurePrivateDir(cDiagnostics500::DiagnosticsFolder());
    std::ofstream(cDiagnostics500::DiagnosticsFolder() / "EST_Limits.csv") << "14,1,2\n";
    for (const bool option : {false, true}) {
        GLOGGER().setCurrentOptionMask(option ? OPT_ALLOW_POST_LIMITS_FILE : 0);
        // A new object on each pass, as the option is consulted while constructing. Without it
        // test 14 keeps its defaults 22 and 28 although the file is there.
        cDiagnostics500 d {context, dm, rf, iq};
        double v = 0.0;
        d.EST_GetTestLimit(14, 0, &v);
        EXPECT_EQ(v, option ? 1.0 : 22.0);
        d.EST_GetTestLimit(14, 1, &v);
        EXPECT_EQ(v, option ? 2.0 : 28.0);
        // The POST flag starts out true, so it says nothing about whether POST has run.
        EXPECT_TRUE(d.EST_GetPOSTSuccess());
    }
}

}  // namespace
