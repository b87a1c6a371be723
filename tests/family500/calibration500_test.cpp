// The 500/600 calibration object against the recording fakes: which correction each
// tuning selects and what is pushed into it before a run, the normalisation-source
// switches, what construction makes of present and missing constants, and what the
// normalisation cache's answer at connect does to the high-dynamic-range correction.
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "tests/family500/calconst500_fixture.hpp"
#include "tests/family500/calfile500_set_writer.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/null_usb.hpp"

namespace kvx::family500test {
namespace {

namespace fs = std::filesystem;
using KVX500_API::cCalibration500;
using KVX500_API::ChannelCorrection;

// Copies a Numa vector into a std::vector so that a whole array can be compared exactly, element
// by element, with a literal list.
std::vector<double> values(const Numa::VecReal64& v) { return {v.begin(), v.end()}; }

// Builds the calibration object over the recording fakes. Nothing is constructed in SetUp: each
// test first arranges flash files and canned answers and then calls make(), because construction
// already reads the constants. The pointer is declared last, after the fakes it is built on, so it
// would also be destroyed before them.
class Calibration500 : public CalConst500 {
protected:
    void SetUp() override
    {
        CalConst500::SetUp();
        // The normalisation cache is tied to this serial number: the last test saves under it and
        // expects errorFileRead when another number is answered at connect.
        dm.recorder().output<std::string>("GetDeviceSerialNumberString", 0, "B0C0500");
        dm.recorder().output<bool>("IsWarmedUp", 0, true);
    }
    void TearDown() override
    {
        // The calibration object is built on the base fixture's fakes, so it goes before the base
        // fixture is torn down.
        cal.reset();
        CalConst500::TearDown();
    }
    // Call before make(). Files that arrive later do not reach an object that is already
    // constructed.
    void putConstantSet()
    {
        for (const auto& [name, bytes] : constantFileSet500())
            putFlashFile(name, bytes);
    }
    // On a repeated call the new object is complete before the old one is destroyed, since the
    // assignment releases the old pointer last. A test that needs the old one gone first calls
    // cal.reset() itself.
    void make() { cal = std::make_unique<cCalibration500>(context, dm, rf, hw, usb, iq); }
    // Uses the numbering of active(), so an expected selection can be passed straight in. Index 5
    // has to be routed apart because the replay correction is not among those GetCorrection()
    // serves.
    ChannelCorrection::State state(int index)
    {
        return index == 5 ? cal->GetStoredCorrection().GetState() : cal->GetCorrection(index).GetState();
    }
    // Index of the active correction: 0 .. 4 live, 5 replay, -1 none.
    int active()
    {
        // Identifies the correction by address. A null answer matches none of the addresses and
        // falls through to -1, as would a pointer to some unrelated object.
        KVX_API::ChannelCorrectionBase* cc = cal->GetActiveChannelCorrection();
        for (int i = 0; i < cCalibration500::kCorrectionCount; ++i)
            if (cc == &cal->GetCorrection(i))
                return i;
        return cc == &cal->GetStoredCorrection() ? 5 : -1;
    }

