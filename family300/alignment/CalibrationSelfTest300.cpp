/*
 * Runs one numbered exercise per call against a calibration controller, its core and its hardware
 * object, and hands the outcome back as a status. The measuring tests set the hardware up through
 * the controller, tune through the core, subtract a reference level from the power read, and put
 * the differences into the constants. Storing and loading then carry the constants to the
 * instrument and back. Arrays that the controller's getters allocate belong to the test, which
 * frees them before it looks at the status. Two process-wide atomics set how long the longer tests
 * run, whichever object runs them.
 */
#include "family300/alignment/CalibrationSelfTest300.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/data_manager_base.hpp"
#include "family300/calconst/CalibrationConstants300.hpp"
#include "family300/alignment/cCalibration300.hpp"
#include "family300/hw/cHW300.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

// Shared by all objects of the class and atomic, so another thread may set them during a test. The
// tests copy the value once at the start, so a change applies from the next run and cannot upset
// tables already sized.
std::atomic<std::int32_t> g_repetitions {CalibrationSelfTest300::kDefaultRepetitions};
std::atomic<std::int32_t> g_rfPathFrequencies {CalibrationSelfTest300::kRFPathFrequencies};

// Serves as buffer size, as the capacity passed to the core and as the comparison limit, so the
// three stay in step.
constexpr int kTextCapacity = 256;
constexpr std::uint32_t kCalConfigBlocks = 20;

// Product-information strings of test 2: model, product serial, board serial, options.
constexpr const char* kProductInfoA[4] = {"Corvane KVX306 Test Module", "B12345678901234567890",
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "1234-5678-9012"};
// Each string differs from its counterpart in the first set, so a second write that had no effect
// shows up in the comparison.
constexpr const char* kProductInfoB[4] = {"12345 Corvane KVX306 Test Module", "67890 B12345678901234567890",
                                          "11223344 ABCDEFGHIJKLMNOPQRSTUVWXYZ", "55667788 1234-5678-9012"};

// Test 18: centre frequencies, reference levels, and the frequency from which the RF
// path's settings are listed.
constexpr double kPlanFreqs[] = {1e9, 2e9, 3e9, 6e9, 20e6};
// Both ends are included: -40 to 30 gives 71 levels per centre frequency, so the five frequencies
// fill 5 * (1 + 71) = 360 lines with their headings.
constexpr int kPlanLowestLevel = -40;
constexpr int kPlanHighestLevel = 30;
// Of the planned frequencies, 20 MHz alone lies below this limit and gets the short two-column
// lines.
constexpr double kPlanRFPathFrom = 22e6;

// Point counts of the measured and synthetic tables, the path-select modes and the
// record length of the RF path gain measurement.
constexpr std::int32_t kRFPaths = 4;
// Taken from the controller, so the loops and array sizes here follow its point counts.
constexpr std::int32_t kIFVGAPoints = cCalibration300::kIFVGAPoints;
constexpr std::int32_t kRFAttenSettings = cCalibration300::kRFAttenPoints;
constexpr std::int32_t kLFPathPoints = cCalibration300::kLFPathPoints;
// Sizes both the row loop of test 11 and the column count of test 12's series.
constexpr std::int32_t kRFPathGainNormRows = 3;
constexpr std::int32_t kIFNormRows = IFChanRespNormCalibConstant::kRows;
constexpr std::int32_t kPathSelectLF = 1;
constexpr std::int32_t kPathSelectRF = 3;
constexpr std::int32_t kRFPathRecord = 6000;

// Runs the steps in order; the first non-zero status ends the sequence.
#define KVX_SELFTEST_STEP(expr)                                                                                        \
    do {                                                                                                               \
        if (const Status st_ = (expr); st_ != noError)                                                                 \
            return st_;                                                                                                \
    } while (0)

}  // namespace

// The matrix is formatted completely in memory first, so the file is replaced in one call with the
// finished text.
bool DumpToEngineeringFile(const Numa::MatReal32& m, const char* fixedPath)
{
    std::ostringstream text;
    m.Dump(text);
    return WriteEngineeringText(fixedPath, text.str());
}

bool WriteEngineeringText(const char* fixedPath, const std::string& text)
{
    return kvx::platform::replaceFile(kvx::platform::mapFixedPath(fixedPath), text);
}

// Keeps references and owns nothing: the controller, the core and the hardware object must outlive
// this object.
CalibrationSelfTest300::CalibrationSelfTest300(cCalibration300& calibration, DataManagerBase& core, cHW300& hw)
    : m_cal(calibration), m_core(core), m_hw(hw)
{}

