/*
 * Runs numbered checks of the calibration constants, the product information, the alignment and
 * the reference-level settings on the connected device. Run selects one test; those on constants
 * go through a ControllerOps made for that test, which forwards to the live constants and adds a
 * debug file to stores. Where a test stores and then loads, the values it reads afterwards have
 * been through the device. The step macro returns from the enclosing function on a non-zero
 * status, so arrays handed out by getters are freed before their status is tested. Tests overwrite
 * or erase stored data and do not put the earlier contents back.
 */
#include "family300/CalibrationSelfTest300.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/data_manager_base.hpp"
#include "family300/CalibrationConstants300.hpp"
#include "family300/cCalibration300.hpp"
#include "family300/cHW300.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"
#include "platform/settings.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

// Shared by all instances in the process and atomic, so it can be set from another thread. A
// series test copies it once at its start, which keeps its matrix height and its loop count equal
// even if the value changes meanwhile.
std::atomic<std::int32_t> g_repetitions {CalibrationSelfTest300::kDefaultRepetitions};

// Serves as the buffer size, the capacity passed to the core and the comparison limit, so the
// three have to change together.
constexpr int kTextCapacity = 256;
// Blocks 0 to 19 are erased by test 1.
constexpr std::uint32_t kCalConfigBlocks = 20;

// Product-information strings of test 2: model, product serial, board serial, options.
constexpr const char* kProductInfoA[4] = {"Corvane KVX306 Test Module", "B12345678901234567890",
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "1234-5678-9012"};
// Each text is the one from the first set with a prefix, so it is longer. When the shorter text is
// written back over it, a leftover tail or an ignored write shows up in the comparison.
constexpr const char* kProductInfoB[4] = {"12345 Corvane KVX306 Test Module", "67890 B12345678901234567890",
                                          "11223344 ABCDEFGHIJKLMNOPQRSTUVWXYZ", "55667788 1234-5678-9012"};

// Test 18: centre frequencies, reference levels, and the frequency from which the RF
// path's settings are listed.
constexpr double kPlanFreqs[] = {1e9, 2e9, 3e9, 6e9, 20e6};
// Both ends are included, so -40 to 30 gives 71 levels for each centre frequency.
constexpr int kPlanLowestLevel = -40;
constexpr int kPlanHighestLevel = 30;
// Of the frequencies above only 20 MHz lies below this limit and gets the short LF line.
constexpr double kPlanRFPathFrom = 22e6;

// Point counts of the measured and synthetic tables, the path-select modes and the
// record length of the RF path gain measurement.
constexpr std::int32_t kRFPaths = 4;
constexpr std::int32_t kIFVGAPoints = 32;
constexpr std::int32_t kRFAttenSettings = 9;
// Used for the table layout as well as for the number of VGA gains, which have to agree.
constexpr std::int32_t kLFPathPoints = 46;
constexpr std::int32_t kRFPathGainNormRows = 3;
constexpr std::int32_t kIFNormRows = 2;
constexpr std::int32_t kPathSelectLF = 1;
constexpr std::int32_t kPathSelectRF = 3;
constexpr std::int32_t kRFPathRecord = 6000;

// Runs the steps in order; the first non-zero status ends the sequence.
#define KVX_SELFTEST_STEP(expr)                                                                                        \
    do {                                                                                                               \
        if (const Status st_ = (expr); st_ != noError)                                                                 \
            return st_;                                                                                                \
    } while (0)

