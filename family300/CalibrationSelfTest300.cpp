#include "family300/CalibrationSelfTest300.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/data_manager_base.hpp"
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
    case 18:
        return RefLevelPlanTable();
    default:
        return noError;
    }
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
    auto wholeRecord = [&](const char* const (&texts)[4]) -> Status {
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
                std::snprintf(line, sizeof line, "%.0lf %d %d %d %.0lf %.0lf\n", rl, s.InputAttenEnable,
                              s.PreampEnable, s.MEAmpEnable, s.RFAttenSetting, s.IFVGASetting);
            else
                std::snprintf(line, sizeof line, "%.0lf %.0lf\n", rl, s.LFVGASetting);
            text += line;
        }
    }
    WriteEngineeringText("c:\\temp\\qm_refLevelHwSettings.txt", text);
    return noError;
}

}  // namespace KVX300_API
