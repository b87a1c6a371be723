#include "family300/CalibrationSelfTest300.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/data_manager_base.hpp"
#include "family300/CalibrationConstants300.hpp"
#include "family300/cCalibration300.hpp"
#include "family300/cHW300.hpp"
#include "platform/settings.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

std::atomic<std::int32_t> g_repetitions {CalibrationSelfTest300::kDefaultRepetitions};

constexpr int kTextCapacity = 256;
constexpr std::uint32_t kCalConfigBlocks = 20;

// Product-information strings of test 2: model, product serial, board serial, options.
constexpr const char* kProductInfoA[4] = {"Corvane KVX306 Test Module", "B12345678901234567890",
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "1234-5678-9012"};
constexpr const char* kProductInfoB[4] = {"12345 Corvane KVX306 Test Module", "67890 B12345678901234567890",
                                          "11223344 ABCDEFGHIJKLMNOPQRSTUVWXYZ", "55667788 1234-5678-9012"};

// Test 18: centre frequencies, reference levels, and the frequency from which the RF
// path's settings are listed.
constexpr double kPlanFreqs[] = {1e9, 2e9, 3e9, 6e9, 20e6};
constexpr int kPlanLowestLevel = -40;
constexpr int kPlanHighestLevel = 30;
constexpr double kPlanRFPathFrom = 22e6;

// Runs the steps in order; the first non-zero status ends the sequence.
#define KVX_SELFTEST_STEP(expr)                                                                                        \
    do {                                                                                                               \
        if (const Status st_ = (expr); st_ != noError)                                                                 \
            return st_;                                                                                                \
    } while (0)

// The controller's constant operations the tests use.
class ControllerOps {
public:
    ControllerOps(cCalibration300& cal, CalibrationConstants300& k) : cal_(cal), k_(k) {}
    Status ExportConstantsByType(std::int32_t type, const char* path)
    {
        CalibConstantBase* c = byType(type);
        return c == nullptr ? errorParameter : c->ExportToFile(kvx::platform::mapFixedPath(path).c_str());
    }
    Status StoreRefOscConstants() { return store(k_.RefOsc(), true); }
    Status StoreRFAttenConstants() { return store(k_.RFPathRFAtten(), true); }
    Status StoreIFVGAConstants() { return store(k_.RFPathIFVGA(), true); }
    Status StoreRFPathConstants() { return store(k_.RFPathGain(), true); }
    Status StoreIFChanRespConstants() { return store(k_.IFChanResp(), true); }
    Status StoreLFPathConstants() { return store(k_.LFPathGain(), true); }
    Status StoreRFPathGainNormConstants() { return store(k_.RFPathGainNorm(), false); }
    Status StoreIFResponseNormConstants() { return store(k_.IFChanRespNorm(), true); }
    Status LoadRefOscConstants() { return k_.RefOsc().LoadFromDevice(); }
    Status LoadRFAttenConstants() { return k_.RFPathRFAtten().LoadFromDevice(); }
    Status LoadIFVGAConstants() { return k_.RFPathIFVGA().LoadFromDevice(); }
    Status LoadRFPathConstants() { return k_.RFPathGain().LoadFromDevice(); }
    Status GetRefOscCalValue(std::int32_t* dac) { return k_.RefOsc().GetDACValue(dac); }
    Status SetRefOscCalValue(std::int32_t dac) { return k_.RefOsc().SetDACValue(dac); }
    Status GetRefOscCalTemperature(double* t) { return k_.RefOsc().GetCalTemperature(t); }
    Status GetIFVGAGains(std::int32_t* count, float** gains) { return k_.RFPathIFVGA().GetGains(count, gains); }
    Status CalibrateRefOscToExternal(std::int32_t* dac)
    {
        std::int32_t start = 0;
        k_.RefOsc().GetDACValue(&start);
        return cal_.TuneRefOscToExternal(start, dac);
    }

private:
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
            return nullptr;
        }
    }
    Status store(CalibConstantBase& c, bool debugFile)
    {
        if (debugFile)
            c.ExportDebugFile();
        return c.StoreToDevice();
    }
    cCalibration300& cal_;
    CalibrationConstants300& k_;
};

}  // namespace