// Zero and negative counts become 1, so a series has at least one row. There is no upper limit,
// and the series matrices grow in proportion.
void CalibrationSelfTest300::SetRepetitions(std::int32_t n) { g_repetitions.store(n < 1 ? 1 : n); }
std::int32_t CalibrationSelfTest300::Repetitions() { return g_repetitions.load(); }
void CalibrationSelfTest300::SetRFPathFrequencies(std::int32_t n)
{
    // Keeps the count inside test 6's frequency list: 0 becomes 1 and 250 becomes 100.
    g_rfPathFrequencies.store(std::clamp(n, 1, kRFPathFrequencies));
}
std::int32_t CalibrationSelfTest300::RFPathFrequencies() { return g_rfPathFrequencies.load(); }

// The tests share the controller's constants and the instrument's storage and do not restore them,
// so the order of calls matters. Test 4, for instance, reads back whatever was stored last, by
// test 3 or by another storing test.
Status CalibrationSelfTest300::Run(std::int32_t test)
{
    switch (test) {
    case 1:
        return EraseCalConfigBlocks();
    case 2:
        return ProductInfoRoundTrips();
    case 3:
        return ExportAndStoreAll();
    case 4:
        return ReloadStored();
    case 5:
        return RefOscToExternal();
    case 6:
        return RFPathGainMeasured();
    case 7:
        return IFVGAMeasured();
    case 8:
        return RFAttenSynthetic();
    case 9:
        return IFChanRespSynthetic();
    case 10:
        return LFPathMixed();
    case 11:
        return RFPathGainNormCycle();
    case 12:
        return RFPathGainNormSeries();
    case 13:
        return IFResponseNormCycle();
    case 14:
        return IFResponseNormSeries();
    case 15:
        return AlignmentThroughCore();
    case 16:
        return RFPathGainNormStored();
    case 17:
        return IFResponseNormStored();
    case 18:
        return RefLevelPlanTable();
    default:
        return noError;
    }
}

// The container stays with the controller. The series of tests 12 and 14 use it to reach the info
// records, and test 12 also the whole normalisation table, which the row getters do not give in
// one piece.
CalibrationConstants300& CalibrationSelfTest300::constants() { return m_cal.GetCalibrationConstants300(); }

Status CalibrationSelfTest300::Tune(double hz) { return m_core.SetCenterFreq(hz, false, -1.0); }

// ---- 1: erase every cal-config block ----------------------------------------------------

Status CalibrationSelfTest300::EraseCalConfigBlocks()
{
    // Unlike the step macro, this loop goes on after a failure, so one bad block does not keep the
    // others from being erased. If blocks 3 and 7 fail, blocks 8 to 19 are still tried and block
    // 3's status is returned.
    Status first = noError;
    for (std::uint32_t block = 0; block < kCalConfigBlocks; ++block) {
        const Status st = m_core.EraseCalConfig(block);
        if (first == noError)
            first = st;
    }
    return first;
}

// ---- 2: product information written and read back -----------------------------------------

Status CalibrationSelfTest300::ProductInfoRoundTrips()
{
    char read[4][kTextCapacity];
    // The step macro returns from the lambda here, not from the test, which is why the calls below
    // are wrapped in the macro again. Taking the array by reference fixes its length at four.
    auto wholeRecord = [&](const char* const(&texts)[4]) -> Status {
        KVX_SELFTEST_STEP(m_core.SetFlashProductInfoData(texts[0], texts[1], texts[2], texts[3]));
        // The buffers are used for both string sets. Clearing them keeps text of the previous read
        // from passing for a fresh one.
        std::memset(read, 0, sizeof read);
        KVX_SELFTEST_STEP(m_core.GetFlashProductInfoData(read[0], read[1], read[2], read[3], kTextCapacity));
        for (int i = 0; i < 4; ++i)
            if (std::strncmp(read[i], texts[i], kTextCapacity) != 0)
                return errorFailed;
        return noError;
    };
    KVX_SELFTEST_STEP(wholeRecord(kProductInfoA));
    KVX_SELFTEST_STEP(wholeRecord(kProductInfoB));
    // All four items are written before the first is read, so an item write that damages a
    // neighbour is caught. These writes go over the second set, so a passing test leaves the first
    // set in flash.
    for (std::uint32_t i = 0; i < 4; ++i)
        KVX_SELFTEST_STEP(m_core.SetFlashProductInfoItem(i, kProductInfoA[i]));
    for (std::uint32_t i = 0; i < 4; ++i) {
        char text[kTextCapacity] = {};
        KVX_SELFTEST_STEP(m_core.GetFlashProductInfoItem(i, text, kTextCapacity));
        if (std::strncmp(text, kProductInfoA[i], kTextCapacity) != 0)
            return errorFailed;
    }
    return noError;
}

