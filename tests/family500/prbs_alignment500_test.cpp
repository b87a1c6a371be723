// The PRBS and HDR PRBS normalisations and the alignment run against the recording
// fakes: the comb analysis of an m-sequence through a known filter, the plans' line grids,
// the HDR comparison with a reference, the overrange back-off and levels, the steps that
// hand nothing over after a failure, and the run's failure table and restores.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "common/cUSBControlBase.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/PRBSNormCalibConstant.hpp"
#include "numa/FFT.hpp"
#include "tests/fakes/fake_chips.hpp"
#include "tests/fakes/fake_data_manager.hpp"
#include "tests/fakes/fake_hw.hpp"
#include "tests/fakes/fake_iq_consumer.hpp"
#include "tests/fakes/fake_rfcontrol.hpp"
#include "tests/support/test_root.hpp"
#include "tests/fakes/null_usb.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace kvx::family500test {
namespace {

using KVX500_API::cCalibration500;
using KVX_API::Status;
using Cplx = std::complex<double>;

constexpr double kPi = std::numbers::pi;
// SetUp also scripts this value as the answer to GetADCSampleRate, so the plans built here and the
// measurements run through the object share one ADC rate.
constexpr double kFs = 112e6;

// One period of the 2047-chip m-sequence (x^11 + x^9 + 1), chips +-1.
std::vector<double> mSequence2047()
{
    std::vector<double> chips(2047);
    // The seed must not be zero, because an all-zero register feeds back only zeros and would
    // never leave that state. From any other state the 11 bits run through 2^11 - 1 = 2047 states
    // before repeating.
    std::uint32_t reg = 1;
    for (double& c : chips) {
        const std::uint32_t bit = ((reg >> 10) ^ (reg >> 8)) & 1u;
        // The chip is taken from the low bit before the shift, so the first chip is +1 from the
        // seed itself.
        c = (reg & 1u) ? 1.0 : -1.0;
        reg = ((reg << 1) | bit) & 0x7FFu;
    }
    return chips;
}

// Plain summation without scaling, quadratic in the length. It accepts the odd length 2047
// directly and stays independent of the FFT used by the code under test.
std::vector<Cplx> dft(const std::vector<double>& x)
{
    const std::size_t n = x.size();
    std::vector<Cplx> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        Cplx s = 0.0;
        // Reducing k * t modulo n keeps the angle within one turn, so the phase doesn't lose
        // digits as the product grows towards four million.
        for (std::size_t t = 0; t < n; ++t)
            s += x[t] * std::polar(1.0, -2.0 * kPi * static_cast<double>((k * t) % n) / static_cast<double>(n));
        out[k] = s;
    }
    return out;
}

// The IF response the source goes through: a short FIR at the ADC rate.
Cplx firResponse(double f)
{
    // Coefficient n is delayed by n samples at kFs. At f = 0 the response is the plain sum, 1.30;
    // away from there both magnitude and phase vary, so the test sees an error in either.
    static const double h[] = {1.0, 0.35, -0.12, 0.05, 0.02};
    Cplx s = 0.0;
    for (std::size_t n = 0; n < std::size(h); ++n)
        s += h[n] * std::polar(1.0, -2.0 * kPi * f * static_cast<double>(n) / kFs);
    return s;
}

// The result lies within -pi..pi, so two phases that differ by whole turns compare as equal.
double wrap(double a) { return std::remainder(a, 2.0 * kPi); }

// ADC samples holding line i (i = -K..K) with complex amplitude lines[i + K] where the
// analysis of `plan` looks for it.
Numa::VecReal32 combSamples(const cCalibration500::PRBSAnalysisPlan& plan, const std::vector<Cplx>& lines)
{
    // `lines` must have an odd size, so that K = size / 2 leaves as many entries below the centre
    // line as above it; 915 entries give K = 457.
    const std::size_t L = plan.foldLength;
    const auto K = static_cast<long>(lines.size() / 2);
    const double d = plan.clock / plan.length;
    const double g = std::ceil(plan.gridFrequency / d) * d;
    const double s = g - plan.gridFrequency + plan.sampleRate / 4.0 - plan.tuningOffset;
    std::vector<Cplx> b(L);
    for (std::size_t k = 0; k < L; ++k) {
        Cplx v = 0.0;
        for (long i = -K; i <= K; ++i) {
            // C++ gives a negative remainder for a negative i, hence the second addition and
            // modulo: with L = 2047, line -1 lands in bin 2046.
            const long bin = ((i % static_cast<long>(L)) + static_cast<long>(L)) % static_cast<long>(L);
            v += lines[static_cast<std::size_t>(i + K)] *
                 std::polar(1.0, 2.0 * kPi * static_cast<double>((static_cast<std::size_t>(bin) * k) % L) /
                                     static_cast<double>(L));
        }
        b[k] = v;
    }
    // The sense of rotation has to mirror the plan's mixing direction. With the wrong sign the
    // comb would not come back to the bins it was placed in.
    const double sign = plan.negateMixing ? 1.0 : -1.0;
    const std::size_t S = static_cast<std::size_t>(plan.periods) * L;
    Numa::VecReal32 x(S);
    for (std::size_t k = 0; k < S; ++k) {
        // Only the fraction of a turn matters. After 409400 samples the product is above 100000
        // turns, and dropping the whole ones keeps the angle accurate.
        const double turns = std::fmod(s * static_cast<double>(k) / plan.sampleRate, 1.0);
        // One period of the comb is reused for every repetition while the rotation runs on through
        // the record. The factor 2e-3 only sets a small signal level; it cancels when the analysis
        // refers the lines to the centre one.
        x[k] = static_cast<float>(2e-3 * std::real(b[k % L] * std::polar(1.0, sign * 2.0 * kPi * turns)));
    }
    return x;
}