bool WriteEngineeringText(const char* fixedPath, const std::string& text)
{
    const int fd = kvx::platform::openNoFollow(kvx::platform::mapFixedPath(fixedPath), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    return closed && done == text.size();
}

CalibrationSelfTest300::CalibrationSelfTest300(cCalibration300& calibration, DataManagerBase& core, cHW300& hw)
    : m_cal(calibration), m_core(core), m_hw(hw)
{}

void CalibrationSelfTest300::SetRepetitions(std::int32_t n) { g_repetitions.store(n < 1 ? 1 : n); }
std::int32_t CalibrationSelfTest300::Repetitions() { return g_repetitions.load(); }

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
    case 18:
        return RefLevelPlanTable();
    default:
        return noError;
    }
}

CalibrationConstants300& CalibrationSelfTest300::constants()
{
    return *static_cast<CalibrationConstants300*>(m_cal.GetCalibrationConstants());
}

Status CalibrationSelfTest300::Tune(double hz) { return m_core.SetCenterFreq(hz, false, -1.0); }

// ---- 1: erase every cal-config block ----------------------------------------------------

Status CalibrationSelfTest300::EraseCalConfigBlocks()
{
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
    auto wholeRecord = [&](const char* const(&texts)[4]) -> Status {
        KVX_SELFTEST_STEP(m_core.SetFlashProductInfoData(texts[0], texts[1], texts[2], texts[3]));
        std::memset(read, 0, sizeof read);
        KVX_SELFTEST_STEP(m_core.GetFlashProductInfoData(read[0], read[1], read[2], read[3], kTextCapacity));
        for (int i = 0; i < 4; ++i)
            if (std::strncmp(read[i], texts[i], kTextCapacity) != 0)
                return errorFailed;
        return noError;
    };
    KVX_SELFTEST_STEP(wholeRecord(kProductInfoA));
    KVX_SELFTEST_STEP(wholeRecord(kProductInfoB));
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
    ControllerOps ops(m_cal, constants());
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
        KVX_SELFTEST_STEP(ops.ExportConstantsByType(e.type, e.path));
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
    KVX_SELFTEST_STEP(ops.LoadRefOscConstants());
    std::int32_t dac = 0;
    KVX_SELFTEST_STEP(ops.GetRefOscCalValue(&dac));
    KVX_SELFTEST_STEP(ops.LoadRFAttenConstants());
    KVX_SELFTEST_STEP(ops.LoadIFVGAConstants());
    std::int32_t count = 0;
    float* gains = nullptr;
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
    const bool withTemperature = m_hw.IsBoardRevisionAbove6();
    std::int32_t dac = 0;
    KVX_SELFTEST_STEP(ops.CalibrateRefOscToExternal(&dac));
    KVX_SELFTEST_STEP(ops.SetRefOscCalValue(dac));
    double before = 0.0;
    if (withTemperature)
        KVX_SELFTEST_STEP(ops.GetRefOscCalTemperature(&before));
    KVX_SELFTEST_STEP(ops.StoreRefOscConstants());
    KVX_SELFTEST_STEP(ops.LoadRefOscConstants());
    KVX_SELFTEST_STEP(ops.GetRefOscCalValue(&dac));
    if (withTemperature) {
        double after = 0.0;
        KVX_SELFTEST_STEP(ops.GetRefOscCalTemperature(&after));
        if (!(after == before))
            return errorFailed;
    }
    return noError;
}

// ---- 18: the reference-level plan's settings over the level range ---------------------------

Status CalibrationSelfTest300::RefLevelPlanTable()
{
    std::string text;
    char line[200];
    for (const double cf : kPlanFreqs) {
        KVX_SELFTEST_STEP(Tune(cf));
        std::snprintf(line, sizeof line, "CF =  %le\n", cf);
        text += line;
        for (int level = kPlanLowestLevel; level <= kPlanHighestLevel; ++level) {
            const double rl = level;
            KVX_SELFTEST_STEP(m_core.SetReferenceLevel(rl));
            const RefLevelSettings300& s = m_hw.GetCurrentRefLevelSettings300();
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