// ---- 3 and 4: every constant exported, stored, and the first four reloaded ------------------

Status CalibrationSelfTest300::ExportAndStoreAll()
{
    // The list runs in the same order as the stores below, not by type number. All exports come
    // before the first store, so a failing export ends the test with nothing stored.
    const struct {
        std::int32_t type;
        const char* path;
    } exports[] = {
        {1, "c:\\temp\\qm_refOscCC.bin"},       {4, "c:\\temp\\qm_rfspRFAttenCC.bin"},
        {3, "c:\\temp\\qm_rfspIFVGACC.bin"},    {5, "c:\\temp\\qm_rfspGainCC.bin"},
        {6, "c:\\temp\\qm_ifChanRespCC.bin"},   {2, "c:\\temp\\qm_lfspGainCC.bin"},
        {7, "c:\\temp\\qm_rfspGainNormCC.bin"}, {8, "c:\\temp\\qm_ifChanRespNormCC.bin"},
    };
    for (const auto& e : exports)
        KVX_SELFTEST_STEP(m_cal.ExportConstantsByType(e.type, e.path));
    KVX_SELFTEST_STEP(m_cal.StoreRefOscConstants());
    KVX_SELFTEST_STEP(m_cal.StoreRFAttenConstants());
    KVX_SELFTEST_STEP(m_cal.StoreIFVGAConstants());
    KVX_SELFTEST_STEP(m_cal.StoreRFPathConstants());
    KVX_SELFTEST_STEP(m_cal.StoreIFChanRespConstants());
    KVX_SELFTEST_STEP(m_cal.StoreLFPathConstants());
    KVX_SELFTEST_STEP(m_cal.StoreRFPathGainNormConstants());
    KVX_SELFTEST_STEP(m_cal.StoreIFResponseNormConstants());
    return noError;
}

Status CalibrationSelfTest300::ReloadStored()
{
    KVX_SELFTEST_STEP(m_cal.LoadRefOscConstants());
    std::uint32_t dac = 0;
    // The value is not judged here; the status tells whether the loaded constants can deliver one.
    // The same goes for the gains below.
    KVX_SELFTEST_STEP(m_cal.GetRefOscCalValue(&dac));
    KVX_SELFTEST_STEP(m_cal.LoadRFAttenConstants());
    KVX_SELFTEST_STEP(m_cal.LoadIFVGAConstants());
    std::int32_t count = 0;
    float* gains = nullptr;
    const Status st = m_cal.GetIFVGAGains(&count, &gains);
    // Freed before the status is checked, because the macro may return at once. Deleting a null
    // pointer is harmless, so this also holds when the getter gave no array.
    delete[] gains;
    KVX_SELFTEST_STEP(st);
    KVX_SELFTEST_STEP(m_cal.LoadRFPathConstants());
    return noError;
}

// ---- 5: the reference oscillator tuned to the external reference, stored and reloaded ---------

Status CalibrationSelfTest300::RefOscToExternal()
{
    // Decides whether the temperature takes part at all; on other boards neither temperature read
    // is made and the test rests on the statuses.
    const bool withTemperature = m_hw.IsBoardRevisionAbove6();
    std::int32_t dac = 0;
    KVX_SELFTEST_STEP(m_cal.CalibrateRefOscToExternal(&dac));
    KVX_SELFTEST_STEP(m_cal.SetRefOscCalValue(static_cast<std::uint32_t>(dac)));
    double before = 0.0;
    // Read after the new value is set and before the store, so it is the temperature that the
    // reload has to bring back.
    if (withTemperature)
        KVX_SELFTEST_STEP(m_cal.GetRefOscCalTemperature(&before));
    KVX_SELFTEST_STEP(m_cal.StoreRefOscConstants());
    KVX_SELFTEST_STEP(m_cal.LoadRefOscConstants());
    std::uint32_t stored = 0;
    KVX_SELFTEST_STEP(m_cal.GetRefOscCalValue(&stored));
    if (withTemperature) {
        double after = 0.0;
        KVX_SELFTEST_STEP(m_cal.GetRefOscCalTemperature(&after));
        // Exact equality is intended to hold across store and load. Written as a negated
        // comparison, it also fails when either temperature is not a number.
        if (!(after == before))
            return errorFailed;
    }
    return noError;
}