// The chip clock equals the ADC rate, so a chip is one sample and the fold length equals the
// sequence length. The record needs 200 * 2047 = 409400 samples.
cCalibration500::PRBSAnalysisPlan prbsPlan()
{
    cCalibration500::PRBSAnalysisPlan p;
    p.gridFrequency = 43e6;
    p.bandwidth = 50e6;
    p.clock = 112e6;
    p.length = 2047;
    p.periods = 200;
    p.foldLength = 2047;
    p.sampleRate = kFs;
    return p;
}

// Here the clock is half the ADC rate, so each chip spans two samples and one period folds to 2 *
// 16383 = 32766 samples. The bin spacing 112e6 / 32766 is then again the line spacing 56e6 /
// 16383.
cCalibration500::PRBSAnalysisPlan hdrPlan()
{
    cCalibration500::PRBSAnalysisPlan p;
    p.gridFrequency = 23e6;
    p.bandwidth = 2e6;
    p.clock = 56e6;
    p.length = 16383;
    p.periods = 100;
    p.foldLength = 2 * 16383;
    p.sampleRate = kFs;
    p.negateMixing = true;
    return p;
}

// ---- the analysis --------------------------------------------------------------------------

TEST(PRBSAnalysis500, AnMSequenceThroughAFilterGivesTheFilterAtEveryLine)
{
    Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    // Computed once for both cases, since the sequence doesn't depend on the LO1 side.
    const std::vector<Cplx> chipLines = dft(mSequence2047());
    const struct {
        const char* what;
        bool lo1High;
        double tuningOffset;
    } cases[] = {
        {"LO1 low side", false, 1234.5},
        {"LO1 high side: the grid offset subtracted, the mixing reversed", true, -870.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = prbsPlan();
        plan.tuningOffset = c.tuningOffset;
        // The two flags change together: on the high side the mixing is reversed and the grid
        // offset changes sign, and `off` below follows the same choice.
        plan.negateMixing = c.lo1High;
        plan.subtractGridOffset = c.lo1High;
        const double d = 112e6 / 2047;
        const double o = 786 * d - 43e6;
        const double off = c.lo1High ? -o : o;
        constexpr long K = 457;
        std::vector<Cplx> lines(2 * K + 1);
        for (long i = -K; i <= K; ++i)
            lines[static_cast<std::size_t>(i + K)] =
                chipLines[static_cast<std::size_t>(786 + i)] * firResponse(static_cast<double>(i) * d + off);
        const Numa::VecReal32 x = combSamples(plan, lines);

        // A new comb for each case, so the second case can't pass on results left by the first.
        cCalibration500::PRBSComb comb;
        ASSERT_EQ(cCalibration500::AnalysePRBS(x, plan, comb), noError);
        ASSERT_EQ(comb.lines.GetSize(), 915u);
        ASSERT_EQ(comb.centre, K);
        EXPECT_NEAR(comb.freqs[K], off, 1e-6);
        // The analysis divides by the centre line, so that one must be exactly 1 whatever the
        // signal level.
        EXPECT_NEAR(std::abs(comb.lines[K] - Cplx(1.0, 0.0)), 0.0, 1e-9);
        const Cplx h0 = firResponse(off);
        double worstDb = 0.0, worstRad = 0.0;
        for (long i = -K; i <= K; ++i) {
            const auto at = static_cast<std::size_t>(i + K);
            const double f = static_cast<double>(i) * d + off;
            EXPECT_NEAR(comb.freqs[at], f, 1e-3);
            // The expected filter response is referred to its own value at the centre line, to
            // match the normalisation of the comb.
            const Cplx h = firResponse(f) / h0;
            // All lines of the sequence are equally strong; its own phases are taken off.
            const Cplx seq = chipLines[static_cast<std::size_t>(786 + i)] / chipLines[786];
            worstDb = std::max(worstDb, std::fabs(20.0 * std::log10(std::abs(comb.lines[at])) -
                                                  20.0 * std::log10(std::abs(h))));
            // The phases are subtracted first and wrapped afterwards; a difference just under 2 pi
            // would otherwise count as a large error.
            worstRad = std::max(worstRad, std::fabs(wrap(std::arg(comb.lines[at]) - std::arg(seq) - std::arg(h))));
        }
        EXPECT_LT(worstDb, 0.01);
        EXPECT_LT(worstRad, 1e-3);
    }
}

TEST(PRBSAnalysis500, ThePlansGiveTheirLineGrids)
{
    Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    // The expected line counts follow from half the bandwidth over the spacing: 25 MHz / 54714.2
    // Hz gives 457 a side and 915 lines, 1 MHz / 3418.2 Hz gives 293 a side and 587 lines.
    const struct {
        const char* what;
        cCalibration500::PRBSAnalysisPlan plan;
        double spacing, grid;
        std::size_t lines;
    } cases[] = {
        {"PRBS", prbsPlan(), 112e6 / 2047, 786 * (112e6 / 2047), 915},
        {"HDR", hdrPlan(), 56e6 / 16383, 6729 * (56e6 / 16383), 587},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = c.plan;
        // One period is enough for the grid, and the record length has to match it: foldLength
        // samples and no more.
        plan.periods = 1;
        // One impulse: every line of the comb equally strong.
        Numa::VecReal32 x(plan.foldLength);
        x.SetZero();
        x[0] = 1.0f;
        cCalibration500::PRBSComb comb;
        ASSERT_EQ(cCalibration500::AnalysePRBS(x, plan, comb), noError);
        EXPECT_DOUBLE_EQ(comb.spacing, c.spacing);
        EXPECT_NEAR(comb.grid, c.grid, 1e-3);
        EXPECT_EQ(comb.freqs.GetSize(), c.lines);
        EXPECT_NEAR(comb.freqs[1] - comb.freqs[0], c.spacing, 1e-6);
    }
    EXPECT_NEAR(786 * (112e6 / 2047), 43.0054e6, 50.0);

    // Plans that do not fit their record.
    auto shortRecord = prbsPlan();
    // One period short of the 200 that the plan asks for; the record is refused instead of being
    // analysed over fewer periods.
    Numa::VecReal32 x(2047 * 199);
    cCalibration500::PRBSComb comb;
    EXPECT_EQ(cCalibration500::AnalysePRBS(x, shortRecord, comb), errorParameter);
    auto wide = prbsPlan();
    // 100 MHz on each side would need about 1828 lines a side, more than the 2047 bins of the fold
    // can hold, so the plan is refused although the record length fits.
    wide.bandwidth = 200e6;
    Numa::VecReal32 y(2047 * 200);
    EXPECT_EQ(cCalibration500::AnalysePRBS(y, wide, comb), errorParameter);
    // A dead source: no centre line to measure against, no comb.
    Numa::VecReal32 silent(2047 * 200);
    silent.SetZero();
    EXPECT_EQ(cCalibration500::AnalysePRBS(silent, prbsPlan(), comb), errorFailed);
    EXPECT_EQ(comb.lines.GetSize(), 0u);
}

// Reference of the HDR comb on its own line grid (lines 6288 .. 7166).
struct HDRReference {
    // The table spans about 21.49 to 24.49 MHz, wider than the 2 MHz that a comb around 23 MHz
    // covers, so there is reference data beyond both of its ends.
    Numa::VecReal64 freqs = Numa::VecReal64(879), levels = Numa::VecReal64(879), phases = Numa::VecReal64(879);
    // A parabola in dB with its top at 23 MHz: at 24 MHz it gives -0.5 dB.
    static double level(double f) { return -0.5 * (f - 23e6) * (f - 23e6) / 1e12; }
    HDRReference()
    {
        for (std::size_t j = 0; j < 879; ++j) {
            freqs[j] = static_cast<double>(6288 + j) * (56e6 / 16383);
            levels[j] = level(freqs[j]);
            // The phase ripple repeats every 200 lines, so a comparison that pairs comb and table
            // lines with a shift leaves a visible residue.
            phases[j] = 0.3 * std::sin(2.0 * kPi * static_cast<double>(j) / 200.0);
        }
    }
};

TEST(PRBSAnalysis500, TheHDRComparisonRecoversADeviationFromTheReference)
{
    Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
    auto plan = hdrPlan();
    // A nonzero offset makes the analysis take the tuning error out before the comparison;
    // combSamples puts the same value into the samples.
    plan.tuningOffset = 310.0;
    const HDRReference ref;
    const double d = 56e6 / 16383;
    const double g = 6729 * d;
    const double o = g - 23e6;
    constexpr long K = 293;
    constexpr std::size_t M = 2 * K + 1;
    // Index of the centre line in the table, 441. The comb therefore uses table entries 148 to
    // 734, all within the 879 available.
    const std::size_t j0 = 6729 - 6288;
    std::vector<double> devDb(M), devRad(M);
    std::vector<Cplx> lines(M);
    for (std::size_t i = 0; i < M; ++i) {
        const double f = (static_cast<double>(i) - K) * d + o;
        // The level deviation is a slope of 0.8 dB per MHz, which must survive the comparison. The
        // phase deviation is curved, 0.5 rad at 1 MHz, because a straight one would be removed
        // entirely.
        devDb[i] = 0.8 * f / 1e6;
        devRad[i] = 0.5 * (f / 1e6) * (f / 1e6);
        // Each line carries reference plus deviation: levels in dB add in the exponent, phases add
        // in the angle.
        lines[i] = std::polar(std::pow(10.0, (HDRReference::level(g + f) + devDb[i]) / 20.0),
                              ref.phases[i + j0 - K] + devRad[i]);
    }
    cCalibration500::PRBSComb comb;
    ASSERT_EQ(cCalibration500::AnalysePRBS(combSamples(plan, lines), plan, comb), noError);
    Numa::VecReal64 dDb, dRad;
    ASSERT_EQ(cCalibration500::CompareHDR(comb, ref.freqs, ref.levels, ref.phases, dDb, dRad), noError);
    ASSERT_EQ(dDb.GetSize(), M);
    ASSERT_EQ(dRad.GetSize(), M);

    // Level: the deviation relative to the centre line. Phase: its deviation from a line.
    const double centreDb = devDb[K] + HDRReference::level(g + o);
    // Sums for a least squares line through the phase deviation over the line index. A constant
    // phase and a pure delay both lie on such a line, so only the curvature around it is expected
    // back.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < M; ++i) {
        sx += static_cast<double>(i);
        sy += devRad[i];
        sxx += static_cast<double>(i * i);
        sxy += static_cast<double>(i) * devRad[i];
    }
    const double slope = (M * sxy - sx * sy) / (M * sxx - sx * sx);
    const double icpt = (sy - slope * sx) / M;
    // The outer eight lines at each end are not compared. The bound is written as i + 8 < M
    // because M - 8 on an unsigned type would wrap for a small M.
    for (std::size_t i = 8; i + 8 < M; ++i) {
        EXPECT_NEAR(dDb[i], devDb[i] - centreDb, 2e-3) << i;
        EXPECT_NEAR(dRad[i], devRad[i] - (icpt + slope * static_cast<double>(i)), 2e-3) << i;
    }

    // A comb outside the table (a hostile plan frequency), or no table at all.
    cCalibration500::PRBSComb far = comb;
    far.grid = 1e9;
    EXPECT_EQ(cCalibration500::CompareHDR(far, ref.freqs, ref.levels, ref.phases, dDb, dRad), errorFailed);
    far.grid = 6000 * d;
    EXPECT_EQ(cCalibration500::CompareHDR(far, ref.freqs, ref.levels, ref.phases, dDb, dRad), errorFailed);
    EXPECT_EQ(cCalibration500::CompareHDR(comb, Numa::VecReal64(), Numa::VecReal64(), Numa::VecReal64(), dDb, dRad),
              errorFailed);
}