// The controller's constant operations the tests use.
class ControllerOps {
public:
    // Keeps references only, so an instance must not outlive the calibration object or its
    // constants. The tests create one as a local.
    ControllerOps(cCalibration300& cal, CalibrationConstants300& k) : cal_(cal), k_(k) {}
    Status ExportConstantsByType(std::int32_t type, const char* path)
    {
        CalibConstantBase* c = byType(type);
        // The mapped path is a temporary that lives to the end of this statement, long enough for
        // ExportToFile to use its c_str(). An unknown type is answered with errorParameter before
        // any file is touched.
        return c == nullptr ? errorParameter : c->ExportToFile(kvx::platform::mapFixedPath(path).c_str());
    }
    // The second argument of store asks for the debug file to be written before the device block.
    Status StoreRefOscConstants() { return store(k_.RefOsc(), true); }
    Status StoreRFAttenConstants() { return store(k_.RFPathRFAtten(), true); }
    Status StoreIFVGAConstants() { return store(k_.RFPathIFVGA(), true); }
    Status StoreRFPathConstants() { return store(k_.RFPathGain(), true); }
    Status StoreIFChanRespConstants() { return store(k_.IFChanResp(), true); }
    Status StoreLFPathConstants() { return store(k_.LFPathGain(), true); }
    // The only one of the eight stores that writes no debug file.
    Status StoreRFPathGainNormConstants() { return store(k_.RFPathGainNorm(), false); }
    Status StoreIFResponseNormConstants() { return store(k_.IFChanRespNorm(), true); }
    // The loads go straight to LoadFromDevice; unlike the stores they involve no file.
    Status LoadRefOscConstants() { return k_.RefOsc().LoadFromDevice(); }
    Status LoadRFAttenConstants() { return k_.RFPathRFAtten().LoadFromDevice(); }
    Status LoadIFVGAConstants() { return k_.RFPathIFVGA().LoadFromDevice(); }
    Status LoadRFPathConstants() { return k_.RFPathGain().LoadFromDevice(); }
    Status GetRefOscCalValue(std::int32_t* dac) { return k_.RefOsc().GetDACValue(dac); }
    Status SetRefOscCalValue(std::int32_t dac) { return k_.RefOsc().SetDACValue(dac); }
    Status GetRefOscCalTemperature(double* t) { return k_.RefOsc().GetCalTemperature(t); }
    // On return the caller owns the gains array and releases it with delete[]. The same holds for
    // the other getters here that hand out a pointer through a double pointer.
    Status GetIFVGAGains(std::int32_t* count, float** gains) { return k_.RFPathIFVGA().GetGains(count, gains); }
    // RF path gain.
    Status SetRFPathFrequencies(std::int32_t n, const double* f) { return k_.RFPathGain().SetFrequencies(n, f); }
    Status GetRFPathRefLevel(std::int32_t path, float* ref) { return k_.RFPathGain().GetRefLevel(path, ref); }
    Status SetupHwForRFPathPoint(std::int32_t) { return errorNotSupported; }
    Status RemoveIFAndAttenGain(float*) { return errorNotSupported; }
    Status SetRFPathGainTable(std::int32_t path, std::int32_t n, const float* g)
    {
        return k_.RFPathGain().SetGainTable(path, n, g);
    }
    // IF VGA.
    Status InvalidateIFVGA(std::int32_t n) { return k_.RFPathIFVGA().Invalidate(n); }
    Status SetupHwForIFVGAPoint(std::int32_t) { return errorNotSupported; }
    Status GetIFVGARefLevel(std::int32_t i, float* ref) { return k_.RFPathIFVGA().GetRefLevel(i, ref); }
    Status SetIFVGAGains(std::int32_t n, const float* g) { return k_.RFPathIFVGA().SetGains(n, g); }
    // RF attenuator.
    Status SetRFAttenFrequencies(std::int32_t n, const double* f) { return k_.RFPathRFAtten().SetFrequencies(n, f); }
    Status GetRFAttenRefLevel(std::int32_t i, float* ref) { return k_.RFPathRFAtten().GetRefLevel(i, ref); }
    Status SetupHwForRFAttenPoint(std::int32_t) { return errorNotSupported; }
    Status SetRFAttenRow(std::int32_t s, std::int32_t n, const float* g) { return k_.RFPathRFAtten().SetRow(s, n, g); }
    // Hands out two arrays, gains and frequencies, and the caller has to delete[] both.
    Status GetRFAttenRow(std::int32_t s, std::int32_t* n, float** g, double** f)
    {
        return k_.RFPathRFAtten().GetRow(s, n, g, f);
    }
    // IF channel response.
    Status SetIFChanRespTableSize(std::int32_t r, std::int32_t c) { return k_.IFChanResp().SetTableSize(r, c); }
    Status SetIFChanRespRow(std::int32_t r, double centre, double first, double step, std::int32_t n, const float* v)
    {
        return k_.IFChanResp().SetRow(r, centre, first, step, n, v);
    }
    // Only the values come back as an array to delete[]; the frequencies are described by first
    // and step, and the rest are plain outputs.
    Status GetIFChanRespRow(std::int32_t r, double* centre, double* first, double* step, std::int32_t* n, float** v,
                            double* offset, bool* highSide)
    {
        return k_.IFChanResp().GetRow(r, centre, first, step, n, v, offset, highSide);
    }
    Status LoadIFChanRespConstants() { return k_.IFChanResp().LoadFromDevice(); }
    // LF path.
    Status SetLFPathTableLayout(std::int32_t steps, std::int32_t rows, const std::int32_t* keys, std::int32_t n,
                                const double* f)
    {
        return k_.LFPathGain().SetTableLayout(steps, rows, keys, n, f);
    }
    Status SetupHwForLFPathPoint(std::int32_t) { return errorNotSupported; }
    Status GetLFPathRefLevel(std::int32_t i, float* ref) { return k_.LFPathGain().GetRefLevel(i, ref); }
    Status SetLFPathVGAGains(std::int32_t n, const float* g) { return k_.LFPathGain().SetVGAGains(n, g); }
    // Takes a row's key and not its position. With the keys {2, 35} used in test 10, the second
    // row is addressed as 35.
    Status SetLFPathGainRow(std::int32_t key, std::int32_t n, const float* g)
    {
        return k_.LFPathGain().SetGainRow(key, n, g);
    }
    Status GetLFPathVGAGains(std::int32_t* n, float** g) { return k_.LFPathGain().GetVGAGains(n, g); }
    Status GetLFPathRowKeys(std::int32_t* n, std::int32_t** keys) { return k_.LFPathGain().GetRowKeys(n, keys); }
    Status GetLFPathGainRowByKey(std::int32_t key, std::int32_t* n, float** g, double** f)
    {
        return k_.LFPathGain().GetGainRowByKey(key, n, g, f);
    }
    Status LoadLFPathConstants() { return k_.LFPathGain().LoadFromDevice(); }
    // Normalisations.
    Status CalibrateRFPathGainNorm() { return errorNotSupported; }
    Status CalibrateRFPathGainDrift() { return errorNotSupported; }
    Status GetRFPathGainNormRow(std::int32_t r, std::int32_t* n, double** f, float** v)
    {
        return k_.RFPathGainNorm().GetNormRow(r, n, f, v);
    }
    Status LoadRFPathGainNormConstants() { return k_.RFPathGainNorm().LoadFromDevice(); }
    Status CalibrateIFResponseNorm() { return errorNotSupported; }
    Status GetIFResponseNormRow(std::int32_t r, std::int32_t* n, double** f, float** v)
    {
        return k_.IFChanRespNorm().GetRow(r, n, f, v);
    }
    Status LoadIFResponseNormConstants() { return k_.IFChanRespNorm().LoadFromDevice(); }