// ---- 6 and 7: RF path gain and IF VGA gains measured ------------------------------------------

Status CalibrationSelfTest300::RFPathGainMeasured()
{
    const std::int32_t freqCount = RFPathFrequencies();
    std::vector<double> freqs(static_cast<std::size_t>(freqCount));
    // Steps of 100 kHz around 100 MHz: index 0 gives 95 MHz, index 50 gives 100 MHz and index 99
    // gives 104.9 MHz. A shortened list keeps the low end, so ten frequencies cover 95.0 to 95.9
    // MHz.
    for (std::int32_t i = 0; i < freqCount; ++i)
        freqs[static_cast<std::size_t>(i)] = 1e8 + (i - 50) * 1e5;
    // The frequency list is set once, ahead of the gain tables, and all four paths use it with the
    // same count.
    KVX_SELFTEST_STEP(m_cal.SetRFPathFrequencies(freqCount, freqs.data()));
    std::vector<float> gains(static_cast<std::size_t>(freqCount));
    // A path's table is handed over only when all its frequencies are measured. An error on path 2
    // therefore leaves the new tables of paths 0 and 1 in the constants, with nothing stored.
    for (std::int32_t path = 0; path < kRFPaths; ++path) {
        KVX_SELFTEST_STEP(m_cal.SetCalPathSelect(kPathSelectRF));
        float ref = 0.0f;
        KVX_SELFTEST_STEP(m_cal.GetRFPathRefLevel(path, &ref));
        KVX_SELFTEST_STEP(m_cal.SetupHwForRFPathPoint(path));
        KVX_SELFTEST_STEP(m_cal.SetCalRecordLength(kRFPathRecord));
        for (std::int32_t i = 0; i < freqCount; ++i) {
            KVX_SELFTEST_STEP(Tune(freqs[static_cast<std::size_t>(i)]));
            float p = 0.0f;
            KVX_SELFTEST_STEP(m_cal.MeasureADCPower(&p));
            // Corrects the reading in place, so it must come between the measurement and the
            // subtraction. With a corrected reading of -12.5 and a reference of -20, the gain
            // entered is 7.5.
            KVX_SELFTEST_STEP(m_cal.RemoveIFAndAttenGain(&p));
            gains[static_cast<std::size_t>(i)] = p - ref;
        }
        KVX_SELFTEST_STEP(m_cal.SetRFPathGainTable(path, freqCount, gains.data()));
    }
    // A store that fails is the test's failure: the tables measured are not in the
    // instrument. The reload runs either way, so the constants hold what the block holds.
    const Status stored = m_cal.StoreRFPathConstants();
    const Status loaded = m_cal.LoadRFPathConstants();
    return stored != noError ? stored : loaded;
}

Status CalibrationSelfTest300::IFVGAMeasured()
{
    // The old gains are invalidated before the first point is set up, so an error on the way
    // leaves the earlier calibration invalidated rather than in force.
    KVX_SELFTEST_STEP(m_cal.InvalidateIFVGA(kIFVGAPoints));
    KVX_SELFTEST_STEP(m_cal.SetCalPathSelect(kPathSelectRF));
    // Path and frequency are set once for all points; inside the loop just the setup for the point
    // changes.
    KVX_SELFTEST_STEP(Tune(1e9));
    std::vector<float> gains(kIFVGAPoints);
    for (std::int32_t i = 0; i < kIFVGAPoints; ++i) {
        KVX_SELFTEST_STEP(m_cal.SetupHwForIFVGAPoint(i));
        float ref = 0.0f, p = 0.0f;
        KVX_SELFTEST_STEP(m_cal.GetIFVGARefLevel(i, &ref));
        KVX_SELFTEST_STEP(m_cal.MeasureADCPower(&p));
        gains[static_cast<std::size_t>(i)] = p - ref;
    }
    KVX_SELFTEST_STEP(m_cal.SetIFVGAGains(kIFVGAPoints, gains.data()));
    KVX_SELFTEST_STEP(m_cal.StoreIFVGAConstants());
    KVX_SELFTEST_STEP(m_cal.LoadIFVGAConstants());
    std::int32_t count = 0;
    float* read = nullptr;
    // The gains read back are not compared with those measured; the test's result is whether the
    // reloaded table can be read.
    const Status st = m_cal.GetIFVGAGains(&count, &read);
    delete[] read;
    return st;
}