// ---- on the recording fakes -----------------------------------------------------------------

// Records of one impulse (a comb of equal lines); the first `overranges` acquisitions
// report an ADC overrange. The front end's levels are noted at each acquisition.
class LevelIQ : public kvx::fakes::FakeIQConsumer {
public:
    // The field order matters, since the tests fill this by position: RF attenuation, IF
    // attenuation, IF gain, 20 dB attenuator.
    struct Levels {
        double rf, ifAtten, ifVga;
        bool atten20dB;
    };
    std::function<Levels()> levels;
    // Serves as both the log and the acquisition counter for `overranges`. Clearing it starts the
    // count again, which the table tests do before each case.
    std::vector<Levels> seen;
    int overranges = 0;
    Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* firstTimestamp) override
    {
        // The base class call comes first for its status and its call record; whatever it leaves
        // in `out` is then replaced by the impulse.
        const Status st = FakeIQConsumer::GetADCData(out, count, scale, firstTimestamp);
        out.Resize(static_cast<std::size_t>(count));
        out.SetZero();
        if (count > 0)
            out[0] = 1.0f;
        // Must be evaluated before the push below, while seen.size() is still the index of this
        // acquisition. With overranges = 2, acquisitions 0 and 1 are flagged and number 2 is
        // clean.
        header.statusWord = static_cast<int>(seen.size()) < overranges ? KVX_API::kIQStatusAdcOverrange : 0;
        if (levels)
            seen.push_back(levels());
        return st;
    }
};