    Status CalibrateRefOscToExternal(std::int32_t* dac)
    {
        // Stays 0 if the getter fails without writing, so the tuning then begins at 0 rather than
        // at an undefined value.
        std::int32_t start = 0;
        k_.RefOsc().GetDACValue(&start);
        // The search starts from the DAC value the constants hold now. The value found goes to the
        // caller, and RefOscToExternal passes it to SetRefOscCalValue before storing.
        return cal_.TuneRefOscToExternal(start, dac);
    }

private:
    // These numbers are the ones used in the export table of test 3, for example 4 for the RF
    // attenuator. A changed number here has to be changed there too, or a constant ends up in
    // another one's file.
    CalibConstantBase* byType(std::int32_t type)
    {
        switch (type) {
        case 1:
            return &k_.RefOsc();
        case 2:
            return &k_.LFPathGain();
        case 3:
            return &k_.RFPathIFVGA();
        case 4:
            return &k_.RFPathRFAtten();
        case 5:
            return &k_.RFPathGain();
        case 6:
            return &k_.IFChanResp();
        case 7:
            return &k_.RFPathGainNorm();
        case 8:
            return &k_.IFChanRespNorm();
        default:
            // Turned into errorParameter by ExportConstantsByType.
            return nullptr;
        }
    }
    Status store(CalibConstantBase& c, bool debugFile)
    {
        // The outcome of the debug export is not passed on: a file that cannot be written neither
        // prevents the device write nor alters the returned status.
        if (debugFile)
            c.ExportDebugFile();
        return c.StoreToDevice();
    }
    cCalibration300& cal_;
    CalibrationConstants300& k_;
};

}  // namespace

bool DumpToEngineeringFile(const Numa::MatReal32& m, const char* fixedPath)
{
    // The whole matrix is formatted in memory first, so the file is opened only when the text is
    // complete.
    std::ostringstream text;
    m.Dump(text);
    return WriteEngineeringText(fixedPath, text.str());
}

bool WriteEngineeringText(const char* fixedPath, const std::string& text)
{
    // O_TRUNC discards the previous content, so a shorter text leaves no old tail. An empty text
    // skips the loop and produces an empty file, which counts as success.
    const int fd = kvx::platform::openNoFollow(kvx::platform::mapFixedPath(fixedPath), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may accept only part of the data. With 1000 bytes of which 600 are taken, the
        // next pass starts at offset 600 and asks for the remaining 400.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // Closed in a statement of its own so that it also happens after a short write; folded in
    // behind the length test, it would be skipped then. A failing close makes the result false
    // even if every byte was accepted.
    const bool closed = ::close(fd) == 0;
    return closed && done == text.size();
}

// The three objects are held by reference and have to outlive this one.
CalibrationSelfTest300::CalibrationSelfTest300(cCalibration300& calibration, DataManagerBase& core, cHW300& hw)
    : m_cal(calibration), m_core(core), m_hw(hw)
{}

// Values below 1 become 1, so 0 and -5 both mean a single repetition. The series tests cast the
// count to an unsigned matrix height, where a negative number would turn into a huge one.
void CalibrationSelfTest300::SetRepetitions(std::int32_t n) { g_repetitions.store(n < 1 ? 1 : n); }
std::int32_t CalibrationSelfTest300::Repetitions() { return g_repetitions.load(); }

// The numbers match those in the section headings below. Each test is independent in the code, but
// they share the live constants and the device, so what one leaves behind is what the next one
// finds.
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
    // A number without a test, such as 0 or 19, does nothing and still reports noError, so that
    // status alone does not prove that a test ran.
    default:
        return noError;
    }
}

CalibrationConstants300& CalibrationSelfTest300::constants()
{
    // The cast is unchecked and the pointer is dereferenced at once. The calibration object must
    // therefore already hold constants, and they must be of the 300 type.
    return *static_cast<CalibrationConstants300*>(m_cal.GetCalibrationConstants());
}

Status CalibrationSelfTest300::Tune(double hz) { return m_core.SetCenterFreq(hz, false, -1.0); }

// ---- 1: erase every cal-config block ----------------------------------------------------