// ---- 8 and 9: RF attenuator rows and IF response rows, synthetic --------------------------------

Status CalibrationSelfTest300::RFAttenSynthetic()
{
    constexpr std::int32_t kPoints = 10;
    // One value per attenuator setting, nine in all. If the controller's point count grows, the
    // missing entries become zero without a compiler error; if it shrinks, the list no longer
    // compiles.
    constexpr double kOffsets[kRFAttenSettings] = {10, 8, 4, 0, -4, -8, -12, -16, -21};
    constexpr double kSlopes[kRFAttenSettings] = {0, 0, 0, 0.01, 0, 0, 0.01, 0, 0};
    double freqs[kPoints];
    // Ten frequencies from 100 MHz to 5.5 GHz in steps of 600 MHz.
    for (int j = 0; j < kPoints; ++j)
        freqs[j] = 1e8 + 6e8 * j;
    KVX_SELFTEST_STEP(m_cal.SetRFAttenFrequencies(kPoints, freqs));
    for (std::int32_t s = 0; s < kRFAttenSettings; ++s) {
        float row[kPoints];
        // Most rows are flat; settings 3 and 6 rise by 0.01 a point, so row 3 runs from 0 to 0.09
        // and row 6 from -12 to -11.91. A read-back with points in the wrong order shows in those
        // two.
        for (int j = 0; j < kPoints; ++j)
            row[j] = static_cast<float>(kOffsets[s] + kSlopes[s] * j);
        float ref = 0.0f;
        KVX_SELFTEST_STEP(m_cal.GetRFAttenRefLevel(s, &ref));
        KVX_SELFTEST_STEP(m_cal.SetupHwForRFAttenPoint(s));
        Tune(1e8);
        float p = 0.0f;
        std::int32_t largest = 0, smallest = 0;
        // The status alone counts here: the measured power and range do not enter the row, which
        // is the synthetic one.
        KVX_SELFTEST_STEP(m_cal.MeasureADCPowerAndRange(&p, &largest, &smallest));
        KVX_SELFTEST_STEP(m_cal.SetRFAttenRow(s, kPoints, row));
        std::int32_t count = 0;
        float* gains = nullptr;
        double* readFreqs = nullptr;
        const Status st = m_cal.GetRFAttenRow(s, &count, &gains, &readFreqs);
        // Status, count and pointers are checked first, so the loop below never reads past an
        // array or through a null pointer. The comparison covers the constants in memory, since
        // the store comes after all rows.
        bool same = st == noError && count == kPoints && gains != nullptr && readFreqs != nullptr;
        for (int j = 0; same && j < kPoints; ++j)
            same = readFreqs[j] == freqs[j] && gains[j] == row[j];
        delete[] gains;
        delete[] readFreqs;
        // Placed before the mismatch check, so a failed read reports its own status instead of the
        // general one.
        KVX_SELFTEST_STEP(st);
        if (!same)
            return errorFailed;
    }
    KVX_SELFTEST_STEP(m_cal.StoreRFAttenConstants());
    KVX_SELFTEST_STEP(m_cal.LoadRFAttenConstants());
    return noError;
}