// The run's six steps scripted and recorded, with the force option seen during them.
class RecordingCal : public cCalibration500 {
public:
    using cCalibration500::cCalibration500;
    std::vector<std::string> steps;
    // Indexed by the order of the calls, not by the step's name, so entry 1 belongs to whichever
    // step runs second. There are six entries for six steps; an object is good for one run and
    // fresh() makes a new one.
    std::vector<Status> answers = std::vector<Status>(6, noError);
    bool forceSeenDuringRun = false;
    Status step(const char* name)
    {
        // Once true it stays true, so a force option set during any single step is still visible
        // after the run.
        forceSeenDuringRun = forceSeenDuringRun ||
                             KVX_API::GLOGGER().isSetCurrentOptionMask(KVX_API::OPT_FORCE_MFC_IF_SW2) ||
                             KVX_API::GLOGGER().isSetCurrentOptionMask(KVX_API::OPT_FORCE_LO1_MFC_EN);
        steps.emplace_back(name);
        return answers[steps.size() - 1];
    }
    // The overrides replace the real steps when RunAlignment calls them. Tests that want the real
    // measurement name the base class in the call, as in
    // cal->cCalibration500::NormHDR_PRBS500_Run().
    Status MeasureADCHeadroom() override { return step("headroom"); }
    Status CalRFSPIFVgaNorm_Normalize() override { return step("vga"); }
    Status CalRFSPIFAttenNorm_Normalize() override { return step("atten"); }
    Status CalRFSPGainNorm500_Normalize() override { return step("gain"); }
    Status CalPRBSNorm500_Normalize() override { return step("prbs"); }
    Status NormHDR_PRBS500_Run() override { return step("hdr"); }
};

// Restore actions of the run in one ordered list.
std::vector<std::string>* g_order = nullptr;