    kvx::fakes::NullUSB500 usb;
    kvx::fakes::FakeIQConsumer iq;
    KVX500_API::FamilyContext500 context {rf};
    std::unique_ptr<cCalibration500> cal;
};

TEST_F(Calibration500, ConstructionFillsOnlyTheCorrectionsWhoseConstantsArrive)
{
    // Without any constant file nothing is enabled, and a run goes uncorrected.
    make();
    for (int i = 0; i < cCalibration500::kCorrectionCount; ++i) {
        EXPECT_FALSE(state(i).correctionEnabled) << i;
        EXPECT_FALSE(state(i).responseDataPresent) << i;
    }
    EXPECT_EQ(cal->GetActiveChannelCorrection(), nullptr);
    EXPECT_EQ(cal->GetCalibrationConstants(), &cal->Constants());
    // The recorder keeps arguments as text, so the pointer is formatted the same way before
    // comparing. The hardware must receive the very object that Constants() returns, as later
    // changes to it have to be visible there.
    EXPECT_EQ(hw.recorder().lastArgs("SetCalibrationConstants")[0],
              kvx::fakes::formatPointer(cal->GetCalibrationConstants()));
    // Starts as true so that the expected false proves the call wrote the flag.
    bool ready = true;
    cal->PrepareChannelCorrection(&ready);
    EXPECT_FALSE(ready);

    // A table marked in force that yields no row leaves its correction off.
    cal->Constants().GetIFChanResp()->SetEnabled(true);
    EXPECT_NE(cal->InitChannelCorrection(0), noError);
    EXPECT_FALSE(state(0).correctionEnabled);
    // Index 4 is the high-dynamic-range correction. It is not filled through this call; it comes
    // into use when a cache is loaded at connect.
    EXPECT_EQ(cal->InitChannelCorrection(4), errorParameter);
    cal.reset();

    // With the whole set: the RF corrections take IF rows 1 and 0 with their centre and
    // tuning offset, the LF corrections row 0 of the 1 dB table for their preamplifier state.
    putConstantSet();
    make();
    // Corrections 2 and 3 are the LF pair, for preamplifier on and off. Their distinct constants,
    // 9 and -1, show at once if the two rows were exchanged.
    const struct {
        int index;
        bool lfPath;
        std::vector<double> values;
    } cases[] = {
        {0, false, {0.0, -1.0, 0.0, -1.5, -4.0}},
        {1, false, {-1.0, 0.5, 0.0, -0.25, -3.0}},
        {2, true, {9, 9, 9}},
        {3, true, {-1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        const ChannelCorrection::State s = state(c.index);
        EXPECT_TRUE(s.correctionEnabled);
        EXPECT_EQ(s.lfPath, c.lfPath);
        EXPECT_EQ(values(s.ifValues), c.values);
        EXPECT_TRUE(s.bandEdgeEnable) << "RF channel response or LF table";
        if (c.lfPath) {
            EXPECT_EQ(values(s.ifFreqs), (std::vector<double> {1e5, 1e6, 1e7}));
        } else {
            EXPECT_EQ(values(s.ifFreqs), (std::vector<double> {980e6, 990e6, 1e9, 1010e6, 1020e6}));
            EXPECT_EQ(s.refFreq, 1e9);
            // The indices run preamplifier record, centre-frequency row, offset column, so the
            // next check reads record 1, second centre, third offset.
            EXPECT_EQ(s.rfValues[1].GetRows(), 2u);
            EXPECT_EQ(s.rfValues[1][1][2], 2.0);  // preamplifier-on configuration
        }
    }
    // The complete constant set still leaves correction 4 off, because its enabling depends on the
    // normalisation cache and not on these files.
    EXPECT_FALSE(state(4).correctionEnabled);
    Numa::VecReal64 f, l, p, r;
    // The two queries answer different questions: the object counts as set after construction, yet
    // has no vectors to hand out. IsNormDataSet() alone is therefore no proof that GetNormData()
    // will succeed.
    EXPECT_FALSE(cal->GetIFNormCorrection(0).GetNormData(f, l, p, r));
    EXPECT_TRUE(cal->GetIFNormCorrection(0).IsNormDataSet());
}

TEST_F(Calibration500, PreparationSelectsByTuningAndPushesTheRun)
{
    putConstantSet();
    // The selection expected below: a stored correction gives 5; the LF path gives 2 or 3 by the
    // preamplifier switch; the HDR path gives 4; otherwise rfPathSelected 1 gives correction 0 and
    // 0 gives correction 1. IF normalisation is on just where an RF-path correction has both a
    // valid PRBS table and available data. The sideband flag is cleared by swapIQ 1 alone; 2
    // leaves it set like 0, so a plain non-zero test would be wrong.
    const struct Case {
        const char* name;
        std::uint8_t lfPath;
        bool preampSwitch;
        std::uint8_t hdrPath;
        std::uint32_t rfPathSelected;
        bool prbsValid, ifNormAvailable, useStored, hdrEnabled;
        std::uint8_t swapIQ;
        int selected;
        bool ready, ifNorm, sideband;
    } cases[] = {
        {"LF, preamplifier on", 1, true, 0, 1, true, true, false, false, 0, 2, true, false, true},
        {"LF, preamplifier off", 1, false, 0, 1, true, true, false, false, 1, 3, true, false, false},
        {"RF path 1 with IF normalisation", 0, false, 0, 1, true, true, false, false, 0, 0, true, true, true},
        {"RF path 0, PRBS valid, not available", 0, false, 0, 0, true, false, false, false, 0, 1, true, false, true},
        {"RF path 0, available, PRBS invalid", 0, false, 0, 0, false, true, false, false, 2, 1, true, false, true},
        {"HDR path without a cache", 0, false, 1, 1, true, true, false, false, 0, 4, false, false, true},
        {"HDR path with its normalisation", 0, false, 1, 1, true, true, false, true, 1, 4, true, false, false},
        {"stored correction wins on the LF path", 1, true, 0, 0, true, true, true, false, 0, 5, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case keeps flags and pushed values of the previous one out. The
        // check that nothing was pushed relies on it.
        make();
        KVX_API::StoredCorrectionTable& table = *cal->GetStoredCorrectionTable();
        table.frequencies = {27e6, 28e6, 29e6};
        table.magnitudes = {0.5f, 0.0f, -0.5f};
        table.phases = {0.0f, 0.0f, 0.0f};
        // This offset and the centre below differ from the plan's -250 Hz and 1.5 GHz, so the
        // later checks can tell which source was pushed.
        table.tuningOffset = 123.0;
        table.tunedCenterFreq = 2.5e9;
        cal->Constants().GetPRBSNorm()->SetEnabled(c.prbsValid);
        for (int i = 0; i < 2; ++i)
            cal->GetCorrection(i).SetPRBSNormAvailable(c.ifNormAvailable);
        // Puts correction 4 in the state a valid cache would give it at connect. Without this the
        // HDR path is selected but not ready.
        if (c.hdrEnabled)
            cal->GetCorrection(4).SetHDRCorrectionEnable(true);
        cal->SetUseStoredCorrection(c.useStored);
        rf.recorder().answer<bool>("GetPreampEnable", c.preampSwitch);
        hw.freqSettings.LFPath = c.lfPath;
        hw.freqSettings.HDRPath = c.hdrPath;
        hw.freqSettings.RFPathSelected = c.rfPathSelected;
        hw.freqSettings.SwapIQ = c.swapIQ;
        hw.freqSettings.CenterFreq = 1.5e9;
        hw.freqSettings.TunedCenterFreq = 1.5e9 + 250.0;
        // Plan and switch are set to opposite values on purpose. The LF choice follows the switch,
        // while the state pushed into the correction follows the plan: with the switch on,
        // correction 2 is selected and receives preampState 0.
        hw.refLevelSettings.PreampEnable = c.preampSwitch ? 0 : 1;  // the plan, not the switch

        // Preset to the opposite of the expected answer, so a call that leaves the flag alone
        // fails.
        bool ready = !c.ready;
        cal->PrepareChannelCorrection(&ready);
        EXPECT_EQ(active(), c.selected);
        EXPECT_EQ(ready, c.ready);
        const ChannelCorrection::State s = state(c.selected);
        EXPECT_EQ(s.hdrPath, c.hdrPath == 1);
        EXPECT_EQ(s.ifNormEnable, c.ifNorm);
        // Selection and the path flags come even when the correction is not ready, which is why
        // they are checked first. The tuning values must then still be those of a fresh state.
        if (!c.ready) {
            EXPECT_EQ(s.tuningOffset, ChannelCorrection::State {}.tuningOffset) << "nothing pushed";
            EXPECT_EQ(s.ctrFreqHz, 0.0);
            continue;
        }
        // The offset is the requested centre minus the tuned one: 1.5 GHz - (1.5 GHz + 250 Hz) =
        // -250 Hz. A stored correction brings its own offset and centre instead.
        EXPECT_EQ(s.tuningOffset, c.useStored ? 123.0 : -250.0);
        EXPECT_EQ(s.ctrFreqHz, c.useStored ? 2.5e9 : 1.5e9 + 250.0);
        EXPECT_EQ(s.sidebandFlag, c.sideband);
        EXPECT_EQ(s.preampState, c.preampSwitch ? 0u : 1u);
        EXPECT_EQ(s.storedResponsePresent, c.useStored);
    }
}

TEST_F(Calibration500, BandEdgesComeFromThePlanOrStayUnset)
{
    putConstantSet();
    make();
    hw.freqSettings.LFPath = 1;
    hw.freqSettings.CenterFreq = 5e6;
    bool ready = false;
    cal->PrepareChannelCorrection(&ready);
    ASSERT_TRUE(ready);
    // With no preamplifier answer arranged, the LF path selects correction 3. The fake supplies no
    // edges either, and -1 is what marks an edge as unset.
    ChannelCorrection::State s = state(3);
    EXPECT_EQ(s.bandEdgeLow, -1.0);
    EXPECT_EQ(s.bandEdgeHigh, -1.0);
    EXPECT_EQ(s.secondBandEdgeLow, -1.0);
    EXPECT_EQ(s.secondBandEdgeHigh, -1.0);
    // One preparation asks twice, once for the tuned band and once for the second band.
    EXPECT_EQ(hw.recorder().count("GetBandEdges"), 2u);

    // Argument 0 of the query is the frequency; 1 and 2 are the outputs for the low and high edge.
    // The fake gives both queries the same pair, hence equal first and second bands below.
    hw.recorder().output<double>("GetBandEdges", 1, 9e3);
    hw.recorder().output<double>("GetBandEdges", 2, 3e9);
    cal->PrepareChannelCorrection(&ready);
    s = state(3);
    EXPECT_EQ(s.bandEdgeLow, 9e3);
    EXPECT_EQ(s.bandEdgeHigh, 3e9);
    EXPECT_EQ(s.secondBandEdgeLow, 9e3);
    EXPECT_EQ(hw.recorder().lastArgs("GetBandEdges")[0], kvx::fakes::formatDouble(0.0)) << "LF second band at 0 Hz";
}

TEST_F(Calibration500, ExternalGainAndInvalidationLeaveTheReplayCorrectionAlone)
{
    make();
    cal->SetExternalGain(6.0);
    cal->InvalidateChannelCorrections();
    // Runs to 5 to include the replay correction, which must keep 0 dB and stay unmarked while the
    // five live ones change.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const ChannelCorrection::State s = state(i);
        EXPECT_EQ(s.extGainDb, i < 5 ? 6.0 : 0.0);
        EXPECT_EQ(s.extCorrectionStale, i < 5);
    }
    EXPECT_EQ(cal->GetExternalGain(), 6.0);
}

TEST_F(Calibration500, NormalizationSourceWritesItsTenSwitchesInOrder)
{
    make();
    // Listed in the order the switches must be written, since the recorded calls are compared as a
    // sequence.
    const std::vector<std::string> names = {"SetNorm125MHzSelect", "SetNorm10MHzEnable", "SetNormPRBSReset",
                                            "SetNrmSourceEnable",  "SetNrmSourceSelect", "SetBridgeSwitchSelect",
                                            "SetPRBSEnable",       "SetPRBSHiResEnable", "SetPRBSOutputDisable",
                                            "SetInputSwitchSelect"};
    // Character i of the bit string is the value for names[i]. Mode 1, "0111100010", sets the
    // switches at positions 1 to 4 and 8; mode 2 adds position 0. Mode 7 is accepted with noError
    // and gives the pattern of mode 0.
    const struct {
        int mode;
        const char* bits;
    } cases[] = {
        {0, "0010010011"}, {1, "0111100010"}, {2, "1111100010"}, {3, "0000001010"},
        {4, "0000001001"}, {5, "0000001110"}, {7, "0010010011"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Drops the calls made by construction and by the previous mode, so the list holds this
        // selection alone.
        rf.recorder().clear();
        EXPECT_EQ(cal->SelectNormalizationSource(c.mode), noError);
        std::vector<std::string> got, want;
        for (const auto& call : rf.recorder().calls())
            got.push_back(call.name + "(" + (call.args.empty() ? "" : call.args[0]) + ")");
        for (std::size_t i = 0; i < names.size(); ++i)
            want.push_back(names[i] + "(" + (c.bits[i] == '1' ? "true" : "false") + ")");
        // Comparing the full lists catches a missing, extra or misplaced write as well as a wrong
        // value.
        EXPECT_EQ(got, want);
    }
}

TEST_F(Calibration500, OnlyACacheInForceEnablesTheHighDynamicRangeCorrection)
{
    // A cache saved from the holders of one object, then read at connect by fresh ones.
    make();
    cal->Constants().GetPRBSNorm()->SetEnabled(true);
    std::vector<float> steps(32, 1.0f);
    ASSERT_EQ(cal->Constants().GetRFPathIFVGA()->SetNormData(32, steps.data()), noError);
    ASSERT_EQ(cal->Constants().GetRFPathIFAtten()->SetNormData(32, steps.data()), noError);
    const float row[2] = {-10.5f, -11.5f};
    // The gain table is kept per preamplifier state: the state is chosen first and the data then
    // go to it, so both have to be filled in turn.
    for (bool on : {false, true}) {
        cal->Constants().GetRFPathGainNorm()->SetPreampState(on);
        ASSERT_EQ(cal->Constants().GetRFPathGainNorm()->SetAlignmentData(2, row), noError);
    }
    const Numa::VecReal64 v(9, 0.5);
    cal->GetIFNormCorrection(0).SetNormVectors(v, v, v, v);
    ASSERT_EQ(cal->GetHDRNormCorrection().SetNormData(v, v, v), noError);
    ASSERT_EQ(cal->GetNormalizationCache().Save(cal->CacheHolders(), dm, 41.5), noError);
    const fs::path file = cal->GetNormalizationCache().Path();
    // Kept in memory because each case below deletes the file and writes it back only if it wants
    // one.
    const Bytes saved = readBytes(file);
    cal.reset();

    const struct {
        const char* name;
        bool file;
        const char* serial;
        bool due;
        KVX_API::Status status;
    } cases[] = {
        {"in force", true, "B0C0500", false, noError},
        {"no file", false, "B0C0500", false, errorFileOpen},
        {"another instrument", true, "B0C0999", false, errorFileRead},
        {"too old", true, "B0C0500", true, errorInvalidAlignmentCache},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The error_code form does not throw, and a file that is already absent is no error.
        fs::remove(file, ec);
        if (c.file)
            writeBytes(file, saved);
        dm.recorder().output<std::string>("GetDeviceSerialNumberString", 0, c.serial);
        dm.recorder().output<bool>("IsRealignmentDue", 0, c.due);
        make();
        // A fresh object has no constant files here, so the table is put in force again before the
        // cache is read.
        cal->Constants().GetPRBSNorm()->SetEnabled(true);
        cal->InitializeAfterConnect();
        EXPECT_EQ(cal->LastCacheLoadStatus(), c.status);
        const ChannelCorrection::State s = state(4);
        // Anything but a clean load leaves the HDR correction off, including a cache whose
        // contents were read but are too old.
        EXPECT_EQ(s.correctionEnabled, c.status == noError);
        EXPECT_EQ(s.hdrCorrectionEnable, c.status == noError);
        // Restored IF normalisation data serve the RF-path corrections.
        const bool restored = c.status == noError || c.status == errorInvalidAlignmentCache;
        // The too-old case is where the results part: its data are still restored for corrections
        // 0 and 1, although the HDR correction stays off. A missing file or a foreign serial
        // number restores nothing.
        EXPECT_EQ(state(0).prbsNormAvailable, restored);
        EXPECT_EQ(state(1).prbsNormAvailable, restored);
        cal.reset();
    }
}

}  // namespace
}  // namespace kvx::family500test