Status CalibrationSelfTest300::IFChanRespSynthetic()
{
    constexpr std::int32_t kRows = 2, kPoints = 10;
    constexpr double kCentres[kRows] = {1.8e9, 4.2e9};
    // Each row starts 25 MHz below its centre. Ten points 100 kHz apart span 900 kHz, so the first
    // row covers 1.775 to 1.7759 GHz.
    constexpr double kFirsts[kRows] = {1.775e9, 4.175e9};
    constexpr double kStep = 1e5;
    float values[kRows][kPoints];
    // The rows differ in sign and slope, 10 to 10.09 against -10 to -9.991, so swapped rows cannot
    // compare equal.
    for (int i = 0; i < kPoints; ++i) {
        values[0][i] = static_cast<float>(10 + 0.01 * i);
        values[1][i] = static_cast<float>(-10 + 0.001 * i);
    }
    // The size is set before the rows are filled, and the point count must match the one passed
    // with each row.
    KVX_SELFTEST_STEP(m_cal.SetIFChanRespTableSize(kRows, kPoints));
    for (std::int32_t r = 0; r < kRows; ++r) {
        Tune(kCentres[r]);
        KVX_SELFTEST_STEP(m_cal.SetIFChanRespRow(r, kCentres[r], kFirsts[r], kStep, kPoints, values[r]));
    }
    KVX_SELFTEST_STEP(m_cal.StoreIFChanRespConstants());
    KVX_SELFTEST_STEP(m_cal.LoadIFChanRespConstants());
    // Unlike test 8, the comparison follows the store and load, so it covers the whole way through
    // storage. Equality is exact, for the frequencies as well as the values.
    for (std::int32_t r = 0; r < kRows; ++r) {
        double centre = 0.0, first = 0.0, step = 0.0, offset = 0.0;
        std::int32_t count = 0;
        float* read = nullptr;
        bool highSide = false;
        // The offset and the side flag are fetched because the getter delivers them, but they take
        // no part in the comparison.
        const Status st = m_cal.GetIFChanRespRow(r, &centre, &first, &step, &count, &read, &offset, &highSide);
        bool same = st == noError && centre == kCentres[r] && first == kFirsts[r] && step == kStep &&
            count == kPoints && read != nullptr;
        for (int i = 0; same && i < kPoints; ++i)
            same = read[i] == values[r][i];
        delete[] read;
        KVX_SELFTEST_STEP(st);
        if (!same)
            return errorFailed;
    }
    return noError;
}

// ---- 10: LF path VGA gains measured, gain rows synthetic --------------------------------------

Status CalibrationSelfTest300::LFPathMixed()
{
    constexpr std::int32_t kRows = 2, kPoints = 10;
    // Rows are addressed by these keys when written and read, not by their index: the second row
    // is key 35.
    const std::int32_t keys[kRows] = {2, 35};
    double freqs[kPoints];
    for (int k = 0; k < kPoints; ++k)
        freqs[k] = 4e6 * k;
    // Fixes the gain count, row keys and frequencies, 0 to 36 MHz in steps of 4 MHz, before the
    // gains and rows that must fit them.
    KVX_SELFTEST_STEP(m_cal.SetLFPathTableLayout(kLFPathPoints, kRows, keys, kPoints, freqs));
    KVX_SELFTEST_STEP(m_cal.SetCalPathSelect(kPathSelectLF));
    KVX_SELFTEST_STEP(Tune(20e6));
    std::vector<float> gains(kLFPathPoints);
    for (std::int32_t j = 0; j < kLFPathPoints; ++j) {
        KVX_SELFTEST_STEP(m_cal.SetupHwForLFPathPoint(j));
        float ref = 0.0f, p = 0.0f;
        KVX_SELFTEST_STEP(m_cal.GetLFPathRefLevel(j, &ref));
        KVX_SELFTEST_STEP(m_cal.MeasureADCPower(&p));
        gains[static_cast<std::size_t>(j)] = p - ref;
    }
    KVX_SELFTEST_STEP(m_cal.SetLFPathVGAGains(kLFPathPoints, gains.data()));
    for (std::int32_t r = 0; r < kRows; ++r) {
        float values[kPoints];
        for (int k = 0; k < kPoints; ++k)
            values[k] = static_cast<float>(k / 10.0 * 0.1 * (r + 1));
        KVX_SELFTEST_STEP(m_cal.SetLFPathGainRow(keys[r], kPoints, values));
    }
    KVX_SELFTEST_STEP(m_cal.StoreLFPathConstants());
    KVX_SELFTEST_STEP(m_cal.LoadLFPathConstants());
    std::int32_t count = 0;
    float* vga = nullptr;
    Status st = m_cal.GetLFPathVGAGains(&count, &vga);
    delete[] vga;
    KVX_SELFTEST_STEP(st);
    std::int32_t* readKeys = nullptr;
    st = m_cal.GetLFPathRowKeys(&count, &readKeys);
    delete[] readKeys;
    KVX_SELFTEST_STEP(st);
    float* row = nullptr;
    double* rowFreqs = nullptr;
    // Looks up the first key, 2, in the reloaded table. Its status is the test's result, and both
    // arrays are freed before it is returned.
    st = m_cal.GetLFPathGainRowByKey(keys[0], &count, &row, &rowFreqs);
    delete[] row;
    delete[] rowFreqs;
    return st;
}

// ---- 11, 12 and 16: RF path gain normalisation -----------------------------------------------

