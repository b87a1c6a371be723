// The VNA calibration and distance-to-fault set-up exports over a connection: handles
// checked against the registry, the accessors' cuts, the file through the exports, and
// the measurement bound only on the 500/600 family.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "consumers/vna/VNACalibration.hpp"
#include "consumers/vna/DTFSetup.hpp"
#include "consumers/vna/VNAMeas.hpp"
#include "kvx_api.h"
#include "tests/api/connection/tg_backend.hpp"

namespace {

using namespace KVX_API;

// A handle is the object's own address, which lets the tests set fields directly. The cast checks
// nothing, so it may be used just while the registry holds the calibration, not on a handle kept
// past its connection.
VNACalibration& object(VNACalibrationHandle h) { return *reinterpret_cast<VNACalibration*>(h); }

// A calibration of one standard at two frequencies, as a run leaves it.
void fill(VNACalibrationHandle h)
{
    VNACalibration& c = object(h);
    // Type 1 reads back as "Custom" and type 0 as "Full"; the accessor test changes this field to
    // see both names.
    c.calType = 1;
    c.numCustomFreqs = 2;
    c.record.freqs = Numa::VecReal64 {1e9, 2e9};
    // One row for each standard and one column for each frequency, so 1 by 2 has to agree with the
    // single entry of standardIds and the two of freqs.
    c.record.measuredRe.Resize(1, 2);
    c.record.measuredIm.Resize(1, 2);
    c.record.standardIds = {0};
    c.record.temperature = 35.5;
    // The temperature getter leaves the caller's variable alone unless this flag is set, so 35.5
    // alone would not be reported.
    c.record.temperatureValid = true;
}

class VnaCalibrationExports : public kvx::tgtest::TgFixture {
protected:
    void SetUp() override
    {
        ConnFixture::SetUp();
        kvx::tgtest::setScript({});
        // The limits are set through free functions with no object behind them, so the 3 to 1500
        // distance range that one test sets would otherwise stay in force for the tests after it.
        DTFSetupRestoreDefaults();
    }
    // The string is returned by value, so a c_str() taken from it is good until the end of the
    // calling expression and must not be stored.
    std::string path(const std::string& name) const { return (root_.path() / name).string(); }
};

TEST(VnaCalibrationExportsNoConnection, ArgumentsAreCheckedFirst)
{
    kvx::test::ScopedRoot root;
    // The expected errorNotConnected codes rest on this: with a manager left by an earlier test
    // the calls would get past the connection check.
    cDataManager::SetInstance(nullptr);
    VNACalibrationHandle h = nullptr;
    char text[VNA_CAL_NOTES_MAX_STRLEN];
    double d = 0;
    uint32_t u = 0;
    ::VNACalKitData kit {};
    EXPECT_EQ(VNA_CreateCalibration(nullptr), errorParameter);
    // With a good argument the same call gets as far as the connection check, so the pair shows
    // which check comes first.
    EXPECT_EQ(VNA_CreateCalibration(&h), errorNotConnected);
    EXPECT_EQ(VNA_DestroyCalibration(nullptr), errorParameter);
    EXPECT_EQ(VNA_ReadCalibration(nullptr, "x"), errorParameter);
    EXPECT_EQ(VNA_ReadCalibration(&h, nullptr), errorParameter);
    EXPECT_EQ(VNA_WriteCalibration(nullptr, "x"), errorParameter);
    // Here the handle is null while the other arguments are usable, so errorParameter can come
    // from the handle alone, and it comes although nothing is connected.
    EXPECT_EQ(VNA_Calibration_GetSoftwareVersion(nullptr, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetNomenclature(nullptr, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetSerialNumber(nullptr, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetUser(nullptr, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_SetUser(nullptr, "u"), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetNotes(nullptr, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_SetNotes(nullptr, "n"), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetType(nullptr, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetDateTime(nullptr, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetTemperature(nullptr, &d), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetSourcePowerLevel(nullptr, &u), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetFrequencyInfo(nullptr, &d, &d, &u), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetCalKitData(nullptr, &kit), errorParameter);
    EXPECT_EQ(VNA_Calibration_SetCalKitData(nullptr, &kit), errorParameter);
    EXPECT_EQ(VNA_GetCalDeltaTempLimit(nullptr), errorParameter);
    EXPECT_EQ(VNA_GetCalDeltaTempLimit(&d), errorNotConnected);
    // One variable can serve as all six outputs because just the returned code is looked at.
    EXPECT_EQ(VNA_DTFSetup_GetMinMaxValuesReq(&d, &d, &d, &d, &d, &d), errorNotConnected);
    EXPECT_EQ(VNA_DTFSetup_SetMinMaxBandwidthValues(1e7, 7.5e9), errorNotConnected);
    // A calibration file needs no connection.
    EXPECT_EQ(VNA_ReadCalibration(&h, (root.path() / "none.bin").c_str()), errorFileOpen);
    EXPECT_EQ(h, nullptr);
}

// Follows one calibration from empty to filled, then to its file and back. The steps build on each
// other: the note, user and serial number set early are part of what the file comparison covers
// later.
TEST_F(VnaCalibrationExports, AccessorsAndTheirCuts)
{
    connectTg();
    double limit = 0;
    EXPECT_EQ(VNA_GetCalDeltaTempLimit(&limit), noError);
    EXPECT_EQ(limit, 5.0);

    VNACalibrationHandle h = nullptr;
    ASSERT_EQ(VNA_CreateCalibration(&h), noError);
    ASSERT_NE(h, nullptr);
    // Larger than the 2,000-character note, so a getter that did not cut would still stay inside
    // the buffer and show up as a wrong length.
    char text[2100];
    // An empty calibration: no type, no frequencies, no temperature.
    EXPECT_EQ(VNA_Calibration_GetType(h, text), noError);
    EXPECT_STREQ(text, "");
    // The starting values differ from the expected answers, so an output written as 0 can be told
    // from one left untouched.
    double first = 7, last = 7, temperature = 99.0;
    uint32_t count = 7, level = 0;
    EXPECT_EQ(VNA_Calibration_GetFrequencyInfo(h, &first, &last, &count), noError);
    EXPECT_EQ(first, 0.0);
    EXPECT_EQ(last, 0.0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(VNA_Calibration_GetTemperature(h, &temperature), noError);
    EXPECT_EQ(temperature, 99.0) << "written only when valid";
    EXPECT_EQ(VNA_Calibration_GetSourcePowerLevel(h, &level), noError);
    EXPECT_EQ(level, 3u);

    const std::string note(2000, 'n');
    EXPECT_EQ(VNA_Calibration_SetNotes(h, note.c_str()), noError);
    // The fill removes every terminator, so a length of 1279 proves that the getter wrote its own:
    // 1,279 characters and the terminator make 1,280 bytes.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(VNA_Calibration_GetNotes(h, text), noError);
    EXPECT_EQ(std::strlen(text), 1279u);
    const std::string user(40, 'u');
    EXPECT_EQ(VNA_Calibration_SetUser(h, user.c_str()), noError);
    EXPECT_EQ(VNA_Calibration_GetUser(h, text), noError);
    // Of 40 characters the first 31 come back. The check does not tell whether the setter or the
    // getter cuts; for notes, the size check after the file step shows that the object keeps them
    // whole.
    EXPECT_EQ(std::string(text), user.substr(0, 31));
    object(h).serialNumber.assign(150, 's');
    EXPECT_EQ(VNA_Calibration_GetSerialNumber(h, text), noError);
    EXPECT_EQ(std::strlen(text), 99u);

    // Replaces the type, frequencies and record but leaves the notes, user and serial number as
    // they were set above.
    fill(h);
    EXPECT_EQ(VNA_Calibration_GetType(h, text), noError);
    EXPECT_STREQ(text, "Custom");
    object(h).calType = 0;
    EXPECT_EQ(VNA_Calibration_GetType(h, text), noError);
    EXPECT_STREQ(text, "Full");
    EXPECT_EQ(VNA_Calibration_GetFrequencyInfo(h, &first, &last, &count), noError);
    EXPECT_EQ(first, 1e9);
    EXPECT_EQ(last, 2e9);
    // Two stored frequencies give a count of 1 for a "Full" calibration, so the count is not the
    // length of freqs here.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(VNA_Calibration_GetTemperature(h, &temperature), noError);
    EXPECT_EQ(temperature, 35.5);

    object(h).creationTime = 1700000000;
    char expected[64];
    const std::time_t t = 1700000000;
    // The expected text is built with the same local time zone as the test process, so no fixed
    // date string has to match the machine. It includes the newline that ctime_r puts at the end.
    ASSERT_NE(ctime_r(&t, expected), nullptr);
    EXPECT_EQ(VNA_Calibration_GetDateTime(h, text), noError);
    EXPECT_STREQ(text, expected);
    // So many seconds give a year that does not fit the int in struct tm, so the conversion fails.
    // The text must then be emptied, or the caller would still see the date from the call before.
    object(h).creationTime = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(VNA_Calibration_GetDateTime(h, text), errorFailed);
    EXPECT_STREQ(text, "");

    ::VNACalKitData kit {};
    kit.shortOffsetZ0 = 50.0;
    // Too small for a float to hold exactly, so a detour through single precision on the way in or
    // out would change it.
    kit.openC3 = 1e-45;
    kit.reserved = 3.0;
    std::strcpy(kit.text, "3.5 mm kit");
    EXPECT_EQ(VNA_Calibration_SetCalKitData(h, &kit), noError);
    ::VNACalKitData back {};
    EXPECT_EQ(VNA_Calibration_GetCalKitData(h, &back), noError);
    // Comparing the bytes also covers the reserved field and the characters behind the end of the
    // text.
    EXPECT_EQ(std::memcmp(&kit, &back, sizeof kit), 0);
    EXPECT_EQ(object(h).record.calKit.openC3, 1e-45);

    // Through the file and back.
    object(h).creationTime = 1700000000;
    ASSERT_EQ(VNA_WriteCalibration(h, path("cal.bin").c_str()), noError);
    VNACalibrationHandle r = nullptr;
    ASSERT_EQ(VNA_ReadCalibration(&r, path("cal.bin").c_str()), noError);
    ASSERT_NE(r, nullptr);
    // Comparing what both objects would write covers the stored fields without naming each one.
    EXPECT_EQ(object(r).Serialize(), object(h).Serialize());
    EXPECT_EQ(VNA_Calibration_GetNotes(r, text), noError);
    EXPECT_EQ(std::strlen(text), 1279u);
    EXPECT_EQ(object(r).notes.size(), 2000u) << "the file keeps the whole note";

    // A cut file: the reader's code and no handle.
    const auto bytes = object(h).Serialize();
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read. The 2,000-character note alone makes the full data much longer than the 100 bytes
    // kept.
    std::ofstream(path("cut.bin"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 100);
    // Starts from a live handle, so the null afterwards shows that a failed read clears the
    // variable.
    VNACalibrationHandle cut = h;
    EXPECT_EQ(VNA_ReadCalibration(&cut, path("cut.bin").c_str()), errorFailed);
    EXPECT_EQ(cut, nullptr);

    // An empty calibration is not written.
    VNACalibrationHandle empty = nullptr;
    ASSERT_EQ(VNA_CreateCalibration(&empty), noError);
    EXPECT_EQ(VNA_WriteCalibration(empty, path("empty.bin").c_str()), errorFailed);

    // Creating on a variable that holds a calibration replaces it.
    const std::size_t before = VNACalibrationCount();
    VNACalibrationHandle replaced = empty;
    ASSERT_EQ(VNA_CreateCalibration(&empty), noError);
    EXPECT_EQ(VNACalibrationCount(), before);
    // The new object may get the address of the one it replaced. The old value is then a valid
    // handle again, and the refusal cannot be tested.
    if (empty != replaced) {
        EXPECT_EQ(VNA_Calibration_GetType(replaced, text), errorParameter);
    }
    EXPECT_EQ(VNA_DestroyCalibration(&empty), noError);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(VNACalibrationCount(), before - 1);
}

TEST_F(VnaCalibrationExports, HandlesDoNotOutliveTheConnection)
{
    connectTg();
    VNACalibrationHandle h = nullptr;
    ASSERT_EQ(VNA_CreateCalibration(&h), noError);
    fill(h);
    ASSERT_EQ(VNA_Calibration_SetUser(h, "bob"), noError);
    // The connection object ends; a new one takes its place.
    connectTg();
    // No destroy call was made, so the registry was emptied by the change of connection.
    EXPECT_EQ(VNACalibrationCount(), 0u);
    char text[VNA_CAL_NOTES_MAX_STRLEN];
    double d = 0;
    uint32_t u = 0;
    ::VNACalKitData kit {};
    EXPECT_EQ(VNA_WriteCalibration(h, path("cal.bin").c_str()), errorParameter);
    // The handle has to be refused before the file is opened, or an empty file would be left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(path("cal.bin")));
    EXPECT_EQ(VNA_Calibration_GetSoftwareVersion(h, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetNomenclature(h, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetSerialNumber(h, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetUser(h, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_SetUser(h, "u"), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetNotes(h, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_SetNotes(h, "n"), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetType(h, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetDateTime(h, text), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetTemperature(h, &d), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetSourcePowerLevel(h, &u), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetFrequencyInfo(h, &d, &d, &u), errorParameter);
    EXPECT_EQ(VNA_Calibration_GetCalKitData(h, &kit), errorParameter);
    EXPECT_EQ(VNA_Calibration_SetCalKitData(h, &kit), errorParameter);
    // Destroying it only clears the variable; creating on it makes a new one.
    VNACalibrationHandle stale = h;
    EXPECT_EQ(VNA_DestroyCalibration(&h), noError);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(VNA_CreateCalibration(&stale), noError);
    EXPECT_EQ(VNACalibrationCount(), 1u);
    EXPECT_EQ(VNA_Calibration_GetUser(stale, text), noError);
    // An empty user shows that this is a new object and not the one named "bob".
    EXPECT_STREQ(text, "");
}

TEST_F(VnaCalibrationExports, TheMeasurementIsBoundOnlyOnThe500Family)
{
    auto& dm = connectTg();
    ASSERT_NE(dm.GetVNAMeas(), nullptr);
    EXPECT_TRUE(dm.GetVNAMeas()->IsBound());
    EXPECT_EQ(dm.GetVNAMeas()->GetHW(), dm.GetHW());
    uint32_t used = 9, points = 0, options = 0;
    double constant = 0, resolution = 0, reach = 0, start = 0, stop = 0;
    ASSERT_EQ(VNA_DTFSetup_GetResultsByDistanceReq(100.0, 1e9, 0.66, 1e6, 0, &used, &constant, &resolution, &reach,
                                                   &start, &stop, &points, &options),
              noError);
    EXPECT_EQ(options, 3u);
    EXPECT_EQ(points, 201u);
    EXPECT_EQ(constant, 2.5);
    // The reach may exceed the 100 asked for. With 201 points there are 200 steps; at a reach of
    // exactly 100 m and half the speed of light near 1.499e8 m/s, a step is about 0.989 MHz and
    // the span about 197.9 MHz.
    EXPECT_GE(reach, 100.0);
    // The span is (points - 1) steps, each of K / reach.
    EXPECT_NEAR(stop - start, (points - 1) * (0.66 * kDtfHalfSpeedOfLight / reach), 1e-3);
    // First a null output, then a distance of zero: either is enough for a refusal, as the other
    // arguments are those that passed above.
    EXPECT_EQ(VNA_DTFSetup_GetResultsByDistanceReq(100.0, 1e9, 0.66, 1e6, 0, nullptr, &constant, &resolution, &reach,
                                                   &start, &stop, &points, &options),
              errorParameter);
    EXPECT_EQ(VNA_DTFSetup_GetResultsByDistanceReq(0.0, 1e9, 0.66, 1e6, 0, &used, &constant, &resolution, &reach,
                                                   &start, &stop, &points, &options),
              errorParameter);
    double v[6] = {};
    EXPECT_EQ(VNA_DTFSetup_GetMinMaxValuesReq(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), noError);
    EXPECT_EQ(VNA_DTFSetup_GetMinMaxValuesReq(&v[0], nullptr, &v[2], &v[3], &v[4], &v[5]), errorParameter);
    // The lower limit is above the upper one here, which is refused; the same two values in order
    // are valid.
    EXPECT_EQ(VNA_DTFSetup_SetMinMaxBandwidthValues(7.5e9, 1e7), errorParameter);
    EXPECT_EQ(VNA_DTFSetup_SetMinMaxDistValues(3.0, 1500.0), noError);

    // The 300 family's own back-end: unbound, the set-up answers 9901.
    kvx::emu::InstrumentConfig cfg;
    cfg.family = 0;
    auto& dm300 = make(cfg, false);
    // The registers are set before Connect, so the values are in place whenever it reads them.
    inst().setReg(1, 5);
    inst().setReg(2, 0x0100);
    inst().setReg(22, 0x7);  // LO lock status
    ASSERT_EQ(dm300.Connect(0, true), 0);
    // The measurement object exists on this family too, so a null check cannot replace IsBound.
    EXPECT_FALSE(dm300.GetVNAMeas()->IsBound());
    EXPECT_EQ(VNA_DTFSetup_GetResultsByDistanceReq(100.0, 1e9, 0.66, 1e6, 0, &used, &constant, &resolution, &reach,
                                                   &start, &stop, &points, &options),
              errorNotSupported);
    EXPECT_EQ(VNA_DTFSetup_GetResultsByBandwidthLimit(0.0, 1e9, 0.66, 1e8, 0, &used, &constant, &resolution, &reach,
                                                      &start, &stop, &points, &options),
              errorNotSupported);
    EXPECT_EQ(VNA_DTFSetup_GetMinMaxValuesReq(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), errorNotSupported);
}

}  // namespace