class OrderedDataManager : public kvx::fakes::FakeDataManager {
public:
    void ResetCachedValues(double cf, double level) override
    {
        // Nothing is recorded while g_order is null. The list it points to belongs to the running
        // test, so the pointer has to be cleared before that test ends.
        if (g_order)
            g_order->push_back("ResetCachedValues");
        FakeDataManager::ResetCachedValues(cf, level);
    }
};
class OrderedHW : public kvx::fakes::FakeHW {
public:
    using FakeHW::FakeHW;
    void SetNarrowFilterSelect(bool narrow) override
    {
        if (g_order)
            g_order->push_back(std::string("SetNarrowFilterSelect ") + (narrow ? "1" : "0"));
        FakeHW::SetNarrowFilterSelect(narrow);
    }
};
class OrderedRF : public kvx::fakes::FakeRFControl {
public:
    void SetMFCIFSW2SelectMFC(bool v) override
    {
        if (g_order) {
            g_order->push_back(std::string("SetMFCIFSW2SelectMFC ") + (v ? "1" : "0"));
            // Notes whether the force option is in the mask at the moment of this call. That makes
            // the order between the option, which lives in the logger, and the switch visible in
            // one list.
            if (KVX_API::GLOGGER().isSetCurrentOptionMask(KVX_API::OPT_FORCE_MFC_IF_SW2))
                g_order->push_back("option set");
        }
        FakeRFControl::SetMFCIFSW2SelectMFC(v);
    }
    void SetLO1OutMFCPathSelect(bool v) override
    {
        if (g_order)
            g_order->push_back(std::string("SetLO1OutMFCPathSelect ") + (v ? "1" : "0"));
        FakeRFControl::SetLO1OutMFCPathSelect(v);
    }
};

class FixedTemp : public KVX_API::iTempSense {
public:
    double GetTemperature() override
    {
        ++reads;
        return 38.5;
    }
    int reads = 0;
};

class PRBSAlign500 : public ::testing::Test {
protected:
    // The option mask and the calibration constants are shared by the whole process, so both are
    // reset here and again in TearDown; otherwise the outcome would depend on which test ran
    // before.
    void SetUp() override
    {
        Numa::FFT::SetPlanningEffort(Numa::FFT::Effort::Estimate);
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX500_API::CalibConstantBase::ResetProcessWideForTests();
        dm.UseFlashFolders(root_.path() / "flash");
        dm.recorder().answer<const char*>("GetErrorString", "some error");
        dm.recorder().output<bool>("WaitForIQDataReady", 1, true);
        dm.recorder().output<double>("GetADCSampleRate", 0, kFs);
        // The centre frequency that a run is expected to hand back to ResetCachedValues at its
        // end.
        dm.recorder().output<double>("GetCenterFreq", 0, 1.5e9);
        dm.recorder().output<double>("GetReferenceLevel", 0, -20.0);
        hw.recorder().answer<KVX_API::RFControlBase*>("GetRFControl", &rf);
        hw.recorder().answer<bool>("GetNarrowFilterSelect", true);
        rf.recorder().answer<KVX_API::iAttenuator*>("GetRFAttenuator", &rfAtten);
        rf.recorder().answer<KVX_API::iGain*>("GetIFGain", &ifVga);
        rf.recorder().answer<KVX_API::iAttenuator*>("GetIFAttenuator", &ifAtten);
        rf.recorder().answer<KVX_API::iTempSense*>("GetTempSensor", &temp);
        rf.recorder().answer<bool>("GetMFCIFSW2SelectMFC", true);
        rf.recorder().answer<bool>("GetLO1OutMFCPathSelect", true);
        hw.freqSettings.CenterFreq = 43e6;
        // Reads the front end as it stands when an acquisition happens. The 20 dB attenuator has
        // no fake object of its own, so its state is taken from the last recorded call; without
        // such a call it counts as off.
        iq.levels = [this] {
            const auto& a = rf.recorder().lastArgs("Set20dBAttenSelect");
            return LevelIQ::Levels {rfAtten.GetAttenuation(0), ifAtten.GetAttenuation(), ifVga.GetGain(),
                                    !a.empty() && a[0] == "true"};
        };
        // Created last, after the fakes have their answers and the process-wide state is reset.
        cal = std::make_unique<RecordingCal>(context, dm, rf, hw, usb, iq);
    }
    void TearDown() override
    {
        g_order = nullptr;
        // The object goes before the process-wide constants are reset, and while the fakes it
        // refers to still exist.
        cal.reset();
        KVX_API::GLOGGER().setCurrentOptionMask(0);
        KVX500_API::CalibConstantBase::ResetProcessWideForTests();
    }
    // A new object and empty call records, for one case of a table.
    void fresh()
    {
        cal.reset();
        cal = std::make_unique<RecordingCal>(context, dm, rf, hw, usb, iq);
        // Clears the call records but must leave the answers scripted in SetUp in place: after
        // fresh() the runs still rely on the fake attenuators, the temperature sensor and the 1.5
        // GHz centre frequency.
        dm.recorder().clear();
        rf.recorder().clear();
        hw.recorder().clear();
        temp.reads = 0;
    }
    bool calibrationInProgress() const
    {
        // Looks at the last recorded call, so a flag that was set and then cleared reads as false,
        // and so does one that was never set.
        const auto a = dm.recorder().lastArgs("SetCalibrationInProgress");
        return !a.empty() && a[0] == "true";
    }
    // A PRBS plan of two periods, so a measurement is quick.
    void shortPlan(std::int32_t mode)
    {
        // The existing plan is read, changed and written back, so its other fields keep their
        // values. Periods and samples have to change together: two periods of 2047 samples.
        KVX500_API::PhaseCalibInfo info;
        cal->Constants().GetPRBSNorm()->GetCalibInfo(&info);
        info.mode = mode;
        info.periods = 2;
        info.samples = 2 * 2047;
        cal->Constants().GetPRBSNorm()->SetCalibInfo(info);
    }