Status CalibrationSelfTest300::RFPathGainNormCycle()
{
    // The rows are read while the fresh result is still in memory; the drift calibration at the
    // end runs after the reload, on constants that have been through storage.
    KVX_SELFTEST_STEP(m_cal.CalibrateRFPathGainNorm());
    for (std::int32_t row = 0; row < kRFPathGainNormRows; ++row) {
        std::int32_t count = 0;
        double* freqs = nullptr;
        float* values = nullptr;
        const Status st = m_cal.GetRFPathGainNormRow(row, &count, &freqs, &values);
        delete[] freqs;
        delete[] values;
        KVX_SELFTEST_STEP(st);
    }
    KVX_SELFTEST_STEP(m_cal.StoreRFPathGainNormConstants());
    KVX_SELFTEST_STEP(m_cal.LoadRFPathGainNormConstants());
    return m_cal.CalibrateRFPathGainDrift();
}

Status CalibrationSelfTest300::RFPathGainNormSeries()
{
    RFPathGainNormCalibInfo info {};
    constants().RFPathGainNorm().GetCalibInfo(&info);
    const std::int32_t reps = Repetitions();
    // One column per table cell: with 20 midpoints the three rows need 60 columns. The info record
    // is read before the loop, so the width is fixed for the whole series.
    const auto width = static_cast<std::size_t>(kRFPathGainNormRows) * static_cast<std::size_t>(info.midpointCount);
    Numa::MatReal32 series(static_cast<std::size_t>(reps), width);
    Status st = noError;
    for (std::int32_t i = 0; i < reps; ++i) {
        st = m_cal.CalibrateRFPathGainNorm();
        Numa::VecReal64 freqs;
        Numa::MatReal32 table;
        constants().RFPathGainNorm().GetNormTable(&freqs, &table);
        // Lays the table out row after row: with 20 columns, cell (1, 5) goes to column 25. The
        // check against the width keeps a larger table from writing past the matrix.
        std::size_t col = 0;
        for (std::size_t r = 0; r < table.GetRows(); ++r)
            for (std::size_t c = 0; c < table.GetCols() && col < width; ++c)
                series(static_cast<std::size_t>(i), col++) = table(r, c);
    }
    char name[128];
    // Record length and averages are part of the name, so series taken with other settings go to
    // files of their own.
    std::snprintf(name, sizeof name, "c:\\temp\\qm_rfspGainNormSamples%dAvg%d.txt", info.recordLength, info.averages);
    DumpToEngineeringFile(series, name);
    return st;
}

// Calibrates and stores without the read-back, reload and drift step of test 11.
Status CalibrationSelfTest300::RFPathGainNormStored()
{
    KVX_SELFTEST_STEP(m_cal.CalibrateRFPathGainNorm());
    return m_cal.StoreRFPathGainNormConstants();
}

// ---- 13, 14 and 17: IF response normalisation -------------------------------------------------

Status CalibrationSelfTest300::IFResponseNormCycle()
{
    KVX_SELFTEST_STEP(m_cal.CalibrateIFResponseNorm());
    // Copies taken before the store and reload, so the dump shows the values as calibrated, not as
    // read back from storage.
    std::vector<float> rows[kIFNormRows];
    for (std::int32_t r = 0; r < kIFNormRows; ++r) {
        std::int32_t count = 0;
        double* freqs = nullptr;
        float* values = nullptr;
        const Status st = m_cal.GetIFResponseNormRow(r, &count, &freqs, &values);
        if (st == noError && values != nullptr && count > 0)
            rows[r].assign(values, values + count);
        delete[] freqs;
        delete[] values;
        KVX_SELFTEST_STEP(st);
    }
    KVX_SELFTEST_STEP(m_cal.StoreIFResponseNormConstants());
    KVX_SELFTEST_STEP(m_cal.LoadIFResponseNormConstants());
    // The rows may differ in length, so the matrix takes the longer one and the copy below stops
    // at the end of each row. Naming rows 0 and 1 here ties the code to two rows.
    const std::size_t n = std::max(rows[0].size(), rows[1].size());
    Numa::MatReal32 both(kIFNormRows, n);
    for (std::size_t r = 0; r < kIFNormRows; ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c)
            both(r, c) = rows[r][c];
    DumpToEngineeringFile(both, "c:\\temp\\qm_ifcrCalib.txt");
    // Comes last so that the alignment runs after the constants have been reloaded.
    return m_cal.AlignIFResponse();
}