Status CalibrationSelfTest300::EraseCalConfigBlocks()
{
    // The step macro is not used here because the loop has to reach every block. If blocks 3 and 7
    // fail, blocks 4 to 19 are still tried and the status of block 3 is returned.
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
    // Shared by both calls of the lambda below, which captures it by reference.
    char read[4][kTextCapacity];
    // The step macro returns from the lambda, not from the test, so each call is wrapped in a step
    // of its own to pass the status on.
    auto wholeRecord = [&](const char* const(&texts)[4]) -> Status {
        KVX_SELFTEST_STEP(m_core.SetFlashProductInfoData(texts[0], texts[1], texts[2], texts[3]));
        // Clears what the previous call read; otherwise a read that delivers nothing could pass on
        // old text.
        std::memset(read, 0, sizeof read);
        KVX_SELFTEST_STEP(m_core.GetFlashProductInfoData(read[0], read[1], read[2], read[3], kTextCapacity));
        // The comparison ends at the terminator, so an extra tail in the text read back counts as
        // a difference.
        for (int i = 0; i < 4; ++i)
            if (std::strncmp(read[i], texts[i], kTextCapacity) != 0)
                return errorFailed;
        return noError;
    };
    // The order matters: the second set replaces the first, and the single items below then
    // replace the second. Every write thus changes the content, and one without effect is noticed.
    KVX_SELFTEST_STEP(wholeRecord(kProductInfoA));
    KVX_SELFTEST_STEP(wholeRecord(kProductInfoB));
    for (std::uint32_t i = 0; i < 4; ++i)
        KVX_SELFTEST_STEP(m_core.SetFlashProductInfoItem(i, kProductInfoA[i]));
    // Reading starts only after all four items are written, so an item write that damages a
    // neighbour is caught too. Reading each item right after its own write would miss damage done
    // by a later one.
    for (std::uint32_t i = 0; i < 4; ++i) {
        // Fresh and zeroed for each item, so no text carries over from the one before.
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
    ControllerOps ops(m_cal, constants());
    // Listed in the order of the stores below, which differs from the order of the type numbers.
    const struct {
        std::int32_t type;
        const char* path;
    } exports[] = {
        {1, "c:\\temp\\qm_refOscCC.bin"},       {4, "c:\\temp\\qm_rfspRFAttenCC.bin"},
        {3, "c:\\temp\\qm_rfspIFVGACC.bin"},    {5, "c:\\temp\\qm_rfspGainCC.bin"},
        {6, "c:\\temp\\qm_ifChanRespCC.bin"},   {2, "c:\\temp\\qm_lfspGainCC.bin"},
        {7, "c:\\temp\\qm_rfspGainNormCC.bin"}, {8, "c:\\temp\\qm_ifChanRespNormCC.bin"},
    };
    // All eight exports come before the first store, so a failing export ends the test with the
    // device still unwritten.
    for (const auto& e : exports)
        KVX_SELFTEST_STEP(ops.ExportConstantsByType(e.type, e.path));
    // From here on each step replaces a device block. A failure leaves the blocks already stored
    // with their new contents and the later ones untouched.
    KVX_SELFTEST_STEP(ops.StoreRefOscConstants());
    KVX_SELFTEST_STEP(ops.StoreRFAttenConstants());
    KVX_SELFTEST_STEP(ops.StoreIFVGAConstants());
    KVX_SELFTEST_STEP(ops.StoreRFPathConstants());
    KVX_SELFTEST_STEP(ops.StoreIFChanRespConstants());
    KVX_SELFTEST_STEP(ops.StoreLFPathConstants());
    KVX_SELFTEST_STEP(ops.StoreRFPathGainNormConstants());
    KVX_SELFTEST_STEP(ops.StoreIFResponseNormConstants());
    return noError;
}

Status CalibrationSelfTest300::ReloadStored()
{
    ControllerOps ops(m_cal, constants());
    // Has to come before the DAC value is read, which is then the one loaded from the device.
    KVX_SELFTEST_STEP(ops.LoadRefOscConstants());
    std::int32_t dac = 0;
    KVX_SELFTEST_STEP(ops.GetRefOscCalValue(&dac));
    KVX_SELFTEST_STEP(ops.LoadRFAttenConstants());
    KVX_SELFTEST_STEP(ops.LoadIFVGAConstants());
    std::int32_t count = 0;
    float* gains = nullptr;
    // The status is kept in a variable instead of being wrapped in a step, since the macro would
    // return before the delete[] below. gains starts as null, which delete[] accepts, so a failed
    // getter needs no special case.
    const Status st = ops.GetIFVGAGains(&count, &gains);
    delete[] gains;
    KVX_SELFTEST_STEP(st);
    KVX_SELFTEST_STEP(ops.LoadRFPathConstants());
    return noError;
}

// ---- 5: the reference oscillator tuned to the external reference, stored and reloaded ---------

Status CalibrationSelfTest300::RefOscToExternal()
{
    ControllerOps ops(m_cal, constants());
    // Decides whether the calibration temperature takes part in the comparison; on boards up to
    // revision 6 the test does not ask for it.
    const bool withTemperature = m_hw.IsBoardRevisionAbove6();
    std::int32_t dac = 0;
    KVX_SELFTEST_STEP(ops.CalibrateRefOscToExternal(&dac));
    // The tuned value has to be in the constant before the store, which writes what the constant
    // holds.
    KVX_SELFTEST_STEP(ops.SetRefOscCalValue(dac));
    // Read after the new DAC value is set and before the store, so it is the temperature that goes
    // with the data about to be written.
    double before = 0.0;
    if (withTemperature)
        KVX_SELFTEST_STEP(ops.GetRefOscCalTemperature(&before));
    KVX_SELFTEST_STEP(ops.StoreRefOscConstants());
    // Brings the device's copy back into the constant, so the getters below no longer answer from
    // the values set above.
    KVX_SELFTEST_STEP(ops.LoadRefOscConstants());
    KVX_SELFTEST_STEP(ops.GetRefOscCalValue(&dac));
    if (withTemperature) {
        double after = 0.0;
        KVX_SELFTEST_STEP(ops.GetRefOscCalTemperature(&after));
        // An exact match is required, as the stored temperature should come back unchanged rather
        // than be measured again. Written as a negated equality, the test also fails when either
        // value is NaN.
        if (!(after == before))
            return errorFailed;
    }
    return noError;
}

// ---- 6 and 7: RF path gain and IF VGA gains measured ------------------------------------------

Status CalibrationSelfTest300::RFPathGainMeasured()
{
    ControllerOps ops(m_cal, constants());
    constexpr std::int32_t kFreqs = 100;
    std::vector<double> freqs(kFreqs);
    // Gives 100 points spaced 100 kHz apart around 100 MHz: i = 0 is 95 MHz, i = 50 is 100 MHz and
    // i = 99 is 104.9 MHz.
    for (std::int32_t i = 0; i < kFreqs; ++i)
        freqs[static_cast<std::size_t>(i)] = 1e8 + (i - 50) * 1e5;
    KVX_SELFTEST_STEP(ops.SetRFPathFrequencies(kFreqs, freqs.data()));
    std::vector<float> gains(kFreqs);
    for (std::int32_t path = 0; path < kRFPaths; ++path) {
        KVX_SELFTEST_STEP(m_cal.SetCalPathSelect(kPathSelectRF));
        float ref = 0.0f;
        KVX_SELFTEST_STEP(ops.GetRFPathRefLevel(path, &ref));
        KVX_SELFTEST_STEP(ops.SetupHwForRFPathPoint(path));
        KVX_SELFTEST_STEP(m_cal.SetCalRecordLength(kRFPathRecord));
        for (std::int32_t i = 0; i < kFreqs; ++i) {
            KVX_SELFTEST_STEP(Tune(freqs[static_cast<std::size_t>(i)]));
            float p = 0.0f;
            KVX_SELFTEST_STEP(m_cal.MeasureADCPower(&p));
            KVX_SELFTEST_STEP(ops.RemoveIFAndAttenGain(&p));
            gains[static_cast<std::size_t>(i)] = p - ref;
        }
        KVX_SELFTEST_STEP(ops.SetRFPathGainTable(path, kFreqs, gains.data()));
    }
    ops.StoreRFPathConstants();
    ops.LoadRFPathConstants();
    return noError;
}

Status CalibrationSelfTest300::IFVGAMeasured()
{
    ControllerOps ops(m_cal, constants());
    KVX_SELFTEST_STEP(ops.InvalidateIFVGA(kIFVGAPoints));
    KVX_SELFTEST_STEP(m_cal.SetCalPathSelect(kPathSelectRF));
    KVX_SELFTEST_STEP(Tune(1e9));
    std::vector<float> gains(kIFVGAPoints);
    for (std::int32_t i = 0; i < kIFVGAPoints; ++i) {
        KVX_SELFTEST_STEP(ops.SetupHwForIFVGAPoint(i));
        float ref = 0.0f, p = 0.0f;
        KVX_SELFTEST_STEP(ops.GetIFVGARefLevel(i, &ref));
        KVX_SELFTEST_STEP(m_cal.MeasureADCPower(&p));
        gains[static_cast<std::size_t>(i)] = p - ref;
    }
    KVX_SELFTEST_STEP(ops.SetIFVGAGains(kIFVGAPoints, gains.data()));
    KVX_SELFTEST_STEP(ops.StoreIFVGAConstants());
    KVX_SELFTEST_STEP(ops.LoadIFVGAConstants());
    std::int32_t count = 0;
    float* read = nullptr;
    const Status st = ops.GetIFVGAGains(&count, &read);
    delete[] read;
    return st;
}

// ---- 8 and 9: RF attenuator rows and IF response rows, synthetic --------------------------------

Status CalibrationSelfTest300::RFAttenSynthetic()
{
    ControllerOps ops(m_cal, constants());
    constexpr std::int32_t kPoints = 10;
    constexpr double kOffsets[kRFAttenSettings] = {10, 8, 4, 0, -4, -8, -12, -16, -21};
    constexpr double kSlopes[kRFAttenSettings] = {0, 0, 0, 0.01, 0, 0, 0.01, 0, 0};
    double freqs[kPoints];
    // Ten frequencies 600 MHz apart, from 100 MHz at j = 0 to 5.5 GHz at j = 9.
    for (int j = 0; j < kPoints; ++j)
        freqs[j] = 1e8 + 6e8 * j;
    KVX_SELFTEST_STEP(ops.SetRFAttenFrequencies(kPoints, freqs));
    for (std::int32_t s = 0; s < kRFAttenSettings; ++s) {
        float row[kPoints];
        // The value depends on the setting and, for settings 3 and 6, on the point as well.
        // Setting 3 rises from 0 to 0.09 over the ten points, while setting 0 is 10 throughout.
        for (int j = 0; j < kPoints; ++j)
            row[j] = static_cast<float>(kOffsets[s] + kSlopes[s] * j);
        float ref = 0.0f;
        KVX_SELFTEST_STEP(ops.GetRFAttenRefLevel(s, &ref));
        KVX_SELFTEST_STEP(ops.SetupHwForRFAttenPoint(s));
        Tune(1e8);
        float p = 0.0f;
        std::int32_t largest = 0, smallest = 0;
        KVX_SELFTEST_STEP(m_cal.MeasureADCPowerAndRange(&p, &largest, &smallest));
        KVX_SELFTEST_STEP(ops.SetRFAttenRow(s, kPoints, row));
        std::int32_t count = 0;
        float* gains = nullptr;
        double* readFreqs = nullptr;
        const Status st = ops.GetRFAttenRow(s, &count, &gains, &readFreqs);
        bool same = st == noError && count == kPoints && gains != nullptr && readFreqs != nullptr;
        for (int j = 0; same && j < kPoints; ++j)
            same = readFreqs[j] == freqs[j] && gains[j] == row[j];
        delete[] gains;
        delete[] readFreqs;
        KVX_SELFTEST_STEP(st);
        if (!same)
            return errorFailed;
    }
    KVX_SELFTEST_STEP(ops.StoreRFAttenConstants());
    KVX_SELFTEST_STEP(ops.LoadRFAttenConstants());
    return noError;
}

Status CalibrationSelfTest300::IFChanRespSynthetic()
{
    ControllerOps ops(m_cal, constants());
    constexpr std::int32_t kRows = 2, kPoints = 10;
    constexpr double kCentres[kRows] = {1.8e9, 4.2e9};
    // Each row starts 25 MHz below its centre. With ten steps of 100 kHz the first row covers
    // 1.775 GHz to 1.7759 GHz, so the centre itself is not among the points.
    constexpr double kFirsts[kRows] = {1.775e9, 4.175e9};
    constexpr double kStep = 1e5;
    float values[kRows][kPoints];
    // The rows have opposite signs and different slopes, so swapped rows cannot pass: row 0 runs
    // from 10 to 10.09 and row 1 from -10 to -9.991.
    for (int i = 0; i < kPoints; ++i) {
        values[0][i] = static_cast<float>(10 + 0.01 * i);
        values[1][i] = static_cast<float>(-10 + 0.001 * i);
    }
    // The size is set before any row, and with the same point count that SetIFChanRespRow receives
    // below.
    KVX_SELFTEST_STEP(ops.SetIFChanRespTableSize(kRows, kPoints));
    for (std::int32_t r = 0; r < kRows; ++r) {
        Tune(kCentres[r]);
        KVX_SELFTEST_STEP(ops.SetIFChanRespRow(r, kCentres[r], kFirsts[r], kStep, kPoints, values[r]));
    }
    // Storing and loading between writing and reading sends the rows through the payload and the
    // device, so the comparison covers the encoding as well as the setters.
    KVX_SELFTEST_STEP(ops.StoreIFChanRespConstants());
    KVX_SELFTEST_STEP(ops.LoadIFChanRespConstants());
    for (std::int32_t r = 0; r < kRows; ++r) {
        double centre = 0.0, first = 0.0, step = 0.0, offset = 0.0;
        std::int32_t count = 0;
        float* read = nullptr;
        bool highSide = false;
        // The offset and the side flag have to be supplied for the call but are not compared, as
        // the test sets neither of them.
        const Status st = ops.GetIFChanRespRow(r, &centre, &first, &step, &count, &read, &offset, &highSide);
        // Exact equality is intended: the same doubles and floats went in, so a payload that
        // rounds them fails the test. The count and pointer checks have to come before the loop
        // that indexes the array.
        bool same = st == noError && centre == kCentres[r] && first == kFirsts[r] && step == kStep &&
            count == kPoints && read != nullptr;
        // Testing same first keeps the loop from touching a null or shorter array, and it stops at
        // the first difference.
        for (int i = 0; same && i < kPoints; ++i)
            same = read[i] == values[r][i];
        // Freed ahead of both exits below, the step and the mismatch return.
        delete[] read;
        // A failed getter returns its own status; errorFailed is kept for a row that was read but
        // differs.
        KVX_SELFTEST_STEP(st);
        if (!same)
            return errorFailed;
    }
    return noError;
}

// ---- 10: LF path VGA gains measured, gain rows synthetic --------------------------------------

Status CalibrationSelfTest300::LFPathMixed()
{
    ControllerOps ops(m_cal, constants());
    constexpr std::int32_t kRows = 2, kPoints = 10;
    // Neither consecutive nor starting at 0, so a key cannot be mistaken for a row position.
    const std::int32_t keys[kRows] = {2, 35};
    double freqs[kPoints];
    // Runs from 0 to 36 MHz in steps of 4 MHz.
    for (int k = 0; k < kPoints; ++k)
        freqs[k] = 4e6 * k;
    // The layout fixes the row keys and the frequency axis, so the arrays passed later have to use
    // the same kPoints and keys.
    KVX_SELFTEST_STEP(ops.SetLFPathTableLayout(kLFPathPoints, kRows, keys, kPoints, freqs));
    KVX_SELFTEST_STEP(m_cal.SetCalPathSelect(kPathSelectLF));
    KVX_SELFTEST_STEP(Tune(20e6));
    std::vector<float> gains(kLFPathPoints);
    for (std::int32_t j = 0; j < kLFPathPoints; ++j) {
        KVX_SELFTEST_STEP(ops.SetupHwForLFPathPoint(j));
        float ref = 0.0f, p = 0.0f;
        KVX_SELFTEST_STEP(ops.GetLFPathRefLevel(j, &ref));
        KVX_SELFTEST_STEP(m_cal.MeasureADCPower(&p));
        gains[static_cast<std::size_t>(j)] = p - ref;
    }
    KVX_SELFTEST_STEP(ops.SetLFPathVGAGains(kLFPathPoints, gains.data()));
    for (std::int32_t r = 0; r < kRows; ++r) {
        float values[kPoints];
        for (int k = 0; k < kPoints; ++k)
            values[k] = static_cast<float>(k / 10.0 * 0.1 * (r + 1));
        KVX_SELFTEST_STEP(ops.SetLFPathGainRow(keys[r], kPoints, values));
    }
    KVX_SELFTEST_STEP(ops.StoreLFPathConstants());
    KVX_SELFTEST_STEP(ops.LoadLFPathConstants());
    std::int32_t count = 0;
    float* vga = nullptr;
    Status st = ops.GetLFPathVGAGains(&count, &vga);
    delete[] vga;
    KVX_SELFTEST_STEP(st);
    std::int32_t* readKeys = nullptr;
    st = ops.GetLFPathRowKeys(&count, &readKeys);
    delete[] readKeys;
    KVX_SELFTEST_STEP(st);
    float* row = nullptr;
    double* rowFreqs = nullptr;
    st = ops.GetLFPathGainRowByKey(keys[0], &count, &row, &rowFreqs);
    delete[] row;
    delete[] rowFreqs;
    return st;
}

// ---- 11, 12 and 16: RF path gain normalisation -----------------------------------------------

Status CalibrationSelfTest300::RFPathGainNormCycle()
{
    ControllerOps ops(m_cal, constants());
    KVX_SELFTEST_STEP(ops.CalibrateRFPathGainNorm());
    for (std::int32_t row = 0; row < kRFPathGainNormRows; ++row) {
        std::int32_t count = 0;
        double* freqs = nullptr;
        float* values = nullptr;
        const Status st = ops.GetRFPathGainNormRow(row, &count, &freqs, &values);
        delete[] freqs;
        delete[] values;
        KVX_SELFTEST_STEP(st);
    }
    KVX_SELFTEST_STEP(ops.StoreRFPathGainNormConstants());
    KVX_SELFTEST_STEP(ops.LoadRFPathGainNormConstants());
    return ops.CalibrateRFPathGainDrift();
}

Status CalibrationSelfTest300::RFPathGainNormSeries()
{
    ControllerOps ops(m_cal, constants());
    // Zeroed first, so if GetCalibInfo leaves it unfilled, the width is 0 and no table value is
    // copied.
    RFPathGainNormCalibInfo info {};
    constants().RFPathGainNorm().GetCalibInfo(&info);
    const std::int32_t reps = Repetitions();
    // One series row holds the three table rows end to end. With 100 midpoints it is 300 wide.
    const auto width = static_cast<std::size_t>(kRFPathGainNormRows) * static_cast<std::size_t>(info.midpointCount);
    Numa::MatReal32 series(static_cast<std::size_t>(reps), width);
    Status st = noError;
    for (std::int32_t i = 0; i < reps; ++i) {
        // Overwritten on each pass: the loop does not stop at a failure, and the status returned
        // is that of the last repetition.
        st = ops.CalibrateRFPathGainNorm();
        Numa::VecReal64 freqs;
        Numa::MatReal32 table;
        constants().RFPathGainNorm().GetNormTable(&freqs, &table);
        // Runs on across the table rows instead of restarting at each one. With 100 columns per
        // row, row 1, column 5 is written to column 105.
        std::size_t col = 0;
        for (std::size_t r = 0; r < table.GetRows(); ++r)
            for (std::size_t c = 0; c < table.GetCols() && col < width; ++c)
                series(static_cast<std::size_t>(i), col++) = table(r, c);
    }
    char name[128];
    // Record length and averages are part of the name, so runs with different settings go to
    // different files, while a repeat with the same settings replaces its file.
    std::snprintf(name, sizeof name, "c:\\temp\\qm_rfspGainNormSamples%dAvg%d.txt", info.recordLength, info.averages);
    DumpToEngineeringFile(series, name);
    return st;
}

Status CalibrationSelfTest300::RFPathGainNormStored()
{
    ControllerOps ops(m_cal, constants());
    // A calibration that reports an error ends the test here, so the normalisation stored on the
    // device is not replaced.
    KVX_SELFTEST_STEP(ops.CalibrateRFPathGainNorm());
    return ops.StoreRFPathGainNormConstants();
}

// ---- 13, 14 and 17: IF response normalisation -------------------------------------------------

Status CalibrationSelfTest300::IFResponseNormCycle()
{
    ControllerOps ops(m_cal, constants());
    KVX_SELFTEST_STEP(ops.CalibrateIFResponseNorm());
    std::vector<float> rows[kIFNormRows];
    for (std::int32_t r = 0; r < kIFNormRows; ++r) {
        std::int32_t count = 0;
        double* freqs = nullptr;
        float* values = nullptr;
        const Status st = ops.GetIFResponseNormRow(r, &count, &freqs, &values);
        if (st == noError && values != nullptr && count > 0)
            rows[r].assign(values, values + count);
        delete[] freqs;
        delete[] values;
        KVX_SELFTEST_STEP(st);
    }
    KVX_SELFTEST_STEP(ops.StoreIFResponseNormConstants());
    KVX_SELFTEST_STEP(ops.LoadIFResponseNormConstants());
    const std::size_t n = std::max(rows[0].size(), rows[1].size());
    Numa::MatReal32 both(kIFNormRows, n);
    for (std::size_t r = 0; r < kIFNormRows; ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c)
            both(r, c) = rows[r][c];
    DumpToEngineeringFile(both, "c:\\temp\\qm_ifcrCalib.txt");
    return m_cal.AlignIFResponse();
}

Status CalibrationSelfTest300::IFResponseNormSeries()
{
    ControllerOps ops(m_cal, constants());
    IFChanRespNormCalibInfo info {};
    constants().IFChanRespNorm().GetCalibInfo(&info);
    // The info record's values after the sample rate: block length, transform length,
    // first and last kept bin, point count, block count.
    const std::int32_t n = info.values[3] - info.values[2] + 1;
    const std::int32_t reps = Repetitions();
    // One matrix per response row, with one line per repetition. A last bin below the first would
    // make n zero or negative; it is taken as 0 so that the cast to an unsigned width cannot wrap.
    Numa::MatReal32 series[kIFNormRows] = {
        Numa::MatReal32(static_cast<std::size_t>(reps), static_cast<std::size_t>(n > 0 ? n : 0)),
        Numa::MatReal32(static_cast<std::size_t>(reps), static_cast<std::size_t>(n > 0 ? n : 0))};
    Status st = noError;
    for (std::int32_t i = 0; i < reps; ++i) {
        // As in the gain series, a failure does not end the loop and the last repetition decides
        // the status.
        st = ops.CalibrateIFResponseNorm();
        for (std::int32_t r = 0; r < kIFNormRows; ++r) {
            std::int32_t count = 0;
            double* freqs = nullptr;
            float* values = nullptr;
            // The copy is bounded by the count returned and by the matrix width, so neither array
            // is overrun. If the getter fails, this line of the matrix keeps its constructed
            // values.
            if (ops.GetIFResponseNormRow(r, &count, &freqs, &values) == noError && values != nullptr)
                for (std::int32_t c = 0; c < count && c < n; ++c)
                    series[r](static_cast<std::size_t>(i), static_cast<std::size_t>(c)) = values[c];
            // Inside the loop, because the getter hands out new arrays on every call; the pointers
            // are declared per pass and would otherwise be lost.
            delete[] freqs;
            delete[] values;
        }
    }
    char name[128];
    // Row 0 goes to the 1.8 GHz file and row 1 to the 4.2 GHz file, the same order as the centres
    // in test 9. The block count in the name keeps runs with different averaging apart.
    std::snprintf(name, sizeof name, "c:\\temp\\qm_ifcr1_8GHz_Avg%d.txt", info.values[5]);
    DumpToEngineeringFile(series[0], name);
    std::snprintf(name, sizeof name, "c:\\temp\\qm_ifcr4_2GHz_Avg%d.txt", info.values[5]);
    DumpToEngineeringFile(series[1], name);
    return st;
}

Status CalibrationSelfTest300::IFResponseNormStored()
{
    ControllerOps ops(m_cal, constants());
    // As in test 16, a failed calibration returns before the store and the device keeps its block.
    KVX_SELFTEST_STEP(ops.CalibrateIFResponseNorm());
    return ops.StoreIFResponseNormConstants();
}

// ---- 15: the alignment through the core ------------------------------------------------------

Status CalibrationSelfTest300::AlignmentThroughCore()
{
    // Receives the answer of both queries but is not judged. The test passes if the two queries
    // and the alignment run report no error, whatever the flag says.
    bool needed = false;
    KVX_SELFTEST_STEP(m_core.IsAlignmentNeeded(&needed));
    KVX_SELFTEST_STEP(m_core.RunAlignment());
    return m_core.IsAlignmentNeeded(&needed);
}

// ---- 18: the reference-level plan's settings over the level range ---------------------------

Status CalibrationSelfTest300::RefLevelPlanTable()
{
    // Collects the whole table and is written once at the end, so a step that fails midway leaves
    // an earlier file as it was.
    std::string text;
    char line[200];
    for (const double cf : kPlanFreqs) {
        // Each frequency is set before its levels, because the settings listed depend on both.
        KVX_SELFTEST_STEP(Tune(cf));
        std::snprintf(line, sizeof line, "CF =  %le\n", cf);
        text += line;
        // Adds 71 lines below each CF heading, so the five frequencies make 360 lines in all.
        for (int level = kPlanLowestLevel; level <= kPlanHighestLevel; ++level) {
            const double rl = level;
            KVX_SELFTEST_STEP(m_core.SetReferenceLevel(rl));
            // Fetched again after every SetReferenceLevel, so the line shows the settings that
            // belong to this level.
            const RefLevelSettings300& s = m_hw.GetCurrentRefLevelSettings300();
            // The two branches print different columns: level and five RF path settings, or level
            // and the LF VGA setting alone. A reader of the file has to tell them apart by the CF
            // heading; only the last block, 20 MHz, has the short form.
            if (cf >= kPlanRFPathFrom)
                std::snprintf(line, sizeof line, "%.0lf %d %d %d %.0lf %.0lf\n", rl, s.InputAttenEnable, s.PreampEnable,
                              s.MEAmpEnable, s.RFAttenSetting, s.IFVGASetting);
            else
                std::snprintf(line, sizeof line, "%.0lf %.0lf\n", rl, s.LFVGASetting);
            text += line;
        }
    }
    WriteEngineeringText("c:\\temp\\qm_refLevelHwSettings.txt", text);
    return noError;
}

}  // namespace KVX300_API