    // The order of the members matters: hw needs dm, the attenuators, the gain and the context
    // need rf, and `cal` refers to nearly all of them. Being last, it is also destroyed first.
    kvx::test::ScopedRoot root_;
    OrderedDataManager dm;
    OrderedRF rf;
    OrderedHW hw {dm};
    kvx::fakes::FakeAttenuator rfAtten {rf.recorder(), "RFAtten"};
    kvx::fakes::FakeGain ifVga {rf.recorder(), "IFVGA"};
    kvx::fakes::FakeAttenuator ifAtten {rf.recorder(), "IFAtten"};
    FixedTemp temp;
    kvx::fakes::NullUSB500 usb;
    LevelIQ iq;
    KVX500_API::FamilyContext500 context {rf};
    std::unique_ptr<RecordingCal> cal;
};

TEST_F(PRBSAlign500, OverrangesBackOffTheIFThenTheRFAttenuation)
{
    shortPlan(0);
    // Each overrange adds 3 dB of IF attenuation up to 31 dB. From 30 dB only 1 dB is left, and in
    // that same step the RF attenuation starts to rise by 3 dB: 30/15 becomes 31/18, then 31/21
    // and 31/24. If the sixth acquisition overranges too, the measurement gives up.
    const struct {
        int overranges;
        Status status;
        std::vector<double> ifAtten, rfAtten;
    } cases[] = {
        {0, noError, {24}, {15}},
        {2, noError, {24, 27, 30}, {15, 15, 15}},
        {3, noError, {24, 27, 30, 31}, {15, 15, 15, 18}},
        {6, errorADCOverrange, {24, 27, 30, 31, 31, 31}, {15, 15, 15, 18, 21, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overranges);
        iq.overranges = c.overranges;
        iq.seen.clear();
        Numa::VecReal64 f;
        Numa::VecReal32 l, p;
        // Starts as true so that the check below proves the call wrote it, also when the
        // measurement fails.
        bool high = true;
        EXPECT_EQ(cal->MeasurePRBSResponse(43e6, f, l, p, &high), c.status);
        ASSERT_EQ(iq.seen.size(), c.ifAtten.size());
        for (std::size_t i = 0; i < iq.seen.size(); ++i) {
            EXPECT_EQ(iq.seen[i].ifAtten, c.ifAtten[i]) << i;
            EXPECT_EQ(iq.seen[i].rf, c.rfAtten[i]) << i;
        }
        // After a failure the output stays empty, so a caller can't mistake a partial result for a
        // comb.
        EXPECT_EQ(f.GetSize(), c.status == noError ? 915u : 0u);
        EXPECT_FALSE(high);
        EXPECT_FALSE(calibrationInProgress());
    }
}

TEST_F(PRBSAlign500, LevelsFollowThePlanModeAndBoardRevision)
{
    // The levels 10/10/20 with the 20 dB attenuator need both mode -1 and a suitable board: the
    // same mode on revision 9 uses 15/24/12, and so do modes 0 and 1 on revisions 12 and 10.
    const struct {
        std::int32_t mode;
        std::uint32_t board;
        LevelIQ::Levels want;
    } cases[] = {
        {-1, 10, {10, 10, 20, true}},
        {1, 10, {15, 24, 12, false}},
        {0, 12, {15, 24, 12, false}},
        {-1, 9, {15, 24, 12, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " board " << c.board);
        shortPlan(c.mode);
        hw.capabilities.BoardRevision = c.board;
        iq.seen.clear();
        Numa::VecReal64 f;
        Numa::VecReal32 l, p;
        // The null pointer shows that the LO1 side is an optional output.
        ASSERT_EQ(cal->MeasurePRBSResponse(43e6, f, l, p, nullptr), noError);
        ASSERT_EQ(iq.seen.size(), 1u);
        EXPECT_EQ(iq.seen[0].rf, c.want.rf);
        EXPECT_EQ(iq.seen[0].ifAtten, c.want.ifAtten);
        EXPECT_EQ(iq.seen[0].ifVga, c.want.ifVga);
        EXPECT_EQ(iq.seen[0].atten20dB, c.want.atten20dB);
    }
}

TEST_F(PRBSAlign500, AFailedHDRMeasurementHandsNothingOver)
{
    KVX500_API::HDRNormCalibInfo info;
    cal->Constants().GetHDRNorm()->GetCalibInfo(&info);
    info.periods = 1;
    // One period at two samples per chip. As with the PRBS plan, the sample count has to agree
    // with the number of periods.
    info.samples = 2 * 16383;
    const struct {
        const char* what;
        double freq;
        int overranges;
        Status status;
    } cases[] = {
        {"hostile plan frequency", 1e9, 0, errorFailed},
        {"below the table", 1e6, 0, errorFailed},
        {"overrange to the end", 23e6, 6, errorADCOverrange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        info.measurementFreq = c.freq;
        cal->Constants().GetHDRNorm()->SetCalibInfo(info);
        iq.overranges = c.overranges;
        iq.seen.clear();
        // The qualified name bypasses the scripted override in RecordingCal and runs the real
        // step.
        EXPECT_EQ(cal->cCalibration500::NormHDR_PRBS500_Run(), c.status);
        Numa::VecReal64 f, l, p;
        // The object is kept across the three cases, so data handed over by any one of them would
        // also show up in those that follow.
        EXPECT_FALSE(cal->GetHDRNormCorrection().GetNormData(f, l, p));
        EXPECT_FALSE(cal->GetCorrection(4).GetHDRCorrectionEnable());
        EXPECT_FALSE(cal->GetCorrection(4).IsCorrectionEnabled());
        // The narrow filter is put back and the source is the normal path again.
        EXPECT_EQ(hw.recorder().lastArgs("SetNarrowFilterSelect").at(0), "false");
        EXPECT_FALSE(calibrationInProgress());
    }
}

TEST_F(PRBSAlign500, AFailedPRBSMeasurementHandsNothingOver)
{
    auto& table = *cal->Constants().GetPRBSNorm();
    // A valid, enabled table is put in place first. The failure below must then leave the
    // corrections unavailable even though older data exists that could have been applied.
    ASSERT_EQ(table.InitCalibData(1, 915), noError);
    Numa::VecReal32 levels(915), phases(915);
    levels.SetZero();
    phases.SetZero();
    ASSERT_EQ(table.SetCalibData(0, levels, phases, 43e6, -25e6, 112e6 / 2047, 0.0, 0), noError);
    ASSERT_EQ(table.SetEnabled(true), noError);
    ASSERT_TRUE(table.IsValid());
    shortPlan(0);
    // Six flagged acquisitions use up every back-off step, so the measurement ends with an
    // overrange instead of recovering.
    iq.overranges = 6;
    EXPECT_EQ(cal->cCalibration500::CalPRBSNorm500_Normalize(), errorADCOverrange);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(cal->GetCorrection(i).GetPRBSNormAvailable()) << i;
    }
    EXPECT_FALSE(cal->GetIFNormCorrection(0).IsCorrectionValid());
}

// ---- the alignment run ----------------------------------------------------------------------

TEST_F(PRBSAlign500, TheRunAnswersItsFirstFailureAndWritesTheCacheOnlyAfterACleanRun)
{
    const std::vector<std::string> all = {"headroom", "vga", "atten", "gain", "prbs", "hdr"};
    // A failing step doesn't stop the run: all six steps are still expected, and the first failure
    // is the answer. With a source of 2 the calls are "0" for internal and then "2" to restore it.
    // Even when the switch to internal fails, the old source is set again.
    const struct {
        const char* what;
        std::uint64_t options;
        int failingStep;  // -1 none
        std::uint32_t source;
        Status readSource, setInternal, restore;
        Status want;
        bool stepsRun;
        std::vector<std::string> sourceSets;
    } cases[] = {
        {"IF VGA step fails", 0, 1, 0, noError, noError, noError, 3901, true, {}},
        {"external reference not restored", 0, -1, 2, noError, noError, 303, errorLockExtRefAfterAlignment, true,
         {"0", "2"}},
        {"reading the source fails", 0, -1, 0, 305, noError, noError, 305, true, {}},
        {"switching to internal fails", 0, -1, 1, noError, 306, noError, 306, true, {"0", "1"}},
        {"external LO1", KVX_API::OPT_USE_EXTERNAL_LO1, -1, 0, noError, noError, noError, noError, false, {}},
        {"internal LO1 disabled", KVX_API::OPT_DISABLE_INTERNAL_LO1, -1, 0, noError, noError, noError, noError, false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for each case, because RecordingCal picks its answers by the number of steps
        // already recorded.
        fresh();
        KVX_API::GLOGGER().setCurrentOptionMask(c.options);
        if (c.failingStep >= 0)
            cal->answers[static_cast<std::size_t>(c.failingStep)] = 3901;
        // Source and status are set for each case, since an answer given for an earlier one would
        // otherwise still apply.
        dm.recorder().output<std::uint32_t>("GetFrequencyReferenceSource", 0, c.source);
        dm.recorder().answer<Status>("GetFrequencyReferenceSource", c.readSource);
        if (c.setInternal != noError)
            dm.recorder().answerOnce<Status>("SetFrequencyReferenceSource", c.setInternal);
        else if (c.restore != noError) {
            // The one-time answers are used up in order: the first goes to the switch to internal,
            // the second to the restore. Queuing only the failure would make the switch fail
            // instead.
            dm.recorder().answerOnce<Status>("SetFrequencyReferenceSource", noError);
            dm.recorder().answerOnce<Status>("SetFrequencyReferenceSource", c.restore);
        }
        EXPECT_EQ(cal->RunAlignment(), c.want);
        EXPECT_EQ(cal->steps, c.stepsRun ? all : std::vector<std::string> {});
        std::vector<std::string> sets;
        // Only the calls for the reference source are picked out, in their order, so other calls
        // to the data manager don't affect the comparison.
        for (const auto& call : dm.recorder().calls())
            if (call.name == "SetFrequencyReferenceSource")
                sets.push_back(call.args.at(0));
        EXPECT_EQ(sets, c.sourceSets);
        EXPECT_EQ(temp.reads, c.stepsRun ? 1 : 0);
        EXPECT_FALSE(std::filesystem::exists(cal->GetNormalizationCache().Path()));
        // With either LO1 option set the run answers noError without doing anything, so the paths,
        // the filter and the cached values must not be touched, not even to restore them.
        if (!c.stepsRun) {
            EXPECT_EQ(rf.recorder().count("SetMFCIFSW2SelectMFC"), 0u);
            EXPECT_EQ(hw.recorder().count("SetNarrowFilterSelect"), 0u);
            EXPECT_EQ(dm.recorder().count("ResetCachedValues"), 0u);
        }
    }
}

TEST_F(PRBSAlign500, ACleanRunTriesTheCacheAndRestoresInOrder)
{
    // "option set" directly after "SetMFCIFSW2SelectMFC 1" means the force option is back before
    // the switch is restored. Only that option is logged, so setting both gives the same list.
    const struct {
        const char* what;
        std::uint64_t options;
        std::vector<std::string> restores;
        std::uint64_t after;
    } cases[] = {
        {"force option set before",
         KVX_API::OPT_FORCE_MFC_IF_SW2,
         {"ResetCachedValues", "SetNarrowFilterSelect 1", "SetMFCIFSW2SelectMFC 1", "option set",
          "SetLO1OutMFCPathSelect 1"},
         KVX_API::OPT_FORCE_MFC_IF_SW2},
        {"both force options set before",
         KVX_API::OPT_FORCE_MFC_IF_SW2 | KVX_API::OPT_FORCE_LO1_MFC_EN,
         {"ResetCachedValues", "SetNarrowFilterSelect 1", "SetMFCIFSW2SelectMFC 1", "option set",
          "SetLO1OutMFCPathSelect 1"},
         KVX_API::OPT_FORCE_MFC_IF_SW2 | KVX_API::OPT_FORCE_LO1_MFC_EN},
        {"clear before",
         0,
         {"ResetCachedValues", "SetNarrowFilterSelect 1", "SetMFCIFSW2SelectMFC 1", "SetLO1OutMFCPathSelect 1"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        KVX_API::GLOGGER().setCurrentOptionMask(c.options);
        std::vector<std::string> order;
        g_order = &order;
        // The fakes' holders hold nothing to save: the clean run's answer is the cache's.
        EXPECT_EQ(cal->RunAlignment(), errorNormalizationCacheInvalid);
        // Cleared before the assertions, since a failing ASSERT leaves the test at once and
        // `order` disappears with it.
        g_order = nullptr;
        EXPECT_FALSE(cal->forceSeenDuringRun);
        // No "option set" may follow the first entry, which shows that the force option was
        // already lifted when the run selected its own path.
        const std::vector<std::string> forced = {"SetMFCIFSW2SelectMFC 0", "SetLO1OutMFCPathSelect 0",
                                                 "SetNarrowFilterSelect 0"};
        ASSERT_GE(order.size(), forced.size());
        EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3), forced);
        // Everything after the first three entries is restoring. The whole remainder is compared,
        // so an extra or a repeated restore fails as well.
        EXPECT_EQ(std::vector<std::string>(order.begin() + 3, order.end()), c.restores);
        EXPECT_EQ(KVX_API::GLOGGER().isSetCurrentOptionMask(KVX_API::OPT_FORCE_MFC_IF_SW2),
                  (c.after & KVX_API::OPT_FORCE_MFC_IF_SW2) != 0);
        EXPECT_EQ(KVX_API::GLOGGER().isSetCurrentOptionMask(KVX_API::OPT_FORCE_LO1_MFC_EN),
                  (c.after & KVX_API::OPT_FORCE_LO1_MFC_EN) != 0);
        EXPECT_EQ(dm.recorder().lastArgs("ResetCachedValues").at(0), kvx::fakes::formatArg(1.5e9));
        EXPECT_EQ(temp.reads, 1);
    }
}

TEST_F(PRBSAlign500, WarmUpStartsAndStopsTheSweep)
{
    bool on = true;
    // Switching off is allowed when the warm-up isn't running, and it still stops the sweep. This
    // call is the first of the two TgSweepStop calls counted below.
    ASSERT_EQ(cal->SetCalWarmup(false), noError);
    ASSERT_EQ(cal->GetCalWarmup(&on), noError);
    EXPECT_FALSE(on);
    EXPECT_EQ(cal->SetCalWarmup(true), noError);
    EXPECT_EQ(cal->GetCalWarmup(&on), noError);
    EXPECT_TRUE(on);
    const auto args = dm.recorder().lastArgs("SetTgSweepParams");
    EXPECT_EQ(args, (std::vector<std::string> {kvx::fakes::formatArg(1e9), kvx::fakes::formatArg(6e9),
                                                kvx::fakes::formatArg(1000u), kvx::fakes::formatArg(1u)}));
    // Reading the state must not start the sweep again, so one run is expected after the switch-on
    // and the query.
    EXPECT_EQ(dm.recorder().count("TgSweepRun"), 1u);
    EXPECT_EQ(cal->SetCalWarmup(false), noError);
    EXPECT_EQ(dm.recorder().count("TgSweepStop"), 2u);
    EXPECT_EQ(cal->GetCalWarmup(&on), noError);
    EXPECT_FALSE(on);
    EXPECT_EQ(cal->GetCalWarmup(nullptr), errorParameter);
}

}  // namespace
}  // namespace kvx::family500test
