// The 300 family's constants of blocks 5 to 8 and their container over an emulated
// instrument: hand-written payloads through the cal-config store, the status report and
// version table, the path gain normalisation with its overrides, the band-plan decision
// after connect and the calibrated source of the reference-level plan.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/chip_interfaces.hpp"
#include "family300/calconst/CalibrationConstants300.hpp"
#include "family300/hw/DataManager300.hpp"
#include "family300/alignment/cCalibration300.hpp"
#include "tests/family300/calconst300_fixture.hpp"
#include "tests/family300/gain_board300.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"

namespace kvx::family300test {
namespace {

using namespace KVX300_API;

// The lines stand in the order of the version table, which is not block order: the LF gain of
// block 2 is sixth. Block 7 has no line.
const char* const kSevenDescriptions = "Reference Oscillator calibration constants\n"
                                       "RF signal path RF attenuator calibration constants\n"
                                       "RF signal path IF-VGA calibration constants\n"
                                       "RF signal path gain calibration constants\n"
                                       "IF channel response calibration constants\n"
                                       "LF signal path gain calibration constants\n"
                                       "IF channel response normalization calibration constants\n";

class Container300 : public CalConst300 {
protected:
    // The default capacity is the 320 characters of the full report plus the terminator. The
    // buffer is 8 bytes longer than announced and filled with x, so text not terminated within the
    // capacity would show trailing x characters.
    std::string errorText(CalibrationConstants300& c, std::int32_t capacity = 321)
    {
        std::vector<char> text(static_cast<std::size_t>(capacity) + 8, 'x');
        EXPECT_EQ(c.GetCalibConstantFilesErrorString(text.data(), capacity), 0);
        return text.data();
    }
    // The caller supplies all fourteen buffers. The texts are copied into strings before the local
    // arrays go out of scope.
    std::vector<std::string> versions(CalibrationConstants300& c)
    {
        char names[7][200], texts[7][100];
        char* n[7];
        char* t[7];
        for (int i = 0; i < 7; ++i) {
            n[i] = names[i];
            t[i] = texts[i];
        }
        std::uint32_t count = 0;
        EXPECT_EQ(c.GetCalibConstantFileInfo(n, t, &count), 0);
        EXPECT_EQ(count, 7u);
        std::vector<std::string> out;
        for (int i = 0; i < 7; ++i)
            out.push_back(texts[i]);
        return out;
    }
    // Every constant stored: the emulator holds synthetic blocks 1 to 8.
    void storeAll()
    {
        // Rows and gains come from the running hardware object, so start() has to come first.
        const GainModel g = hw_->GetGainModel();
        // The 31.5 is the calibration temperature that the drift calculation in the overrides test
        // counts on.
        emu().setBlock(1, Payload {}.i32(1).i32(700).f64(31.5).b);
        emu().setBlock(5, block5(1, rfRows(*hw_), {10e6, 3e9, 7e9}, g).b);
        emu().setBlock(6, ifResp(2, 5).b);
        emu().setBlock(7, block7(*hw_, {100e6, 1e9}, 3).b);
        emu().setBlock(8, ifResp(2, 5).b);
    }
    // The path gain normalisation the gain model gives for the current tuning and gains.
    double nominalNormalisation()
    {
        const GainModel g = hw_->GetGainModel();
        const KVX_API::CenterFreqSettings& t = *hw_->GetCurrentFreqSettings();
        const RefLevelSettings300& s = hw_->GetCurrentRefLevelSettings300();
        // The LF path has a gain chain of its own, so none of the RF stages below apply to it.
        if (t.LFPath)
            return -(g.LFPathGain + rf_->GetLFGain()->GetActualGain(s.LFVGASetting));
        double path = g.RFPathGain;
        if (s.InputAttenEnable)
            path += g.InputAttenGain;
        if (s.MEAmpEnable)
            path += g.MEAmpGain;
        if (s.PreampEnable)
            path += g.PreampGain;
        if (t.FirstIFPath == 0)
            path += g.FirstIFPath0Offset;
        // Attenuation lowers the path gain and the VGA setting raises it; the sign is turned
        // because the normalisation undoes the gain. With a path of 10, attenuation 10 and VGA -3
        // the result is 3.
        return -(path - s.RFAttenSetting + s.IFVGASetting);
    }
};

// Loads hand-built payloads, stores them again and compares bytes, which pins both the field
// offsets and the in-memory meaning of blocks 5 to 8.
TEST_F(Container300, GoldenPayloadsOfBlocksFiveToEight)
{
    start(7);
    const GainModel g = hw_->GetGainModel();
    const auto rows = rfRows(*hw_);
    // rfRows() leaves out the LF rows at the head of the plan, and the size check below depends on
    // this count.
    ASSERT_EQ(rows.size(), 12u);
    // Block 5 in version 0 is read and written back as version 1, band rows as the plan holds them.
    const Payload v0 = block5(0, rows, {10e6, 3e9, 7e9}, g, 1.5f);
    emu().setBlock(5, v0.b);
    RFPathGainCalibConstant gain(hw_.get(), ctl_.get());
    ASSERT_EQ(gain.LoadFromDevice(), 0);
    EXPECT_TRUE(gain.IsVersion0Payload());
    EXPECT_EQ(gain.GetLoadedVersion(), 0);
    ASSERT_EQ(gain.StoreToDevice(), 0);
    Bytes expected = v0.b;
    // The version is a little-endian word, so changing its lowest byte turns 0 into 1. The
    // remaining bytes must come back as they were read.
    expected[0] = 1;
    const Bytes written = stored(5);
    EXPECT_EQ(written, expected);
    // Header 40, twelve band rows of 40, three frequencies of 8 and four tables of three floats:
    // 40 + 480 + 24 + 48 = 592 bytes.
    ASSERT_EQ(written.size(), 40u + 40u * 12u + 24u + 48u);
    // The first RF row (22 to 700 MHz) starts at 0; LO1 high side at 28, swap I/Q at 36.
    EXPECT_EQ(written[40 + 28], 1);
    EXPECT_EQ(written[40 + 36], 1);
    EXPECT_EQ(written[40 + 24], 1) << "first IF path";
    EXPECT_EQ(written[40 + 7 * 40 + 28], 0) << "4,750 to 4,960 MHz: low side";
    // Offset 29 is the second byte of the LO1 side word. Its zero shows that block 5 keeps the
    // side and the I/Q swap as separate words, unlike block 7, which packs them into neighbouring
    // bytes.
    EXPECT_EQ(written[40 + 29], 0);
    ASSERT_EQ(gain.LoadFromDevice(), 0);
    EXPECT_FALSE(gain.IsVersion0Payload());
    // Table 1 is the bare RF path. The payload was built 1.5 dB above nominal at all three
    // frequencies, so 1 GHz, between two of them, gives the same offset.
    EXPECT_NEAR(gain.GetPathGainByIndex(1, 1e9), g.RFPathGain + 1.5, 1e-5);

    // Block 7 with 48-byte band rows: LO1 high side at 40, swap I/Q at 41.
    const Payload b7 = block7(*hw_, {100e6, 1e9}, 3);
    emu().setBlock(7, b7.b);
    RFPathGainNormCalibConstant norm(hw_.get(), ctl_.get());
    ASSERT_EQ(norm.LoadFromDevice(), 0);
    // The block is overwritten with one byte, so the comparison below can succeed only if the
    // store really wrote it.
    emu().setBlock(7, {0xEE});
    ASSERT_EQ(norm.StoreToDevice(), 0);
    EXPECT_EQ(stored(7), b7.b);
    // The offset is the 24-byte header, two frequencies of 8 bytes and then byte 40 of the first
    // band row.
    EXPECT_EQ(stored(7)[24 + 16 + 40], 1);
    EXPECT_EQ(stored(7)[24 + 16 + 41], 1);
    EXPECT_EQ(stored(7)[24 + 16 + 32], 1) << "the plan's further field";
    std::int32_t n = 0;
    double* f = nullptr;
    float* v = nullptr;
    // The row comes back in arrays that the caller must release with delete[], hence the owning
    // pointers right after the call.
    ASSERT_EQ(norm.GetNormRow(2, &n, &f, &v), 0);
    const std::unique_ptr<double[]> of(f);
    const std::unique_ptr<float[]> ov(v);
    EXPECT_EQ(n, 2);
    // Row 2 of two columns puts this value at flat index 2 * 2 + 1 = 5, and block7() fills in 0.25
    // per index: 1.25.
    EXPECT_EQ(v[1], 1.25f);

    // Block 6 and block 8 (rows reversed in memory, stored as read).
    for (std::uint16_t block : {6, 8}) {
        SCOPED_TRACE(block);
        // Both blocks share one layout, so a single payload serves for either class.
        const Payload b = ifResp(2, 5);
        emu().setBlock(block, b.b);
        std::unique_ptr<CalibConstantBase> k;
        if (block == 6)
            k = std::make_unique<IFChanRespCalibConstant>(hw_.get(), ctl_.get());
        else
            k = std::make_unique<IFChanRespNormCalibConstant>(hw_.get(), ctl_.get());
        ASSERT_EQ(k->LoadFromDevice(), 0);
        emu().setBlock(block, {0xEE});
        ASSERT_EQ(k->StoreToDevice(), 0);
        EXPECT_EQ(stored(block), b.b);
    }
    IFChanRespCalibConstant resp(hw_.get(), ctl_.get());
    emu().setBlock(6, ifResp(2, 5).b);
    ASSERT_EQ(resp.LoadFromDevice(), 0);
    double cf = 0, first = 0, step = 0, off = 0;
    bool side = false;
    // ifResp() gives row r the side r % 2, so asking for the high side finds row 1, with centre
    // 1e9 + 1 and offset 1250.
    ASSERT_EQ(resp.GetRowBySide(true, &cf, &first, &step, &n, &v, &off, &side), 0);
    const std::unique_ptr<float[]> ov2(v);
    EXPECT_EQ(cf, 1e9 + 1);
    EXPECT_EQ(off, 1250.0);
    EXPECT_TRUE(side);
    // Point 4 of row 1 is flat index 1 * 5 + 4 = 9, at -0.01 per index.
    EXPECT_NEAR(v[4], -0.09f, 1e-6);
}

// SetRow() tunes the hardware to the row's centre and keeps the resulting offset and LO1 side with
// the values. The test compares them with the hardware's own tuning, then checks refusals and a
// round trip through the instrument.
TEST_F(Container300, ResponseRowsKeepTheTuningTheyWereMeasuredAt)
{
    start(7);
    IFChanRespCalibConstant k(hw_.get(), ctl_.get());
    double cf = 0, first = 0, step = 0, off = 0;
    std::int32_t n = 0;
    float* v = nullptr;
    bool side = false;
    EXPECT_EQ(k.GetRow(0, &cf, &first, &step, &n, &v, &off, &side), 3004) << "no rows yet";
    ASSERT_EQ(k.SetTableSize(2, 3), 0);
    // Giving the table a size does not count as loading it.
    EXPECT_FALSE(k.IsLoaded());
    const float values[3] = {-1.0f, 0.0f, 1.0f};
    struct Row {
        std::int32_t row;
        double cf;
    };
    // The two centres lie on different LO1 sides, which lets the lookup by side at the end tell
    // the rows apart.
    for (const Row r : {Row {0, 4.8e9}, Row {1, 1.2e9}}) {
        SCOPED_TRACE(r.cf);
        ASSERT_EQ(k.SetRow(r.row, r.cf, 1e6, 10e6, 3, values), 0);
        // Read after SetRow(), since that call is what moves the tuning.
        const KVX_API::CenterFreqSettings tuned = *hw_->GetCurrentFreqSettings();
        EXPECT_EQ(tuned.CenterFreq, r.cf) << "the hardware is tuned to the row's centre";
        ASSERT_EQ(k.GetRow(r.row, &cf, &first, &step, &n, &v, &off, &side), 0);
        const std::unique_ptr<float[]> own(v);
        EXPECT_EQ(cf, r.cf);
        EXPECT_EQ(first, 1e6);
        EXPECT_EQ(step, 10e6);
        EXPECT_EQ(off, tuned.TunedCenterFreq - tuned.CenterFreq);
        EXPECT_EQ(side, tuned.LO1HighSide != 0);
        EXPECT_EQ(std::vector<float>(v, v + n), std::vector<float>(values, values + 3));
    }
    struct Bad {
        const char* what;
        std::int32_t row;
        double cf, first, step;
        std::int32_t n;
        const float* p;
    };
    // Each entry spoils one argument and keeps the others valid, so a 302 can be traced to that
    // argument. The table has two rows of three points, which makes row 2 and a length of 2 wrong.
    const Bad bad[] = {
        {"row 2 of 2", 2, 1e9, 0, 1, 3, values},          {"negative row", -1, 1e9, 0, 1, 3, values},
        {"negative centre", 0, -1e9, 0, 1, 3, values},    {"negative first", 0, 1e9, -1, 1, 3, values},
        {"NaN step", 0, 1e9, 0, std::nan(""), 3, values}, {"short row", 0, 1e9, 0, 1, 2, values},
        {"no values", 0, 1e9, 0, 1, 3, nullptr},
    };
    for (const Bad& b : bad)
        EXPECT_EQ(k.SetRow(b.row, b.cf, b.first, b.step, b.n, b.p), 302) << b.what;
    EXPECT_EQ(k.GetRow(2, &cf, &first, &step, &n, &v, &off, &side), 302);
    EXPECT_EQ(k.GetRow(0, nullptr, &first, &step, &n, &v, &off, &side), 302);
    EXPECT_EQ(k.SetTableSize(0, 3), 302);
    // The product is 2 to the power 40, which is 0 in 32 bits, so a size check done in 32-bit
    // arithmetic would let it through.
    EXPECT_EQ(k.SetTableSize(1 << 20, 1 << 20), 302) << "larger than a block holds";
    ASSERT_EQ(k.StoreToDevice(), 0);
    // A second object reads the block back, so the answer cannot come from memory left in the
    // first.
    IFChanRespCalibConstant back(hw_.get(), ctl_.get());
    ASSERT_EQ(back.LoadFromDevice(), 0);
    // The low side finds the 4.8 GHz row, which shows that the stored side survived the refused
    // calls and the round trip.
    ASSERT_EQ(back.GetRowBySide(false, &cf, &first, &step, &n, &v, &off, &side), 0);
    delete[] v;
    EXPECT_EQ(cf, 4.8e9);
}

TEST_F(Container300, NormalisationBlocksNeedFirmwareZeroSeven)
{
    // The two versions sit on either side of the limit: 0x0006 is refused with 102 and 0x0007 is
    // accepted.
    for (const auto& [fw, written] : {std::pair<std::uint16_t, bool> {0x0006, false}, {0x0007, true}}) {
        SCOPED_TRACE(fw);
        start(7, fw);
        // One-byte markers make an untouched block recognisable after a refused store.
        emu().setBlock(7, {0xAB});
        emu().setBlock(8, {0xCD});
        RFPathGainNormCalibConstant norm(hw_.get(), ctl_.get());
        IFChanRespNormCalibConstant resp(hw_.get(), ctl_.get());
        const Payload b7 = block7(*hw_, {1e9}, 1);
        // Fills the object from memory, so that it has contents to store without reading the
        // instrument.
        ASSERT_EQ(norm.DeserializePayload(b7.b.data(), static_cast<std::int32_t>(b7.b.size())), 0);
        EXPECT_EQ(norm.StoreToDevice(), written ? 0 : 102);
        EXPECT_EQ(resp.StoreToDevice(), written ? 0 : 102);
        EXPECT_EQ(stored(7), written ? b7.b : Bytes {0xAB});
        // This object was never loaded, yet it stores two rows of 501 points: 20 + 80 + 4 * 2 *
        // 501 = 4108 bytes. With the older firmware the one-byte marker remains.
        EXPECT_EQ(stored(8).size(), written ? 20u + 80u + 4u * 2u * 501u : 1u);
        // Called by hand because start() runs once per firmware version. The framework's own call
        // at the end then finds empty pointers, and resetting those does nothing.
        TearDown();
    }
}

// With no block stored, loading fails as a whole, but the path gain normalisation still answers
// from the gain model on both the LF and the RF path.
TEST_F(Container300, NothingStoredReportsSevenAndAnswersNominally)
{
    start(7);
    CalibrationConstants300 c(*context_, dm_, ctl_.get());
    // The hardware keeps a plain pointer to this local object, so it is cleared at the end of the
    // test, before the object goes.
    hw_->SetCalibrationConstants(&c);
    EXPECT_EQ(c.LoadAll(false), 3306);
    EXPECT_EQ(errorText(c), kSevenDescriptions);
    EXPECT_EQ(std::string(kSevenDescriptions).size(), 320u) << "the whole report needs 320 characters";
    EXPECT_EQ(versions(c), std::vector<std::string>(7, "-1"));
    for (double cf : {10e6, 100e6, 2.5e9, 4.2e9, 6.1e9}) {
        for (double level : {-50.0, -10.0, 0.0, 20.0}) {
            SCOPED_TRACE(cf);
            SCOPED_TRACE(level);
            // The frequency is set before the level, and the expected value is then worked out
            // from the tuning and gains the hardware holds at that moment.
            ASSERT_EQ(hw_->SetCenterFreq(cf, false, -1.0), 0);
            ASSERT_EQ(hw_->SetReferenceLevel(level), 0);
            EXPECT_NEAR(c.GetPathGainNormalization(), nominalNormalisation(), 1e-9);
        }
    }
    // Cut to the caller's capacity and terminated; nothing written without a buffer.
    EXPECT_EQ(errorText(c, 12), std::string(kSevenDescriptions).substr(0, 11));
    EXPECT_EQ(errorText(c, 1), "");
    char one = 'x';
    EXPECT_EQ(c.GetCalibConstantFilesErrorString(&one, 0), 302);
    EXPECT_EQ(one, 'x');
    EXPECT_EQ(c.GetCalibConstantFilesErrorString(nullptr, 100), 302);
    // The 9 is a marker showing that a refused call leaves the count unwritten.
    std::uint32_t count = 9;
    char* none[7] = {};
    EXPECT_EQ(c.GetCalibConstantFileInfo(nullptr, none, &count), 302);
    // An array whose entries are null is refused just like a missing array.
    EXPECT_EQ(c.GetCalibConstantFileInfo(none, none, &count), 302);
    EXPECT_EQ(count, 9u);
    // Set last, because it silences the report for the rest of the test.
    dm_.recorder().answer<std::uint8_t>("GetSimulationMode", 1);
    EXPECT_EQ(errorText(c), "") << "simulation and replay report nothing";
    hw_->SetCalibrationConstants(nullptr);
}

TEST_F(Container300, StoredConstantsLoadAndReportTheirVersions)
{
    start(7);
    storeAll();
    CalibrationConstants300 c(*context_, dm_, ctl_.get());
    // Missing blocks 2 to 4 do not make the load fail; the 3306 of the previous test appears when
    // nothing is stored at all.
    EXPECT_EQ(c.LoadAll(false), 0);
    EXPECT_EQ(errorText(c),
              "RF signal path RF attenuator calibration constants\n"  // blocks 2 to 4 are missing

              "RF signal path IF-VGA calibration constants\n"
              "LF signal path gain calibration constants\n");
    EXPECT_EQ(versions(c), (std::vector<std::string> {"1", "-1", "-1", "1", "1", "-1", "1"}));
    EXPECT_FALSE(c.RFPathGainNorm().IsLoaded()) << "block 7 is never read at start";
    EXPECT_TRUE(c.IFChanRespNorm().IsLoaded());

    // A newer block 5 than this library reads.
    Payload v2 = block5(2, rfRows(*hw_), {1e9}, hw_->GetGainModel());
    emu().setBlock(5, v2.b);
    // An unreadable version does not fail the load either. It shows up in the version text, with
    // the version found and the highest one accepted, and in the error report.
    EXPECT_EQ(c.LoadAll(false), 0);
    EXPECT_EQ(versions(c)[3], "2 (INVALID, EXPECTED <= 1)");
    EXPECT_NE(errorText(c).find("RF signal path gain calibration constants\n"), std::string::npos);

    // A loaded version-0 block that the data manager marks is listed although loaded.
    emu().setBlock(5, block5(0, rfRows(*hw_), {1e9}, hw_->GetGainModel()).b);
    EXPECT_EQ(c.LoadAll(false), 0);
    EXPECT_TRUE(c.RFPathGain().IsLoaded());
    EXPECT_EQ(errorText(c).find("RF signal path gain"), std::string::npos);
    // The mark is kept apart from the loaded state, so a block can be in use and reported at the
    // same time.
    c.MarkRFPathGainReportedInvalid();
    EXPECT_NE(errorText(c).find("RF signal path gain calibration constants\n"), std::string::npos);
}

// Follows one total through its layers: stored gains, the drift added by an alignment temperature,
// the switch that removes the drift, and the override that replaces the whole sum.
TEST_F(Container300, OverridesOfTheTotalAndTheDriftTerm)
{
    start(7);
    OverrideRecord file;
    hw_->HwConfigFile = &file;
    CalibrationConstants300 c(*context_, dm_, ctl_.get());
    hw_->SetCalibrationConstants(&c);
    storeAll();
    ASSERT_EQ(c.LoadAll(false), 0);
    ASSERT_EQ(hw_->SetCenterFreq(100e6, false, -1.0), 0);
    ASSERT_EQ(hw_->SetReferenceLevel(0.0), 0);
    // Taken before an alignment temperature is set, so it serves as the drift-free reference.
    const double plain = c.GetPathGainNormalization();
    // The tolerance is wider than the 1e-9 used for nominal values because the stored gains passed
    // through 32-bit floats.
    EXPECT_NEAR(plain, nominalNormalisation(), 1e-5);
    // After an alignment at 14.91 deg C the drift of variant A's first band on the bare
    // path joins the total, less its drift at the calibration temperature (31.5 deg C,
    // from the reference oscillator's constant).
    c.RFPathGainNorm().SetAlignmentTemperature(14.91);
    // The drift falls in a straight line from 1.48 dB at 14.91 to 0 at 32.24. At 31.5 it is 1.48 -
    // 1.48 * 16.59 / 17.33, about 0.063 dB, so the total drops by about 1.417 dB.
    const double atCalibration = 1.48 - 1.48 * (31.5 - 14.91) / (32.24 - 14.91);
    EXPECT_NEAR(c.GetPathGainNormalization(), plain - (1.48 - atCalibration), 1e-5);
    // An override counts when its Set flag is on; the second field carries the value. Here that
    // value switches the drift off.
    file.overrides.ApplyGainNormSet = true;
    file.overrides.ApplyGainNorm = false;
    EXPECT_NEAR(c.GetPathGainNormalization(), plain, 1e-5) << "APPLYGAINNORM 0 removes only the drift";
    file.overrides.ApplyGainNorm = true;
    file.overrides.TotalPathGainSet = true;
    file.overrides.TotalPathGain = 12.5;
    // The fixed total wins although the drift has been switched on again.
    EXPECT_EQ(c.GetPathGainNormalization(), 12.5);
    ASSERT_EQ(hw_->SetCenterFreq(10e6, false, -1.0), 0);
    ASSERT_EQ(hw_->SetReferenceLevel(0.0), 0);
    // Makes sure 10 MHz really selected the LF path, otherwise the next check would prove nothing
    // new.
    ASSERT_TRUE(hw_->GetCurrentFreqSettings()->LFPath);
    EXPECT_EQ(c.GetPathGainNormalization(), 12.5) << "on the LF path as well";
    file.overrides.TotalPathGainSet = false;
    // On the LF path the result is purely nominal: block 2 is not stored, and the alignment
    // temperature still set adds nothing.
    EXPECT_NEAR(c.GetPathGainNormalization(), nominalNormalisation(), 1e-9);
    hw_->SetCalibrationConstants(nullptr);
    hw_->HwConfigFile = nullptr;
}

// The calibration controller whose channel-correction option the data manager sets.
class RecordingCal : public cCalibration300 {
public:
    using cCalibration300::cCalibration300;
    void SetChannelCorrectionOption(bool on) override { option = on ? 1 : 0; }
    // -1 means the option was not set, which keeps a missing call apart from a call with false.
    int option = -1;
};

// Runs the start sequence for combinations of stored block 5 version, board revision and spur fix,
// and checks the plan and flags it settles on.
TEST_F(Container300, InitializeDecidesTheBandPlan)
{
    struct Case {
        const char* what;
        std::uint8_t revision;
        int version;  // -1: nothing stored
        bool spurFix;
        std::uint32_t planRows;
        bool split, reportedInvalid;
        int option;
    };
    // Version 0 without the spur fix gives the split plan of 16 rows. With the spur fix the 13
    // rows stay and the stored gains are reported invalid instead. Channel correction is switched
    // on when a block is stored and the revision is 7.
    const Case cases[] = {
        {"nothing stored", 7, -1, false, 13, false, false, 0},
        {"nothing stored, older board", 5, -1, true, 13, false, false, 0},
        {"version 1", 7, 1, false, 13, false, false, 1},
        {"version 1 with the spur fix", 7, 1, true, 13, false, false, 1},
        {"version 1, older board", 5, 1, false, 13, false, false, 0},
        {"version 0: the split plan", 7, 0, false, 16, true, false, 1},
        {"version 0 with the spur fix", 7, 0, true, 13, false, true, 1},
        {"version 0, older board", 5, 0, false, 16, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.revision);
        // The objects over the hardware go before it does.
        {
            // The block has to be stored before InitializeAfterConnect(), so that the decision
            // below sees its version.
            if (c.version >= 0)
                emu().setBlock(5, block5(c.version, rfRows(*hw_), {10e6, 3e9, 7e9}, hw_->GetGainModel()).b);
            kvx::fakes::FakeIQConsumer iq;
            RecordingCal cal(*context_, dm_, *rf_, *hw_, *ctl_, iq);
            cal.InitializeAfterConnect();
            auto& constants = static_cast<CalibrationConstants300&>(*cal.GetCalibrationConstants());
            DataManager300 ext(*context_, *rf_, *hw_, &cal);
            // The request goes in before Initialize(), which is where the band plan is decided.
            ext.SetSpurFixRequested(c.spurFix);
            ext.Initialize();
            std::uint32_t rows = 0;
            KVX_API::BandPlanEntry* plan = nullptr;
            hw_->GetBandPlan(&rows, &plan);
            EXPECT_EQ(rows, c.planRows);
            EXPECT_EQ(constants.RFPathGainNorm().IsSplitBandPlan(), c.split);
            EXPECT_EQ(constants.IFChanRespNorm().IsSplitBandPlan(), c.split);
            IFChanRespNormCalibInfo info {};
            ASSERT_EQ(constants.IFChanRespNorm().GetCalibInfo(&info), 0);
            // The normalisation constants must follow the plan: their first band frequency moves
            // from 2.16 GHz to 1.88 GHz when the plan is split.
            EXPECT_EQ(info.bandFreqA, c.split ? 1.88e9 : 2.16e9);
            EXPECT_EQ(constants.IsRFPathGainReportedInvalid(), c.reportedInvalid);
            EXPECT_EQ(cal.option, c.option);
        }
        // Ends this case's instrument so that the next start() begins with a fresh one.
        TearDown();
    }
}

// Compares the reference-level plan of the model with the plan from calibration constants, first
// nominal and then raised by 3 dB.
TEST_F(Container300, StoredGainsMoveTheCalibratedPlan)
{
    start(7);
    OverrideRecord file;
    hw_->HwConfigFile = &file;
    CalibrationConstants300 c(*context_, dm_, ctl_.get());
    hw_->SetCalibrationConstants(&c);
    const GainModel g = hw_->GetGainModel();
    struct Plan {
        RefLevelSettings300 model, nominal, above;
    };
    auto plans = [&](double level, double cf) {
        Plan p;
        // An earlier call of this lambda leaves raised gains in block 5, so the block is emptied
        // and reloaded before the model and nominal plans are taken.
        emu().setBlock(5, {});
        c.LoadAll(false);
        file.overrides.RefLevelConfigSet = true;
        // 0 selects the model as the source of the plan and 1 the calibration constants.
        file.overrides.RefLevelConfig = 0;
        EXPECT_EQ(hw_->GetRefLevelSettings(level, cf, &p.model), 0);
        file.overrides.RefLevelConfig = 1;
        EXPECT_EQ(hw_->GetRefLevelSettings(level, cf, &p.nominal), 0);
        // Every stored path gain 3 dB above its nominal value.
        emu().setBlock(5, block5(1, rfRows(*hw_), {10e6, 3e9, 7e9}, g, 3.0f).b);
        c.LoadAll(false);
        EXPECT_TRUE(c.RFPathGain().IsLoaded());
        // Still with source 1, so the difference from the nominal plan comes from the stored gains
        // alone.
        EXPECT_EQ(hw_->GetRefLevelSettings(level, cf, &p.above), 0);
        // Back to the model while the raised gains are loaded: the plan must match the first one,
        // which shows that the constants do not leak into it.
        file.overrides.RefLevelConfig = 0;
        RefLevelSettings300 model {};
        EXPECT_EQ(hw_->GetRefLevelSettings(level, cf, &model), 0);
        EXPECT_EQ(model.RFAttenSetting, p.model.RFAttenSetting) << "REFLEVELCONFIG 0 keeps the model";
        EXPECT_EQ(model.IFVGASetting, p.model.IFVGASetting);
        return p;
    };
    // 0 dBm at 1 GHz: the bare front end with 10 dB attenuation; 3 dB more gain is
    // taken off by the IF VGA (the selection compares gains relative to 100 MHz).
    Plan p = plans(0.0, 1e9);
    EXPECT_EQ(p.nominal.RFAttenSetting, p.model.RFAttenSetting);
    EXPECT_EQ(p.nominal.IFVGASetting, p.model.IFVGASetting);
    EXPECT_EQ(p.above.RFAttenSetting, p.nominal.RFAttenSetting);
    // The VGA gives back exactly the 3 dB that the path gained, so the overall gain stays the
    // same.
    EXPECT_EQ(p.above.IFVGASetting, p.nominal.IFVGASetting - 3.0);
    EXPECT_EQ(p.above.InputAttenEnable, p.nominal.InputAttenEnable);
    // On the first IF path 0 the nominal constants give the model's plan too.
    p = plans(-40.0, 2.5e9);
    EXPECT_EQ(p.nominal.IFVGASetting, p.model.IFVGASetting);
    EXPECT_EQ(p.nominal.RFAttenSetting, p.model.RFAttenSetting);
    // -40 dBm: the preamplifier state with no attenuation; the IF VGA again.
    p = plans(-40.0, 500e6);
    EXPECT_EQ(p.nominal.PreampEnable, 1);
    EXPECT_EQ(p.nominal.IFVGASetting, p.model.IFVGASetting);
    // With the attenuator already at 0, the VGA is again the stage that takes up the change.
    EXPECT_EQ(p.above.RFAttenSetting, 0.0);
    EXPECT_EQ(p.above.IFVGASetting, p.nominal.IFVGASetting - 3.0);
    // +10 dBm: the input attenuator with attenuation; the selection compares gains relative
    // to 100 MHz, so a gain 3 dB higher everywhere keeps the attenuation and moves the VGA.
    p = plans(10.0, 500e6);
    EXPECT_EQ(p.nominal.InputAttenEnable, 1);
    // Confirms that the attenuator had room to move, so its unchanged setting below is a choice of
    // the plan and not a limit.
    EXPECT_GT(p.nominal.RFAttenSetting, 0.0);
    EXPECT_EQ(p.above.RFAttenSetting, p.nominal.RFAttenSetting);
    EXPECT_EQ(p.above.IFVGASetting, p.nominal.IFVGASetting - 3.0);
    hw_->SetCalibrationConstants(nullptr);
    hw_->HwConfigFile = nullptr;
}

}  // namespace
}  // namespace kvx::family300test
