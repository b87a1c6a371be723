// The RF path tables of the 500/600 family: the gain normalisation, the IF attenuator and
// IF VGA steps, and the RF 1 dB, 10 dB and 20 dB attenuators, against the recording fakes
// and payloads written by hand.
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "family500/calconst/RFPathGainNormCalibConstant.hpp"
#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"
#include "family500/calconst/RFPathIFVGACalibConstant.hpp"
#include "family500/calconst/RFPathRF10dBAttenCalibConstant.hpp"
#include "family500/calconst/RFPathRF1dBAttenCalibConstant.hpp"
#include "family500/calconst/RFPathRF20dBAttenCalibConstant.hpp"
#include "tests/family500/calconst500_fixture.hpp"
#include "tests/family500/calfile500_rfpath_payloads.hpp"

namespace kvx::family500test {
namespace {

using namespace KVX500_API;

// Drives six calibration-table classes through files, flash storage and direct calls, and compares
// lookups and exported bytes with numbers worked out by hand. The fixture's load() frames a
// payload and imports it, exported() goes the other way through a parsed file, and serialized()
// takes the bare payload without a file. Each test builds its constants on the recording fakes it
// inherits, switches the converter or option bits where needed, and then checks status, enabled
// state and gains. Alignment values and option bits live outside the constants, so they have to be
// set after construction and before the call that reads them.
class RFPath500 : public CalConst500 {
protected:
    // Imports the payload framed as a station writes it.
    KVX_API::Status load(CalibConstantBase& k, const Bytes& payload)
    {
        const auto path = root_.path() / "in.bin";
        // The station lines go in front of the payload, so the import has to get past them before
        // it reaches the table. The import status is returned unchecked, which lets a test expect
        // a refusal as easily as a success.
        writeBytes(path, CalFile::withLines(stationLines(), payload).bytes());
        return k.ImportFromFile(path.c_str());
    }
    // The payload of the file the constant exports.
    Bytes exported(CalibConstantBase& k)
    {
        const auto path = root_.path() / "out.bin";
        // EXPECT is needed here: the ASSERT macros return without a value and cannot be used in a
        // function that returns Bytes.
        EXPECT_EQ(k.ExportToFile(path.c_str()), 0);
        const ParsedCalFile f = parseCalFile(readBytes(path));
        EXPECT_TRUE(f.checksumMatches());
        return f.payload;
    }
    static Bytes serialized(CalibConstantBase& k)
    {
        std::uint8_t* raw = nullptr;
        std::int32_t size = 0;
        EXPECT_EQ(k.SerializePayload(&raw, &size), 0);
        // Keeps hold of the raw buffer until the function ends. The returned Bytes is built before
        // locals are destroyed, so the copy still reads a live buffer.
        const PayloadBuffer own(raw);
        return Bytes(raw, raw + size);
    }
    // Sets the answer to the presence query. It can be switched between two lookups on the same
    // constant, as the 1 dB lookup test does.
    void converter(bool present) { rf.recorder().answer<bool>("IsMFCPresent", present); }
    // The mask belongs to the logger, not to a constant, so it stays in force for later loads
    // until another call replaces it. Several tests put it back to 0 before their remaining
    // checks.
    void option(std::uint64_t bits) { KVX_API::GLOGGER().setCurrentOptionMask(bits); }
};

// ---- gain normalisation

const F32s kPm = {-20.5f, -21.5f, -40.5f, -41.5f}, kRef = {-30.25f, -31.25f, -10.25f, -11.25f},
           kCur = {-30.5f, -31.0f, -10.75f, -11.5f}, kLevel = {-10.5f, -11.0f, -10.25f, -11.75f},
           kRoom = {2.5f, 3.5f, 0.0f, 0.0f};

// A version 1 payload carries three matrices and no levels or headrooms, so these answers can only
// come from the class itself. The level depends on the frequency choice (true is 10 MHz, false is
// 112 MHz) and is the same for both preamp states.
TEST_F(RFPath500, GainNormVersion1TakesFixedLevelsAndHeadrooms)
{
    RFPathGainNormCalibConstant k(dm, hw);
    ASSERT_EQ(load(k, gainNormPayloadV1(kPm, kRef, kCur)), 0);
    EXPECT_TRUE(k.IsEnabled());
    for (bool preamp : {false, true}) {
        EXPECT_FLOAT_EQ(k.GetInternalAlignmentAbsoluteLevel_dBm(true, preamp), -10.8f);
        EXPECT_FLOAT_EQ(k.GetInternalAlignmentAbsoluteLevel_dBm(false, preamp), -11.2f);
    }
    float lf = 0, rfRoom = 0;
    ASSERT_EQ(k.GetHeadroom(&lf, &rfRoom), 0);
    EXPECT_FLOAT_EQ(lf, 2.7f);
    EXPECT_FLOAT_EQ(rfRoom, 3.9f);
}

TEST_F(RFPath500, GainNormVersion2ReadsAllFiveMatricesAndWritesTheGolden)
{
    RFPathGainNormCalibConstant k(dm, hw);
    const Bytes golden = gainNormPayloadV2(kPm, kRef, kCur, kLevel, kRoom);
    // Five matrices of four floats take 80 bytes, which leaves 28 bytes in front of them.
    ASSERT_EQ(golden.size(), 108u);
    ASSERT_EQ(load(k, golden), 0);
    for (int p = 0; p < 2; ++p) {
        // GetCalibData reads the row of the current preamp state, while the alignment level below
        // takes the preamp as an argument. Row p and frequency i sit at index 2 * p + i, so preamp
        // on at 10 MHz is entry 2, a power-meter value of -40.5.
        k.SetPreampState(p == 1);
        for (int i = 0; i < 2; ++i) {
            double f = 0;
            float pm = 0, ref = 0, cur = 0;
            ASSERT_EQ(k.GetCalibData(i, &f, &pm, &ref, &cur), 0);
            EXPECT_EQ(f, i == 0 ? 10e6 : 112e6);
            EXPECT_EQ(pm, kPm[2 * p + i]);
            EXPECT_EQ(ref, kRef[2 * p + i]);
            EXPECT_EQ(cur, kCur[2 * p + i]);
            EXPECT_EQ(k.GetInternalAlignmentAbsoluteLevel_dBm(i == 0, p == 1), kLevel[2 * p + i]);
        }
    }
    float lf = 0, rfRoom = 0;
    ASSERT_EQ(k.GetHeadroom(&lf, &rfRoom), 0);
    // Both headrooms come from the first row of the fifth matrix, 2.5 and 3.5; its second row is
    // zero and is not what comes back.
    EXPECT_EQ(lf, 2.5f);
    EXPECT_EQ(rfRoom, 3.5f);
    EXPECT_EQ(exported(k), golden);
}

TEST_F(RFPath500, GainNormVersion3IsRefusedAndDisables)
{
    RFPathGainNormCalibConstant k(dm, hw);
    // A good table goes in first, so the checks below show that a refused load also takes the
    // earlier data out of force.
    ASSERT_EQ(load(k, gainNormPayloadV2(kPm, kRef, kCur, kLevel, kRoom)), 0);
    Bytes v3 = gainNormPayloadV2(kPm, kRef, kCur, kLevel, kRoom);
    // The first payload byte carries the version, so this one change is enough to make an
    // otherwise valid payload unacceptable.
    v3[0] = 3;
    EXPECT_EQ(load(k, v3), 3307);
    EXPECT_FALSE(k.IsEnabled());
    // With the table out of force the level falls back to the fixed 112 MHz value, and the
    // alignment difference becomes zero instead of reporting stale drift.
    EXPECT_FLOAT_EQ(k.GetInternalAlignmentAbsoluteLevel_dBm(false, false), -11.2f);
    EXPECT_EQ(k.GetAlignmentDifference(false, 0), 0.0);
}

TEST_F(RFPath500, GainNormAlignmentDifferenceReadsEachMatrixFromItsOwnOffset)
{
    // adcIntCwRef at 36 and adcIntCw at 52 hold different data.
    RFPathGainNormCalibConstant k(dm, hw);
    ASSERT_EQ(load(k, gainNormPayloadV1(kPm, kRef, kCur)), 0);
    // The difference is reference minus current. With preamp off at 112 MHz it is -31.25 - (-31.0)
    // = -0.25, and with preamp on at 10 MHz it is -10.25 - (-10.75) = 0.5. These values are exact
    // in binary, so plain equality holds.
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(k.GetAlignmentDifference(p == 1, i), static_cast<double>(kRef[2 * p + i] - kCur[2 * p + i]));
    // A frequency index outside 0 and 1 answers zero, which a caller cannot tell apart from no
    // drift.
    EXPECT_EQ(k.GetAlignmentDifference(false, 2), 0.0);
    EXPECT_EQ(k.GetAlignmentDifference(true, -1), 0.0);
    // The same block named twice reads the same data: no drift.
    RFPathGainNormCalibConstant same(dm, hw);
    ASSERT_EQ(load(same, gainNormPayloadV1(kPm, kRef, kCur, 20, 36, 36)), 0);
    EXPECT_EQ(same.GetAlignmentDifference(true, 1), 0.0);
}

TEST_F(RFPath500, GainNormSetCalibDataChecksTheCwDistanceAndStoresAllTheSame)
{
    struct Case {
        float ext, intCw;
        KVX_API::Status status;
    };
    // A distance of exactly 25 dB between external and internal CW passes. 25.01 dB gives 3202
    // whichever of the two is the lower one, so the check works on the magnitude.
    for (const Case c : {Case {-5.0f, -30.0f, 0}, Case {-5.0f, -30.01f, 3202}, Case {-30.01f, -5.0f, 3202}}) {
        SCOPED_TRACE(c.intCw);
        RFPathGainNormCalibConstant k(dm, hw);
        ASSERT_EQ(load(k, gainNormPayloadV2(kPm, kRef, kCur, kLevel, kRoom)), 0);
        // Selects the row that SetCalibData writes; the preamp-off row must come through
        // untouched.
        k.SetPreampState(true);
        EXPECT_EQ(k.SetCalibData(1, 112e6, -20.0f, c.ext, c.intCw), c.status);
        double f = 0;
        float pm = 0, ref = 0, cur = 0;
        ASSERT_EQ(k.GetCalibData(1, &f, &pm, &ref, &cur), 0);
        EXPECT_EQ(pm, -20.0f);
        // The internal CW value goes into both the reference and the current matrix, even when the
        // status is 3202. The status is therefore a warning about stored data, not a sign that
        // nothing changed.
        EXPECT_EQ(ref, c.intCw);
        EXPECT_EQ(cur, c.intCw);
        EXPECT_TRUE(k.IsEnabled());
        // The level is the power-meter value moved by the internal minus the external CW. In the
        // first case that is -20 + (-30 + 5) = -45.
        EXPECT_EQ(k.GetInternalAlignmentAbsoluteLevel_dBm(false, true), -20.0f + (c.intCw - c.ext));
        // Right after a factory measurement the alignment equals the reference.
        EXPECT_EQ(k.GetAlignmentDifference(true, 1), 0.0);
        // The preamp-off row keeps its loaded values, so its difference is still -31.25 + 31.0 =
        // -0.25.
        EXPECT_NE(k.GetAlignmentDifference(false, 1), 0.0);
    }
    RFPathGainNormCalibConstant k(dm, hw);
    // The table has exactly two frequencies: index 2 and a count of 3 are both refused with 302.
    EXPECT_EQ(k.SetCalibData(2, 1e9, 0, 0, 0), 302);
    EXPECT_EQ(k.PrepareCalibration(3), 302);
}

TEST_F(RFPath500, GainNormWithAConverterKeepsThePowerMeterValue)
{
    converter(true);
    RFPathGainNormCalibConstant k(dm, hw);
    ASSERT_EQ(load(k, gainNormPayloadV2(kPm, kRef, kCur, kLevel, kRoom)), 0);
    // With the converter present the first float is not stored as the power-meter value, which
    // stays at the loaded -20.5. It still enters the level: -1 + (-3 + 2) = -2.
    ASSERT_EQ(k.SetCalibData(0, 10e6, -1.0f, -2.0f, -3.0f), 0);
    double f = 0;
    float pm = 0, ref = 0, cur = 0;
    ASSERT_EQ(k.GetCalibData(0, &f, &pm, &ref, &cur), 0);
    EXPECT_EQ(pm, kPm[0]);
    EXPECT_EQ(ref, -3.0f);
    EXPECT_EQ(k.GetInternalAlignmentAbsoluteLevel_dBm(true, false), -1.0f + (-3.0f - -2.0f));
}

TEST_F(RFPath500, GainNormCalibrationRunAndAlignment)
{
    RFPathGainNormCalibConstant k(dm, hw);
    // Set after construction: building a constant empties the process-wide values.
    ASSERT_EQ(CalibConstantBase::SetAlignmentValue(112e6, -12.5f), 0);
    ASSERT_EQ(load(k, gainNormPayloadV2(kPm, kRef, kCur, kLevel, kRoom)), 0);
    ASSERT_EQ(k.PrepareCalibration(2), 0);
    GainNormCalibInfo info {};
    k.GetCalibInfo(&info);
    EXPECT_EQ(info.alignLevel[0], 0.0);
    // Only 112 MHz was given an alignment value, so the 10 MHz entry reads zero and this one reads
    // -12.5.
    EXPECT_EQ(info.alignLevel[1], -12.5);
    EXPECT_EQ(k.GetAlignmentDifference(false, 0), 0.0);  // zeroed, still in force
    k.SetPreampState(true);
    const float levels[2] = {-1.5f, -2.5f};
    EXPECT_EQ(k.SetAlignmentData(3, levels), 302);
    ASSERT_EQ(k.SetAlignmentData(2, levels), 0);
    // PrepareCalibration zeroed the reference, so after the new alignment data the difference is 0
    // - (-2.5) = 2.5.
    EXPECT_EQ(k.GetAlignmentDifference(true, 1), 2.5);
    std::int32_t n = 0;
    const float* row = nullptr;
    // The row comes back as a const pointer that the test does not free, unlike the arrays from
    // GetNormData and GetCalibData. It shows the row of the current preamp state, here the levels
    // just set.
    ASSERT_EQ(k.GetNormRow(&n, &row), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(row[0], -1.5f);
    // Each flag starts as the opposite of its expected result, so a flag the call fails to write
    // is caught.
    bool mfc = true, a20 = false, pre = false, me = true;
    ASSERT_EQ(k.GetPathSettings(0, &mfc, &a20, &pre, &me), 0);
    EXPECT_FALSE(mfc);
    EXPECT_TRUE(a20);
    EXPECT_TRUE(pre);
    EXPECT_FALSE(me);
}

// ---- IF attenuator and IF VGA steps

F32s steps(float first)
{
    // Thirty-two values, 1 dB apart: steps(0) runs from 0 to 31 and steps(-11) from -11 to 20.
    F32s s;
    for (int i = 0; i < 32; ++i)
        s.push_back(first + static_cast<float>(i));
    return s;
}
// Turns attenuator settings into the gains of an ideal attenuator, where setting 5 gives -5 dB.
F32s negated(const F32s& v)
{
    F32s out;
    for (float x : v)
        out.push_back(-x);
    return out;
}

TEST_F(RFPath500, IFStepsLookups)
{
    RFPathIFAttenCalibConstant atten(dm, hw);
    RFPathIFVGACalibConstant vga(dm, hw);
    struct Case {
        const char* what;
        double got, want;
    };
    const F32s attenSettings = steps(0.0f);
    F32s kinked = negated(attenSettings);
    // Gains are relative to setting 17, so the kink makes the last segment fall 3 dB per step
    // while the others fall 1 dB. Setting 40 must then give -16 - 27 = -43; carrying on at 1 dB
    // per step would give -25.
    kinked[31] = -33.0f;  // steps 30 and 31: relative gains -13 and -16
    // The lookups run while this list is built, before any load, so these four values are the
    // nominal answers. The attenuator answers 17 minus the setting and the VGA answers the setting
    // minus 12.
    std::vector<Case> cases = {
        {"attenuator 17, nominal", atten.GetRelativeGain(17.0), 0.0},
        {"attenuator 0, nominal", atten.GetRelativeGain(0.0), 17.0},
        {"attenuator step 16.9, nominal", atten.GetStepRelativeGain(16.9), 0.1},
        {"VGA 20, nominal", vga.GetRelativeGain(20.0), 8.0},
    };
    ASSERT_EQ(load(atten, ifStepPayload(attenSettings, kinked)), 0);
    cases.push_back({"attenuator 17", atten.GetRelativeGain(17.0), 0.0});
    cases.push_back({"attenuator 16.5", atten.GetRelativeGain(16.5), 0.5});
    cases.push_back({"attenuator 40 along steps 30 and 31", atten.GetRelativeGain(40.0), -16.0 - 3.0 * 9.0});
    // Below the table the first segment is extended: steps 0 and 1 are at 17 and 16, so -1 gives
    // 18.
    cases.push_back({"attenuator -1 along steps 0 and 1", atten.GetRelativeGain(-1.0), 18.0});
    // Once a table is in force the step lookup cuts 16.9 down to step 16 and answers -16 + 17 = 1.
    // The nominal lookup above keeps the fraction and answers 0.1.
    cases.push_back({"attenuator step of 16.9 is step 16", atten.GetStepRelativeGain(16.9), 1.0});
    const F32s vgaSettings = steps(-11.0f);
    ASSERT_EQ(load(vga, ifStepPayload(vgaSettings, vgaSettings)), 0);
    cases.push_back({"VGA 20", vga.GetRelativeGain(20.0), 8.0});
    cases.push_back({"VGA 12.5", vga.GetRelativeGain(12.5), 0.5});
    for (const Case& c : cases)
        EXPECT_NEAR(c.got, c.want, 1e-5) << c.what;
    // The argument is a step number from 0 to 31, not a level in dB: -1 dB is one of the loaded
    // VGA settings and is still refused here.
    EXPECT_FALSE(vga.IsValidSetting(32));
    EXPECT_TRUE(vga.IsValidSetting(0));
    EXPECT_FALSE(vga.IsValidSetting(-1));
}

TEST_F(RFPath500, IFStepsRefuseOtherStepCountsAndKeepTheirLevels)
{
    RFPathIFAttenCalibConstant atten(dm, hw);
    const F32s s = steps(0.0f);
    ASSERT_EQ(load(atten, ifStepPayload(s, negated(s))), 0);
    // Levels are taken only as exactly 32 values from a non-null array. Both refusals leave the
    // loaded levels in place, as step 5 shows below.
    EXPECT_EQ(atten.SetNormData(31, s.data()), 302);
    EXPECT_EQ(atten.SetNormData(32, nullptr), 302);
    std::int32_t n = 0;
    float* levels = nullptr;
    ASSERT_EQ(atten.GetNormData(&n, &levels), 0);
    // GetNormData hands the caller an array to release, so it goes into an array unique_ptr, which
    // uses delete[].
    const std::unique_ptr<float[]> own(levels);
    ASSERT_EQ(n, 32);
    EXPECT_EQ(levels[5], -5.0f);
    EXPECT_TRUE(atten.IsEnabled());
    // A step count other than 32 makes the load fail with 3307 and disables the constant, even
    // though a valid table was in force before.
    const F32s sixteen(s.begin(), s.begin() + 16);
    EXPECT_EQ(load(atten, ifStepPayload(sixteen, sixteen)), 3307);
    EXPECT_FALSE(atten.IsEnabled());
    EXPECT_EQ(atten.GetRelativeGain(0.0), 17.0);
    EXPECT_EQ(load(atten, ifStepPayload(s, s, 1)), 3307);
}

TEST_F(RFPath500, IFStepsAlignmentThenNormData)
{
    RFPathIFVGACalibConstant vga(dm, hw);
    ASSERT_EQ(CalibConstantBase::SetAlignmentValue(112e6, -20.0f), 0);
    // Applying the alignment fills the expected levels but does not put the table in force; that
    // happens only when SetNormData delivers the 32 levels.
    ASSERT_EQ(vga.ApplyAlignment(), 0);
    EXPECT_FALSE(vga.IsEnabled());
    IFStepCalibInfo info {};
    vga.GetCalibInfo(&info);
    // With an alignment value of -20 the first step is expected at -20 + 11 = -9.
    EXPECT_EQ(info.expectedLevel[0], -20.0 + 11.0);
    EXPECT_EQ(info.ifAtten, 17.0);
    const F32s s = steps(-11.0f);
    ASSERT_EQ(vga.SetNormData(32, s.data()), 0);
    EXPECT_TRUE(vga.IsEnabled());
    // Setting 13 lies one step above the VGA reference of 12, and the level rises by 1 dB per
    // step.
    EXPECT_EQ(vga.GetRelativeGain(13.0), 1.0);
    EXPECT_EQ(vga.Invalidate(0), 9901);
}

// ---- RF 1 dB attenuator

const F32s k1dBSettings = {0, 7, 8, 31};
// The tables are stored row by row, one row per setting, so row r and frequency c sit at index 3 *
// r + c.
const F64s k1dBFreqs = {1e9, 2e9, 3e9};
// Measured preamp-off gains, row by row (settings 0, 7, 8, 31), three frequencies.
const F32s k1dBOff = {-2.0f, -3.0f, -4.0f, -9.0f, -10.5f, -12.0f, -10.0f, -11.5f, -14.0f, -33.0f, -35.0f, -37.0f};
// Every entry is the preamp-off gain plus 20 dB, so a lookup in the wrong preamp table would be 20
// dB out.
const F32s k1dBOn = {18.0f, 17.0f, 16.0f, 11.0f, 9.5f, 8.0f, 10.0f, 8.5f, 6.0f, -13.0f, -15.0f, -17.0f};
F64s temps(std::size_t n, double t)
{
    return F64s(n, t);
}
Bytes rf1dBV1(const F32s& off = k1dBOff)
{
    // Twelve temperatures cover four settings at three frequencies. The two preamp states differ,
    // 40 and 41, so swapped tables would show up in a byte comparison.
    return rf1dBPayload(1, k1dBSettings, k1dBFreqs, off, k1dBOn, temps(12, 40.0), temps(12, 41.0));
}
// The bit form: six rows (all bits off, then 1, 2, 4, 8 and 16 dB), two frequencies.
const F32s kBitOff = {-2, -2.5f, -3, -4, -5, -6, -7, -8, -10, -12, -18, -22};
Bytes rf1dBV0()
{
    const F32s settings = {0, 1, 2, 4, 8, 16};
    // Version 0 selects the bit form, with one row for each attenuator bit after the all-off row.
    // Both preamp states share the same gains and temperatures here.
    return rf1dBPayload(0, settings, {1e9, 2e9}, kBitOff, kBitOff, temps(12, 40.0), temps(12, 40.0));
}

TEST_F(RFPath500, RF1dBSerializeGolden)
{
    RFPathRF1dBAttenCalibConstant k(dm, hw);
    const double f[2] = {1e9, 2e9};
    ASSERT_EQ(k.InitCalibData(false, 2, f), 0);
    const F32s g = {-1, -2, -8, -9, -9, -10, -32, -33};
    const F32s gOn = {19, 18, 12, 11, 11, 10, -12, -13};
    for (int pre = 0; pre < 2; ++pre) {
        // InitCalibData selects the preamp state that the following SetCalibData calls write.
        // Starting the preamp-on run must not clear the preamp-off rows, because the payload below
        // has to contain both.
        ASSERT_EQ(k.InitCalibData(pre == 1, 2, f), 0);
        for (int r = 0; r < 4; ++r) {
            const double t[2] = {30.0 + r, 40.0 + r + pre};
            ASSERT_EQ(k.SetCalibData(r, 2, (pre == 1 ? gOn : g).data() + 2 * r, t), 0);
        }
    }
    const Bytes p = serialized(k);
    ASSERT_EQ(p.size(), 260u);
    // The offsets are not in rising order: the third word names the block at 100 and the fourth
    // the one at 68, and 196 likewise comes before 132. After 36 bytes of header come 16 of
    // settings, 16 of frequencies, two gain blocks of 32 and two temperature blocks of 64, ending
    // at 260.
    const std::uint32_t offsets[6] = {36, 52, 100, 68, 196, 132};
    for (int w = 0; w < 6; ++w)
        EXPECT_EQ(wordAt(p, 12 + 4 * w), offsets[w]) << w;
    const F64s tOff = {30, 40, 31, 41, 32, 42, 33, 43}, tOn = {30, 41, 31, 42, 32, 43, 33, 44};
    EXPECT_EQ(p, rf1dBPayload(1, k1dBSettings, {1e9, 2e9}, g, gOn, tOff, tOn));
    EXPECT_TRUE(k.IsEnabled());
}

TEST_F(RFPath500, RF1dBGainLookups)
{
    const std::size_t m = 1;  // the grid column of 2 GHz
    auto row = [](const F32s& t, std::size_t r, std::size_t c) { return static_cast<double>(t[3 * r + c]); };
    RFPathRF1dBAttenCalibConstant k(dm, hw);
    struct Case {
        const char* what;
        double got, want;
    };
    // Built before the load, so these are nominal answers. The loss is minus the magnitude of the
    // setting: 10 gives -10 and -5 gives -5, whatever the preamp and frequency.
    std::vector<Case> cases = {
        {"nominal 10 dB", k.Gain_dB(true, 10.0, 1e9), -10.0},
        {"nominal -5 dB", k.Gain_dB(false, -5.0, 2e9), -5.0},
    };
    ASSERT_EQ(load(k, rf1dBV1()), 0);
    cases.push_back({"0 dB at a grid point", k.Gain_dB(false, 0.0, 2e9), row(k1dBOff, 0, m)});
    cases.push_back({"7 dB at a grid point", k.Gain_dB(false, 7.0, 2e9), row(k1dBOff, 1, m)});
    // Halfway between the 7 and 8 dB rows at 2 GHz: (-10.5 - 11.5) / 2 = -11.
    cases.push_back({"7.5 dB between rows", k.Gain_dB(false, 7.5, 2e9),
                     (row(k1dBOff, 1, m) + row(k1dBOff, 2, m)) / 2});
    cases.push_back({"preamp on, 31 dB", k.Gain_dB(true, 31.0, 2e9), row(k1dBOn, 3, m)});
    // Beyond 31 dB the line through the last two rows is extended. Setting 40 lies 32 dB above the
    // 8 dB row and the rows are 23 dB apart, so the result is -11.5 - 23.5 * 32 / 23, about -44.2.
    cases.push_back({"40 dB along the 8 and 31 dB rows", k.Gain_dB(false, 40.0, 2e9),
                     row(k1dBOff, 2, m) + (row(k1dBOff, 3, m) - row(k1dBOff, 2, m)) * 32.0 / 23.0});
    // Half a grid step below 1 GHz gives -2 + 0.5 = -1.5. The next case, one full step above 3
    // GHz, gives -4 - 1 = -5.
    cases.push_back({"below the grid along its first segment", k.Gain_dB(false, 0.0, 0.5e9),
                     row(k1dBOff, 0, 0) - (row(k1dBOff, 0, 1) - row(k1dBOff, 0, 0)) / 2});
    cases.push_back({"above the grid along its last segment", k.Gain_dB(false, 0.0, 4e9),
                     row(k1dBOff, 0, 2) + (row(k1dBOff, 0, 2) - row(k1dBOff, 0, 1))});
    // The table is already loaded, so the lookup itself has to ask for the converter. With one
    // present, gains are relative to the 0 dB row: 7 dB gives -10.5 + 3 = -7.5.
    converter(true);
    cases.push_back({"converter, 0 dB", k.Gain_dB(false, 0.0, 2e9), 0.0});
    cases.push_back({"converter, 7 dB", k.Gain_dB(false, 7.0, 2e9), row(k1dBOff, 1, m) - row(k1dBOff, 0, m)});
    converter(false);
    RFPathRF1dBAttenCalibConstant bits(dm, hw);
    ASSERT_EQ(load(bits, rf1dBV0()), 0);
    // Reads the 2 GHz column of the two-frequency bit table.
    auto b = [](std::size_t r) { return static_cast<double>(kBitOff[2 * r + 1]); };
    // The setting is rounded to whole dB and split into bits, and each bit adds its difference
    // from the all-off row. 5.4 becomes 5, giving -2.5 - 1.5 - 5.5 = -9.5; 5.5 becomes 6, giving
    // -2.5 - 3.5 - 5.5 = -11.5.
    cases.push_back({"bit form 5.4 dB: bits 1 and 4", bits.Gain_dB(false, 5.4, 2e9), b(0) + (b(1) - b(0)) + (b(3) - b(0))});
    cases.push_back({"bit form 5.5 dB: bits 2 and 4", bits.Gain_dB(false, 5.5, 2e9), b(0) + (b(2) - b(0)) + (b(3) - b(0))});
    for (const Case& c : cases)
        EXPECT_NEAR(c.got, c.want, 1e-5) << c.what;
}

TEST_F(RFPath500, RF1dBValueCheckAndVersions)
{
    struct Case {
        float value;
        std::uint64_t options;
        KVX_API::Status status;
    };
    // The limits of plus and minus 100 are themselves allowed, and NaN is refused like a value out
    // of range. The option bit lets a bad value through, and the table then goes into force.
    for (const Case c : {Case {100.0f, 0, 0}, Case {-100.0f, 0, 0}, Case {100.01f, 0, 3309},
                         Case {-100.01f, 0, 3309}, Case {NAN, 0, 3309},
                         Case {100.01f, KVX_API::OPT_ALLOW_INVALID_CAL_DATA, 0}}) {
        SCOPED_TRACE(c.value);
        option(c.options);
        F32s off = k1dBOff;
        // Entry 7 is the 8 dB row at 2 GHz, so a single bad value in the middle of the table has
        // to be found.
        off[7] = c.value;
        RFPathRF1dBAttenCalibConstant k(dm, hw);
        EXPECT_EQ(load(k, rf1dBV1(off)), c.status);
        EXPECT_EQ(k.IsEnabled(), c.status == 0);
    }
    option(0);
    EXPECT_GE(logCount("Exiting RF 1dB calibration data load, 1 errors"), 1);
    RFPathRF1dBAttenCalibConstant k(dm, hw);
    Bytes v2 = rf1dBV1();
    v2[0] = 2;
    EXPECT_EQ(load(k, v2), 3307);
    EXPECT_FALSE(k.IsEnabled());
}

TEST_F(RFPath500, RF1dBDumpsOnlyWithTheOptionAndFailWithoutTheirFolder)
{
    RFPathRF1dBAttenCalibConstant k(dm, hw);
    option(KVX_API::OPT_DUMP_CAL_DATA);
    ASSERT_EQ(load(k, rf1dBV1()), 0);
    const auto dir = kvx::platform::nightjarDir();
    for (const char* name : {"nj__rf_Atten1dBPAOFF.csv", "nj_rf_Atten1dBPAON.csv", "nj__ccTempDataPAON.csv",
                             "nj__ccTempDataPAOFF.csv", "nj__ccGainPAOFF.csv", "nj__ccGainPAON.csv"})
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    const Bytes dump = readBytes(dir / "nj__rf_Atten1dBPAOFF.csv");
    // The dump is turned round from the stored layout: settings run across the first line and each
    // later line is one frequency. The 2 GHz line therefore takes the second value of each row:
    // -3, -10.5, -11.5, -35.
    EXPECT_EQ(std::string(dump.begin(), dump.end()),
              ",0, 7, 8, 31, \n1e+09, -2, -9, -10, -33, \n2e+09, -3, -10.5, -11.5, -35, \n3e+09, -4, -12, -14, -37, \n");
    // The folder gone (a plain file in its place): the load fails, but only with the option.
    std::filesystem::remove_all(dir);
    // A file under the folder's name keeps the folder from being made. The payload is still good,
    // so the 3307 comes from the dump alone, and the constant ends up disabled because of it.
    writeBytes(dir, Bytes {1});
    EXPECT_EQ(load(k, rf1dBV1()), 3307);
    EXPECT_FALSE(k.IsEnabled());
    option(0);
    EXPECT_EQ(load(k, rf1dBV1()), 0);
}

TEST_F(RFPath500, RF1dBCalibrationRows)
{
    RFPathRF1dBAttenCalibConstant k(dm, hw);
    ASSERT_EQ(CalibConstantBase::SetAlignmentValue(112e6, -15.25f), 0);
    // Starting with preamp on makes the later row calls work on the preamp-on table. The alignment
    // value had to be set before this but after the constant was built.
    ASSERT_EQ(k.InitCalibData(true, 3, k1dBFreqs.data()), 0);
    EXPECT_FALSE(k.IsEnabled());
    float level = 0;
    ASSERT_EQ(k.GetCalibRefLevel(3, &level), 0);
    // With preamp on the reference level is the alignment value plus the row's setting minus 30:
    // -15.25 + 31 - 30 = -14.25.
    EXPECT_EQ(level, -15.25f + 31.0f - 30.0f);
    EXPECT_EQ(k.GetCalibRefLevel(4, &level), 302);
    EXPECT_EQ(k.GetCalibRefLevel(0, nullptr), 302);
    const float g[4] = {1, 2, 3, 4};
    // The arrays hold four values, one more than the frequencies, so the call with a count of 4
    // offers valid memory and can only be refused for its count.
    const double t[4] = {40, 41, 42, 43};
    // Outside the table: nothing written.
    EXPECT_EQ(k.SetCalibData(0, 4, g, t), 302);
    EXPECT_EQ(k.SetCalibData(4, 3, g, t), 302);
    EXPECT_EQ(k.SetCalibData(0, 0, g, t), 302);
    EXPECT_EQ(k.SetCalibData(0, 3, g, nullptr), 302);
    ASSERT_EQ(k.SetCalibData(2, 3, g, t), 0);
    std::int32_t n = 0;
    float* gains = nullptr;
    double *freqs = nullptr, *temps2 = nullptr;
    // Reads the other preamp state's table without switching to it; the state check below still
    // finds the preamp on.
    ASSERT_EQ(k.GetCalibDataForPreamp(2, false, &n, &gains, &freqs, &temps2), 0);
    EXPECT_EQ(gains[2], 0.0f);  // the preamp-off row was not written
    // The three arrays belong to the caller. They are freed at once because the next call stores
    // new arrays in the same pointers.
    delete[] gains;
    delete[] freqs;
    delete[] temps2;
    EXPECT_TRUE(k.GetPreampState());
    ASSERT_EQ(k.GetCalibData(2, &n, &gains, &freqs, &temps2), 0);
    const std::unique_ptr<float[]> g1(gains);
    const std::unique_ptr<double[]> f1(freqs), t1(temps2);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(gains[2], 3.0f);
    EXPECT_EQ(freqs[1], 2e9);
    EXPECT_EQ(temps2[0], 40.0);
    hw.recorder().answer<bool>("IsPrimaryRFPath", false);
    // Off the primary path the last flag follows the preamp. It starts as the opposite value, so
    // the call has to write it. On the primary path, checked below, it is false even with the
    // preamp on.
    for (const bool pre : {false, true}) {
        bool mfc = true, a20 = true, p = pre, me = !pre;
        ASSERT_EQ(k.GetPathSettings(0, &mfc, &a20, &p, &me), 0);
        EXPECT_FALSE(mfc);
        EXPECT_FALSE(a20);
        EXPECT_EQ(me, pre);
    }
    hw.recorder().answer<bool>("IsPrimaryRFPath", true);
    bool mfc = true, a20 = true, p = true, me = true;
    ASSERT_EQ(k.GetPathSettings(0, &mfc, &a20, &p, &me), 0);
    EXPECT_FALSE(me);
}

TEST_F(RFPath500, RF1dBNewTablesAfterABitFormLoadUseTheTableForm)
{
    RFPathRF1dBAttenCalibConstant k(dm, hw);
    ASSERT_EQ(load(k, rf1dBV0()), 0);
    ASSERT_TRUE(k.IsBitForm());
    // A new table must also drop the bit form left by the earlier load. Otherwise these four rows
    // would be looked up as attenuator bits.
    ASSERT_EQ(k.InitCalibData(false, 3, k1dBFreqs.data()), 0);
    EXPECT_FALSE(k.IsBitForm());
    for (int r = 0; r < 4; ++r)
        ASSERT_EQ(k.SetCalibData(r, 3, k1dBOff.data() + 3 * r, temps(3, 40.0).data()), 0);
    // The store derives the lookup tables and puts them in force; 16 dB reads four rows.
    ASSERT_EQ(k.StoreToDevice(), 0);
    EXPECT_TRUE(k.IsEnabled());
    EXPECT_NEAR(k.Gain_dB(false, 7.0, 2e9), -10.5, 1e-5);
    // 16 dB lies 8 dB into the 23 dB gap between the last two rows: -11.5 - 23.5 * 8 / 23, about
    // -19.67.
    EXPECT_NEAR(k.Gain_dB(false, 16.0, 2e9), -11.5 + (-35.0 + 11.5) * 8.0 / 23.0, 1e-5);
    // And the stored file reads back equal, as does the debug copy.
    RFPathRF1dBAttenCalibConstant back(dm, hw);
    ASSERT_EQ(back.LoadFromDevice(), 0);
    EXPECT_EQ(back.GetMeasuredGains(false), k.GetMeasuredGains(false));
    EXPECT_EQ(back.GetFrequencies(), k.GetFrequencies());
    // A new row goes into force with the debug export too.
    const float row1[3] = {-9.0f, -9.75f, -12.0f};
    ASSERT_EQ(k.SetCalibData(1, 3, row1, temps(3, 40.0).data()), 0);
    // SetCalibData changes the measured row but not the tables used for lookups, so the old gain
    // still answers. The export below derives them again, and the gain becomes -9.75.
    EXPECT_NEAR(k.Gain_dB(false, 7.0, 2e9), -10.5, 1e-5);
    ASSERT_EQ(k.ExportDebugFile(), 0);
    EXPECT_NEAR(k.Gain_dB(false, 7.0, 2e9), -9.75, 1e-5);
    RFPathRF1dBAttenCalibConstant debug(dm, hw);
    ASSERT_EQ(debug.ImportDebugFile(), 0);
    EXPECT_EQ(debug.GetMeasuredGains(false), k.GetMeasuredGains(false));
}

TEST_F(RFPath500, RF1dBSmallTablesAnswerTheNominalLoss)
{
    struct Case {
        const char* what;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {"one frequency", rf1dBPayload(1, k1dBSettings, {1e9}, F32s(4, 1.0f), F32s(4, 1.0f), temps(4, 1), temps(4, 1))},
        {"one row", rf1dBPayload(1, {0}, k1dBFreqs, F32s(3, 1.0f), F32s(3, 1.0f), temps(3, 1), temps(3, 1))},
        {"bit form of four rows", rf1dBPayload(0, k1dBSettings, k1dBFreqs, k1dBOff, k1dBOn, temps(12, 1), temps(12, 1))},
        {"no frequency", rf1dBPayload(1, k1dBSettings, {}, {}, {}, {}, {})},
    };
    for (const Case& c : cases) {
        RFPathRF1dBAttenCalibConstant k(dm, hw);
        // These tables are accepted but too small to interpolate, or lack the six rows of the bit
        // form. Lookups then answer minus the setting; the made-up gains of 1 in the small tables
        // would show if they were used.
        ASSERT_EQ(load(k, c.payload), 0) << c.what;
        EXPECT_EQ(k.Gain_dB(false, 7.0, 2e9), -7.0) << c.what;
        EXPECT_EQ(k.Gain_dB(true, 31.0, 1e9), -31.0) << c.what;
    }
}

// ---- RF 10 dB attenuator

const F64s k10dBFreqs = {1e9, 8e9, 9e9};
Bytes rf10dB(const F32s& off, const F32s& on, const F64s& tOff, const F64s& tOn, const F64s& f = k10dBFreqs)
{
    return rfTwoRowPayload(0, 2, f, off, on, tOff, tOn);
}

TEST_F(RFPath500, RF10dBSerializeGoldenAndNominalTable)
{
    RFPathRF10dBAttenCalibConstant k(dm, hw);
    struct Case {
        bool preamp, in;
        double want;
    };
    // The nominal gain adds 20 dB for the preamp and takes off 10 dB for the attenuator, so both
    // together give 10.
    for (const Case c : {Case {false, false, 0.0}, Case {false, true, -10.0}, Case {true, false, 20.0},
                         Case {true, true, 10.0}})
        EXPECT_EQ(k.Gain_dB(c.preamp, c.in, 2e9), c.want);
    ASSERT_EQ(k.InitCalibData(false, 3, k10dBFreqs.data()), 0);
    const Bytes p = serialized(k);
    ASSERT_EQ(p.size(), 200u);
    // After 32 bytes of header come three frequencies in 24 bytes, two gain tables of 24 each and
    // two temperature tables of 48 each, which makes 200 bytes.
    const std::uint32_t offsets[5] = {32, 56, 80, 104, 152};
    for (int w = 0; w < 5; ++w)
        EXPECT_EQ(wordAt(p, 12 + 4 * w), offsets[w]) << w;
    EXPECT_EQ(wordAt(p, 4), 2u);
}

TEST_F(RFPath500, RF10dBLookupAndTemperatureCorrection)
{
    const F32s off = {-3.0f, -3.0f, -3.0f, -13.0f, -13.0f, -13.0f}, on = {17.0f, 16.0f, 15.0f, 7.0f, 6.5f, 5.0f};
    const F64s tOff = {30, 20, 25, 30, 20, 25}, tOn = {30, 30, 30, 30, 30, 30};
    RFPathRF10dBAttenCalibConstant k(dm, hw);
    ASSERT_EQ(load(k, rf10dB(off, on, tOff, tOn)), 0);
    EXPECT_EQ(k.Gain_dB(true, true, 8e9), 6.5);
    EXPECT_EQ(k.Gain_dB(false, true, 1e9), -13.0);
    // Each gain moves by 0.09 dB for every degree its own measurement was above 25. A point taken
    // at 30 rises by 0.45 to -2.55, one at 20 falls to -3.45, and one at 25 stays as it was. The
    // tables are changed in place.
    ASSERT_EQ(k.ApplyTemperatureCorrection(25.0, 0.09f), 0);
    const Numa::MatReal32& g = k.Tables().gainOff;
    EXPECT_NEAR(g(0, 0), -2.55f, 1e-6);
    EXPECT_NEAR(g(0, 1), -3.45f, 1e-6);
    EXPECT_EQ(g(0, 2), -3.0f);
    EXPECT_NEAR(g(1, 0), -12.55f, 1e-5);
    EXPECT_NEAR(k.Tables().gainOn(1, 1), 6.95f, 1e-5);

    struct Case {
        const char* what;
        double alignTemp;
        std::uint64_t options;
        int missingLines;
    };
    // An alignment temperature of 20.0 counts as not recorded: the gains stay unchanged, the
    // status is still 0 and one line is logged. With the bypass option the gains also stay, but
    // nothing is logged.
    for (const Case c : {Case {"no alignment temperature", 20.0, 0, 1},
                         Case {"bypassed", 25.0, KVX_API::OPT_BYPASS_CAL_TEMP_ADJUSTMENT, 0}}) {
        RFPathRF10dBAttenCalibConstant u(dm, hw);
        ASSERT_EQ(load(u, rf10dB(off, on, tOff, tOn)), 0);
        // Empties the log so that the count below covers only this one correction.
        KVX_API::GLOGGER().resetLog();
        option(c.options);
        EXPECT_EQ(u.ApplyTemperatureCorrection(c.alignTemp, 0.09f), 0);
        option(0);
        EXPECT_EQ(u.Tables().gainOff(0, 0), -3.0f) << c.what;
        EXPECT_EQ(logCount("Missing alignment temperature at calibration, 20.00 degC"), c.missingLines) << c.what;
    }
    // Not in force: nothing.
    RFPathRF10dBAttenCalibConstant fresh(dm, hw);
    EXPECT_EQ(fresh.ApplyTemperatureCorrection(25.0, 0.09f), 0);
}

TEST_F(RFPath500, RF10dBConverterPreampOnFlag)
{
    struct Case {
        double freq;
        float gain;
        bool flag;
    };
    // The flag needs a grid frequency of 8 GHz and a preamp-on gain above zero there. 7.5 GHz is
    // too low, and a gain of exactly 0 does not count.
    for (const Case c : {Case {8e9, 0.5f, true}, Case {7.5e9, 0.5f, false}, Case {8e9, 0.0f, false}}) {
        SCOPED_TRACE(c.freq);
        const F32s on = {-1.0f, c.gain, -1.0f, -1.0f};
        RFPathRF10dBAttenCalibConstant k(dm, hw);
        ASSERT_EQ(load(k, rf10dB(F32s(4, -1.0f), on, temps(4, 30), temps(4, 30), {1e9, c.freq})), 0);
        EXPECT_EQ(k.IsMFCPreampOnCalibrated(), c.flag);
        // Never cleared by a later load.
        ASSERT_EQ(load(k, rf10dB(F32s(4, -1.0f), F32s(4, -1.0f), temps(4, 30), temps(4, 30), {1e9, 9e9})), 0);
        EXPECT_EQ(k.IsMFCPreampOnCalibrated(), c.flag);
    }
}

TEST_F(RFPath500, RF10dBInitialisationOrderAndPreampOnZeroFill)
{
    RFPathRF10dBAttenCalibConstant k(dm, hw);
    // Preamp off has to be initialised first, because the preamp-on run takes its frequencies from
    // it. A refused call leaves the preamp state as it was.
    EXPECT_EQ(k.InitCalibData(true, 3, k10dBFreqs.data()), 3309);
    EXPECT_FALSE(k.GetPreampState());
    ASSERT_EQ(k.InitCalibData(false, 1, k10dBFreqs.data()), 0);
    // A preamp-off table with a single frequency is accepted, but it is not enough to start the
    // preamp-on run.
    EXPECT_EQ(k.InitCalibData(true, 1, k10dBFreqs.data()), 3309);
    const F64s five = {1e9, 2e9, 3e9, 4e9, 5e9};
    ASSERT_EQ(k.InitCalibData(false, 5, five.data()), 0);
    // The count and the frequency pointer are not needed for preamp on, so 0 and null are accepted
    // and the five existing frequencies are used.
    ASSERT_EQ(k.InitCalibData(true, 0, nullptr), 0);
    EXPECT_TRUE(k.GetPreampState());
    const float g[5] = {1, 2, 3, 4, 5};
    const double t[5] = {31, 32, 33, 34, 35};
    ASSERT_EQ(k.SetCalibData(1, 5, g, t), 0);
    EXPECT_EQ(k.SetCalibData(1, 6, g, t), 302);
    EXPECT_EQ(k.SetCalibData(2, 5, g, t), 302);
    // A shorter row is allowed and its remainder is set to zero. The 4 and 5 written by the full
    // row before it must not survive, and the temperatures are cleared in the same way.
    ASSERT_EQ(k.SetCalibData(1, 3, g, t), 0);
    const Numa::MatReal32& on = k.Tables().gainOn;
    EXPECT_EQ(on(1, 2), 3.0f);
    EXPECT_EQ(on(1, 3), 0.0f);
    EXPECT_EQ(on(1, 4), 0.0f);
    EXPECT_EQ(k.Tables().tempOn(1, 4), 0.0);
    bool mfc = false, a20 = true, me = true;
    // A null preamp pointer is accepted, so a caller can leave out that flag.
    ASSERT_EQ(k.GetPathSettings(1, &mfc, &a20, nullptr, &me), 0);
    EXPECT_TRUE(mfc);
    EXPECT_FALSE(a20);
    EXPECT_FALSE(me);
}

TEST_F(RFPath500, RF10dBRefusesOtherVersionsAndKeepsItsRowCount)
{
    RFPathRF10dBAttenCalibConstant k(dm, hw);
    Bytes v1 = rf10dB(F32s(6, -1.0f), F32s(6, 1.0f), temps(6, 30), temps(6, 30));
    v1[0] = 1;
    EXPECT_EQ(load(k, v1), 3307);
    // Three rows are written as three rows and read back equal.
    const F32s off = {-1, -2, -3, -4, -5, -6, -7, -8, -9}, on = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The row count comes from the payload and is not forced to two; writing only two rows would
    // break the comparison below.
    const Bytes three = rfTwoRowPayload(0, 3, k10dBFreqs, off, on, temps(9, 30), temps(9, 31));
    option(KVX_API::OPT_DUMP_CAL_DATA);
    ASSERT_EQ(load(k, three), 0);
    option(0);
    EXPECT_EQ(exported(k), three);
    // The dumps have no settings line: frequency, then each row.
    const Bytes dump = readBytes(kvx::platform::nightjarDir() / "nj__rf10dB_preampOff.csv");
    // Each line is one frequency with the value from every row, so 1 GHz reads -1, -4, -7, the
    // first entry of each row.
    EXPECT_EQ(std::string(dump.begin(), dump.end()), "1e+09, -1, -4, -7, \n8e+09, -2, -5, -8, \n9e+09, -3, -6, -9, \n");
    for (const char* name : {"nj__rf10dB_preampOn.csv", "nj__rf10dB_tempPreampOff.csv", "nj__rf10dB_tempPreampOn.csv"})
        EXPECT_TRUE(std::filesystem::exists(kvx::platform::nightjarDir() / name)) << name;
}

// ---- RF 20 dB attenuator

TEST_F(RFPath500, RF20dBLookups)
{
    RFPathRF20dBAttenCalibConstant k(dm, hw);
    // Without a table only preamp off with the attenuator in has a loss, -19.9 dB; the other
    // combinations checked here answer 0.
    EXPECT_EQ(k.Gain_dB(false, true, 2e9), -19.9);
    EXPECT_EQ(k.Gain_dB(true, true, 2e9), 0.0);
    EXPECT_EQ(k.Gain_dB(false, false, 2e9), 0.0);
    const F32s off = {-1.0f, -2.0f, -3.0f, -21.0f, -22.5f, -24.0f};
    ASSERT_EQ(load(k, rfTwoRowPayload(0, 2, k10dBFreqs, off, off, temps(6, 30), temps(6, 30))), 0);
    // The gain is the attenuator-in row minus the attenuator-out row: -22.5 + 2 = -20.5. With the
    // attenuator out it is 0, although that row holds -2.
    EXPECT_EQ(k.Gain_dB(false, true, 8e9), -20.5);
    EXPECT_EQ(k.Gain_dB(false, false, 8e9), 0.0);
    // Halfway between -20.5 at 8 GHz and -24 + 3 = -21 at 9 GHz.
    EXPECT_NEAR(k.Gain_dB(true, true, 8.5e9), -20.75, 1e-9);
}

TEST_F(RFPath500, RF20dBCalibration)
{
    RFPathRF20dBAttenCalibConstant k(dm, hw);
    ASSERT_EQ(CalibConstantBase::SetAlignmentValue(112e6, -8.5f), 0);
    const double f[4] = {1e9, 2e9, 3e9, 4e9};
    // Unlike the 10 dB attenuator, this one can start with preamp on; one call sizes the gain and
    // temperature tables of both preamp states.
    ASSERT_EQ(k.InitCalibData(true, 4, f), 0);
    for (const bool pre : {false, true}) {
        EXPECT_EQ(k.Tables().Gains(pre).GetRows(), 2u);
        EXPECT_EQ(k.Tables().Gains(pre).GetCols(), 4u);
        EXPECT_EQ(k.Tables().Temps(pre).GetCols(), 4u);
    }
    float level = 0;
    ASSERT_EQ(k.GetCalibRefLevel(1, &level), 0);
    // The reference level for row 1 is the alignment value minus 10 with preamp on, here -18.5.
    // With preamp off it is the alignment value plus 20, here 11.5.
    EXPECT_EQ(level, -8.5f - 10.0f);
    ASSERT_EQ(k.InitCalibData(false, 4, f), 0);
    ASSERT_EQ(k.GetCalibRefLevel(1, &level), 0);
    EXPECT_EQ(level, -8.5f + 20.0f);
    EXPECT_EQ(k.GetCalibRefLevel(2, &level), 302);
    hw.recorder().answer<bool>("IsPrimaryRFPath", false);
    bool mfc = true, a20 = false, p = false, me = true;
    ASSERT_EQ(k.GetPathSettings(1, &mfc, &a20, &p, &me), 0);
    EXPECT_FALSE(mfc);
    // The 20 dB flag follows the row: true for row 1, with the attenuator in, and false for row 0.
    // Off the primary path the last flag again follows the preamp.
    EXPECT_TRUE(a20);
    EXPECT_FALSE(me);
    EXPECT_FALSE(p);
    p = true;
    ASSERT_EQ(k.GetPathSettings(0, &mfc, &a20, &p, &me), 0);
    EXPECT_FALSE(a20);
    EXPECT_TRUE(me);
}

TEST_F(RFPath500, RF20dBValueCheck)
{
    // The explicit type on the zero is needed because both entries of the braced list must have
    // the same type for the loop to deduce it.
    for (const std::uint64_t options : {std::uint64_t {0}, KVX_API::OPT_ALLOW_INVALID_CAL_DATA}) {
        option(options);
        RFPathRF20dBAttenCalibConstant k(dm, hw);
        const F32s off = {-1.0f, -2.0f, -3.0f, -21.0f, -122.5f, -24.0f};
        // -122.5 is beyond the limit of 100, so the load fails with 3309 unless the option allows
        // invalid data.
        EXPECT_EQ(load(k, rfTwoRowPayload(0, 2, k10dBFreqs, off, off, temps(6, 30), temps(6, 30))),
                  options == 0 ? 3309 : 0);
        EXPECT_EQ(k.IsEnabled(), options != 0);
    }
}

// ---- every class against the hand-written bytes

TEST_F(RFPath500, EveryClassRoundTripsTheWrittenBytes)
{
    struct Case {
        const char* what;
        // A factory delays construction until the loop body, so each constant is built just before
        // its own file is put in flash and loaded.
        std::function<std::unique_ptr<CalibConstantBase>()> make;
        Bytes payload;
    };
    const F32s s = steps(0.0f);
    const std::vector<Case> cases = {
        {"gain normalisation", [&] { return std::make_unique<RFPathGainNormCalibConstant>(dm, hw); },
         gainNormPayloadV2(kPm, kRef, kCur, kLevel, kRoom)},
        {"IF attenuator", [&] { return std::make_unique<RFPathIFAttenCalibConstant>(dm, hw); },
         ifStepPayload(s, negated(s))},
        {"IF VGA", [&] { return std::make_unique<RFPathIFVGACalibConstant>(dm, hw); },
         ifStepPayload(steps(-11.0f), s)},
        {"RF 1 dB", [&] { return std::make_unique<RFPathRF1dBAttenCalibConstant>(dm, hw); }, rf1dBV1()},
        {"RF 10 dB", [&] { return std::make_unique<RFPathRF10dBAttenCalibConstant>(dm, hw); },
         rf10dB(F32s(6, -1.5f), F32s(6, 2.5f), temps(6, 30.5), temps(6, 31.5))},
        {"RF 20 dB", [&] { return std::make_unique<RFPathRF20dBAttenCalibConstant>(dm, hw); },
         rfTwoRowPayload(0, 2, {1e9, 2e9}, {-1, -2, -21, -22}, {1, 2, -19, -18}, temps(4, 30), temps(4, 32))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto k = c.make();
        putFlashFile(k->GetFileName(), CalFile::withLines(stationLines(), c.payload).bytes());
        ASSERT_EQ(k->LoadFromDevice(), 0);
        // The stop temperature is not in the table payload; it comes from the station lines placed
        // in front of it.
        EXPECT_EQ(k->GetStopTemperature(), 41.25);
        EXPECT_EQ(exported(*k), c.payload);
        // The store replaces the file that was put in flash, so it has to come after the load.
        // Only the payload is compared, which leaves the lines in front of it free to differ.
        ASSERT_EQ(k->StoreToDevice(), 0);
        EXPECT_EQ(parseCalFile(readBytes(flashFile(k->GetFileName()))).payload, c.payload);
    }
}

}  // namespace
}  // namespace kvx::family500test