Status CalibrationSelfTest300::IFResponseNormSeries()
{
    IFChanRespNormCalibInfo info {};
    constants().IFChanRespNorm().GetCalibInfo(&info);
    // The info record's values after the sample rate: block length, transform length,
    // first and last kept bin, point count, block count.
    const std::int32_t n = info.values[3] - info.values[2] + 1;
    const std::int32_t reps = Repetitions();
    // One matrix per response row, a line for each repetition. A last bin below the first would
    // make the count negative, which the cast would turn into a huge size, so it is held at zero.
    Numa::MatReal32 series[kIFNormRows] = {
        Numa::MatReal32(static_cast<std::size_t>(reps), static_cast<std::size_t>(n > 0 ? n : 0)),
        Numa::MatReal32(static_cast<std::size_t>(reps), static_cast<std::size_t>(n > 0 ? n : 0))};
    Status st = noError;
    for (std::int32_t i = 0; i < reps; ++i) {
        st = m_cal.CalibrateIFResponseNorm();
        for (std::int32_t r = 0; r < kIFNormRows; ++r) {
            std::int32_t count = 0;
            double* freqs = nullptr;
            float* values = nullptr;
            // A row that cannot be read is passed over, leaving its line of the series unfilled,
            // and the loop goes on with the next. Points beyond the column count are dropped.
            if (m_cal.GetIFResponseNormRow(r, &count, &freqs, &values) == noError && values != nullptr)
                for (std::int32_t c = 0; c < count && c < n; ++c)
                    series[r](static_cast<std::size_t>(i), static_cast<std::size_t>(c)) = values[c];
            delete[] freqs;
            delete[] values;
        }
    }
    char name[128];
    // The first row goes to the 1.8 GHz file and the second to the 4.2 GHz file, with the block
    // count from the info record in both names.
    std::snprintf(name, sizeof name, "c:\\temp\\qm_ifcr1_8GHz_Avg%d.txt", info.values[5]);
    DumpToEngineeringFile(series[0], name);
    std::snprintf(name, sizeof name, "c:\\temp\\qm_ifcr4_2GHz_Avg%d.txt", info.values[5]);
    DumpToEngineeringFile(series[1], name);
    return st;
}

Status CalibrationSelfTest300::IFResponseNormStored()
{
    KVX_SELFTEST_STEP(m_cal.CalibrateIFResponseNorm());
    return m_cal.StoreIFResponseNormConstants();
}

// ---- 15: the alignment through the core ------------------------------------------------------

Status CalibrationSelfTest300::AlignmentThroughCore()
{
    bool needed = false;
    // The need is asked before and after the run. The result comes from the three calls' statuses;
    // the flag itself is not evaluated.
    KVX_SELFTEST_STEP(m_core.IsAlignmentNeeded(&needed));
    KVX_SELFTEST_STEP(m_core.RunAlignment());
    return m_core.IsAlignmentNeeded(&needed);
}

// ---- 18: the reference-level plan's settings over the level range ---------------------------

Status CalibrationSelfTest300::RefLevelPlanTable()
{
    std::string text;
    char line[200];
    for (const double cf : kPlanFreqs) {
        // Tuned before the level loop, so the settings listed under a heading belong to that
        // centre frequency.
        KVX_SELFTEST_STEP(Tune(cf));
        std::snprintf(line, sizeof line, "CF =  %le\n", cf);
        text += line;
        // Counting in whole numbers gives exact levels, with no rounding built up over the 71
        // steps.
        for (int level = kPlanLowestLevel; level <= kPlanHighestLevel; ++level) {
            const double rl = level;
            KVX_SELFTEST_STEP(m_core.SetReferenceLevel(rl));
            // Fetched again after each level is set, so the line shows the settings for this
            // level.
            const RefLevelSettings300& s = m_hw.GetCurrentRefLevelSettings300();
            // From 22 MHz up a line holds the level and five RF path settings; below that it holds
            // the level and the LF gain setting, so a reader of the file must go by the heading
            // above.
            if (cf >= kPlanRFPathFrom)
                std::snprintf(line, sizeof line, "%.0lf %d %d %d %.0lf %.0lf\n", rl, s.InputAttenEnable, s.PreampEnable,
                              s.MEAmpEnable, s.RFAttenSetting, s.IFVGASetting);
            else
                std::snprintf(line, sizeof line, "%.0lf %.0lf\n", rl, s.LFVGASetting);
            text += line;
        }
    }
    // Written once at the end: when a step fails, the test returns earlier and a table from a
    // previous run stays as it was.
    WriteEngineeringText("c:\\temp\\qm_refLevelHwSettings.txt", text);
    return noError;
}

}  // namespace KVX300_API
