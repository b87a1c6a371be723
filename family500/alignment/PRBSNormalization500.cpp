// The PRBS and HDR PRBS normalisations. The internal PRBS repeats exactly, so a long
// record folded over one period and transformed once gives a comb of lines whose levels
// and phases are the IF response of the moment. The normal-path comb goes to the first IF
// normalisation holder, the HDR comb (compared with the built-in reference) to the HDR one.
#include <cmath>
#include <cstdint>
#include <numbers>

#include "common/chip_interfaces.hpp"
#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/hw_records.hpp"
#include "common/rfcontrol_base.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "family500/calconst/PRBSNormCalibConstant.hpp"
#include "numa/DSPUtils.hpp"
#include "numa/FFT.hpp"
#include "numa/Interpolation.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

namespace {

using KVX_API::Status;

constexpr double kPRBSNorm500TwoPi = 2.0 * std::numbers::pi;
constexpr double kPRBSNorm500MaxIFAtten = 31.0;  // dB
constexpr double kPRBSNorm500BackoffStep = 3.0;  // dB per overrange
// Boards from this revision on use the higher IF gain setting of 20 dB in PRBSLevels and
// HighPhaseLevels. A board without a capabilities record counts as revision 0 and so falls on the
// lower side.
constexpr std::uint32_t kPRBSNorm500HighLevelBoard = 10;
constexpr std::uint32_t kPRBSNorm500HighPhaseSettleMs = 3000;
constexpr std::size_t kPRBSNorm500SmoothLength = 9;
constexpr int kPRBSNorm500SourcePRBS = 3;
constexpr int kPRBSNorm500SourceHDR = 5;
constexpr int kPRBSNorm500SourceNone = 0;

// Calibration in progress for the life of one measurement, and (HDR) the wide IF filter
// back on every exit after the narrow one was selected.
class PRBSNorm500Scope {
public:
    PRBSNorm500Scope(KVX_API::DataManagerBase& dm, KVX_API::cHW& hw) : dm_(dm), hw_(hw)
    {
        dm_.SetCalibrationInProgress(true);
    }
    // The order mirrors the setup: the wide filter goes back while the calibration flag is still
    // up, so the hardware change falls inside the period marked as calibration.
    ~PRBSNorm500Scope()
    {
        if (narrow_)
            hw_.SetNarrowFilterSelect(false);
        dm_.SetCalibrationInProgress(false);
    }
    PRBSNorm500Scope(const PRBSNorm500Scope&) = delete;
    PRBSNorm500Scope& operator=(const PRBSNorm500Scope&) = delete;
    // To be called before the acquisition that selects the narrow filter, not after it. An
    // acquisition failing halfway then still gets the wide filter back.
    void narrowSelected() { narrow_ = true; }

private:
    // References, not owned: the data manager and the hardware must outlive the scope.
    KVX_API::DataManagerBase& dm_;
    KVX_API::cHW& hw_;
    bool narrow_ = false;
};

std::uint32_t prbsNorm500BoardRevision(KVX_API::cHW& hw)
{
    const KVX_API::HardwareCapabilities* caps = hw.GetHardwareCapabilities();
    return caps != nullptr ? caps->BoardRevision : 0;
}

// Fills both outputs to the number of lines, one level and one phase per line in the same order.
// The work is done in double and narrowed to float only at the end.
void prbsNorm500ToDb(const Numa::VecCplx64& lines, Numa::VecReal32& levels, Numa::VecReal32& phases)
{
    Numa::VecReal64 mag, ph;
    Numa::DSPUtils::MagdB(mag, lines);
    Numa::DSPUtils::Phase(ph, lines);
    levels.Resize(mag.GetSize());
    phases.Resize(ph.GetSize());
    for (std::size_t i = 0; i < mag.GetSize(); ++i) {
        levels[i] = static_cast<float>(mag[i]);
        phases[i] = static_cast<float>(ph[i]);
    }
}

// The analysis plan of a normalisation's calibration info: its comb around `grid`, one
// period folded per chip length.
template <class Info>
cCalibration500::PRBSAnalysisPlan prbsNorm500Plan(const Info& info, double grid, double fs)
{
    // The tuning offset and the two sign flags stay at their defaults here. They depend on how the
    // tuner settled, so the callers set them after the acquisition.
    cCalibration500::PRBSAnalysisPlan plan;
    plan.gridFrequency = grid;
    plan.bandwidth = info.bandwidth;
    plan.clock = info.clock;
    plan.length = info.length;
    plan.periods = info.periods;
    plan.foldLength = info.length;
    plan.sampleRate = fs;
    return plan;
}

// Acquires at freq and analyses the record; with LO1 on the high side the mixing turns the
// other way and the grid offset comes off the line frequencies.
Status prbsNorm500MeasureComb(cCalibration500& cal, double freq, cCalibration500::PRBSAcquisition& acq,
                              cCalibration500::PRBSAnalysisPlan plan, cCalibration500::PRBSComb& comb,
                              bool* lo1HighSide)
{
    Numa::VecReal32 x;
    double t = 0.0;
    bool high = false;
    const Status acquired = cal.AcquirePRBS(freq, acq, x, &t, &high);
    // Handed over before the status is looked at, so the caller's flag is written on a failed
    // acquisition too.
    if (lo1HighSide != nullptr)
        *lo1HighSide = high;
    if (acquired != noError)
        return acquired;
    // The plan came in by value: these changes stay local, while the attenuations that AcquirePRBS
    // backs off remain visible to the caller through acq.
    plan.tuningOffset = t;
    plan.negateMixing = high;
    plan.subtractGridOffset = high;
    return cCalibration500::AnalysePRBS(x, plan, comb);
}

}  // namespace

// Mixes the record so that the comb line nearest above the grid frequency lands at zero, sums the
// periods on top of each other and transforms one period. Line i is read straight from bin i,
// which needs sampleRate / foldLength to equal clock / length. On any error the comb comes back
// empty.
Status cCalibration500::AnalysePRBS(const Numa::VecReal32& samples, const PRBSAnalysisPlan& plan, PRBSComb& comb)
{
    comb = PRBSComb {};
    const std::size_t L = plan.foldLength;
    const std::size_t P = plan.periods;
    // The comparisons are written negated so that NaN is refused as well. Dividing the record size
    // by L, instead of multiplying P by L, cannot overflow. Samples beyond P whole periods are
    // ignored.
    if (L < 2 || P == 0 || plan.length == 0 || !(plan.clock > 0.0) || !(plan.sampleRate > 0.0) ||
        !(plan.bandwidth >= 0.0) || !std::isfinite(plan.gridFrequency) || !std::isfinite(plan.tuningOffset) ||
        !std::isfinite(plan.clock) || !std::isfinite(plan.bandwidth) || samples.GetSize() / L < P)
        return errorParameter;
    // Spacing of the comb lines. K lines on each side cover at least half the bandwidth: with 10
    // MHz and a spacing of 0.3 MHz, 5 / 0.3 = 16.7 gives K = 17 and 35 lines.
    const double d = plan.clock / plan.length;
    const double K = std::ceil(plan.bandwidth / 2.0 / d);
    // Lines on both sides of the centre must fit in one transform without sharing bins. The bound
    // also keeps K small enough for the integer conversion further down.
    if (!(2.0 * K + 1.0 <= static_cast<double>(L)))
        return errorParameter;
    // The grid is the first multiple of the spacing at or above the wanted frequency. For 100.1
    // MHz and a spacing of 0.5 MHz, g is 100.5 MHz and o is 0.4 MHz; o stays below one spacing.
    const double g = std::ceil(plan.gridFrequency / d) * d;
    const double o = g - plan.gridFrequency;
    const double fs = plan.sampleRate;
    // The IF centre is taken to sit at a quarter of the sample rate. Adding the grid offset and
    // removing the tuner's own offset gives the frequency at which the centre line lies in the
    // record.
    const double shift = o + fs / 4.0 - plan.tuningOffset;
    double w = kPRBSNorm500TwoPi * shift / fs;
    if (plan.negateMixing)
        w = -w;
    // Brings the step to at most half a turn either way, so the single correction per sample in
    // the loop is enough to keep phi in range.
    w = std::remainder(w, kPRBSNorm500TwoPi);

    // Mix and fold in one pass; the phase is accumulated and kept within one turn.
    Numa::VecCplx64 acc(L);
    acc.SetZero();
    double phi = 0.0;
    const float* x = samples.data();
    for (std::size_t p = 0; p < P; ++p) {
        const float* row = x + p * L;
        for (std::size_t m = 0; m < L; ++m) {
            // phi runs on across the row ends and is not reset. The mixing need not repeat with
            // the period, so the rows can be summed only after each sample has been turned by its
            // own phase.
            acc[m] += static_cast<double>(row[m]) * Numa::Cplx64(std::cos(phi), std::sin(phi));
            phi += w;
            if (phi > std::numbers::pi)
                phi -= kPRBSNorm500TwoPi;
            else if (phi < -std::numbers::pi)
                phi += kPRBSNorm500TwoPi;
        }
    }
    Numa::VecCplx64 X;
    Numa::FT::Forward(X, acc);

    const auto k = static_cast<std::size_t>(K);
    const std::size_t M = 2 * k + 1;
    comb.freqs.Resize(M);
    comb.lines.Resize(M);
    const double offset = plan.subtractGridOffset ? -o : o;
    // Frequencies are relative to plan.gridFrequency, not absolute. In the example above, the
    // centre line stands at +0.4 MHz, or at -0.4 MHz when the grid offset is subtracted.
    for (std::size_t i = 0; i < M; ++i)
        comb.freqs[i] = (static_cast<double>(i) - K) * d + offset;
    for (std::size_t i = 0; i <= k; ++i)
        comb.lines[k + i] = X[i];
    for (std::size_t i = 0; i < k; ++i)
        comb.lines[i] = X[L - k + i];
    // Relative to the centre line, in level and phase. Without a centre line (no comb: the
    // source is dead) there is nothing to normalise against, and a comb of -400 dB lines
    // must not pass for a measurement.
    const Numa::Cplx64 centre = comb.lines[k];
    // The negated comparison catches zero and NaN, the second test infinity.
    if (!(std::abs(centre) > 0.0) || !std::isfinite(std::abs(centre))) {
        comb = PRBSComb {};
        return errorFailed;
    }
    // centre is a copy, so dividing lines[k] by itself midway does not disturb the lines after it.
    // The centre ends up at 0 dB and zero phase.
    for (std::size_t i = 0; i < M; ++i)
        comb.lines[i] /= centre;
    comb.spacing = d;
    comb.grid = g;
    comb.centre = static_cast<std::int32_t>(k);
    return noError;
}

// Start levels only: the caller still has to set span and samples. Plan modes 0 and 1 keep the
// lower gain settings on any board revision.
cCalibration500::PRBSAcquisition cCalibration500::PRBSLevels(std::int32_t planMode, std::uint32_t boardRevision)
{
    PRBSAcquisition a;
    if (planMode != 0 && planMode != 1 && boardRevision >= kPRBSNorm500HighLevelBoard) {
        a.rfAtten = 10.0;
        a.atten20dB = true;
        a.ifAtten = 10.0;
        a.ifVga = 20.0;
    } else {
        a.rfAtten = 15.0;
        a.atten20dB = false;
        a.ifAtten = 24.0;
        a.ifVga = 12.0;
    }
    return a;
}

// Like PRBSLevels, without a plan mode and with a settling time. AcquirePRBS waits that time in
// each attempt, so one overrange costs three seconds more.
cCalibration500::PRBSAcquisition cCalibration500::HighPhaseLevels(std::uint32_t boardRevision)
{
    PRBSAcquisition a;
    a.rfAtten = 10.0;
    if (boardRevision >= kPRBSNorm500HighLevelBoard) {
        a.ifAtten = 17.0;
        a.ifVga = 20.0;
    } else {
        a.ifAtten = 20.0;
        a.ifVga = 12.0;
    }
    a.settleMs = kPRBSNorm500HighPhaseSettleMs;
    return a;
}

// Tunes, sets up and records, trying again with more attenuation only on an ADC overrange; any
// other result ends the loop at once. acq is changed in place and tells the caller the attempts
// and the attenuations reached. When the attempts run out, the overrange status is returned.
Status cCalibration500::AcquirePRBS(double freq, PRBSAcquisition& acq, Numa::VecReal32& samples, double* tuningOffset,
                                    bool* lo1HighSide)
{
    Status status = noError;
    // No increment in the loop header: an attempt counts once data has been requested, and a
    // failed setup returns without being counted.
    for (acq.attempts = 0; acq.attempts < kPRBSMaxAttempts;) {
        (void)dataManager.SetCenterFreq(freq, false, -1.0);
        status = SetupHwForCalibration(acq.span, acq.samples, acq.mfc10dB, acq.atten20dB, acq.preamp, acq.meAmp,
                                       acq.rfAtten, acq.ifVga, acq.ifAtten, false);
        if (status != noError)
            return status;
        if (acq.settleMs != 0)
            rfControl.SynchronizedSleep(acq.settleMs);
        // Copied into a zeroed record, so without current settings the offset is 0 and LO1 counts
        // as being on the low side. Read after tuning and setup, since it describes the tuning
        // just made.
        KVX_API::CenterFreqSettings tuning {};
        if (const KVX_API::CenterFreqSettings* p = m_hw.GetCurrentFreqSettings())
            tuning = *p;
        if (tuningOffset != nullptr)
            *tuningOffset = tuning.CenterFreqOffset;
        if (lo1HighSide != nullptr)
            *lo1HighSide = tuning.LO1HighSide != 0;
        // Selected again in each attempt, after the setup. Putting the wide filter back is left to
        // the caller's PRBSNorm500Scope.
        if (acq.narrowFilter)
            m_hw.SetNarrowFilterSelect(true);
        // CalGP_AcquireADcData takes its record length from this member. It is put back before the
        // status is examined, so no return path leaves the borrowed length behind.
        const std::uint32_t previous = m_adcSampleCount;
        m_adcSampleCount = acq.samples;
        status = CalGP_AcquireADcData(samples);
        m_adcSampleCount = previous;
        ++acq.attempts;
        if (status != errorADCOverrange)
            return status;
        // IF attenuation is used up first. From 24 dB it goes to 27 and 30; the next step would
        // give 33, so it is held at 31 and RF rises by 3 dB, 4 dB more in total. From there on
        // only RF rises.
        acq.ifAtten += kPRBSNorm500BackoffStep;
        if (acq.ifAtten > kPRBSNorm500MaxIFAtten) {
            acq.ifAtten = kPRBSNorm500MaxIFAtten;
            acq.rfAtten += kPRBSNorm500BackoffStep;
        }
        KVX_LOG(KVX_API::LOG_CAL, "AcquirePRBS overrange, IF atten %1.1f dB, RF atten %1.1f dB", acq.ifAtten,
                acq.rfAtten);
    }
    return status;
}

// The outputs are emptied first and filled only on success, so a caller can't mistake old data for
// a new response. The frequencies are offsets from freq.
Status cCalibration500::MeasurePRBSResponse(double freq, Numa::VecReal64& freqs, Numa::VecReal32& levels,
                                            Numa::VecReal32& phases, bool* lo1HighSide)
{
    PRBSNorm500Scope scope(dataManager, m_hw);
    freqs.Resize(0);
    levels.Resize(0);
    phases.Resize(0);
    PhaseCalibInfo info;
    m_constants->GetPRBSNorm()->GetCalibInfo(&info);
    double fs = 0.0;
    if (const Status st = dataManager.GetADCSampleRate(&fs); st != noError)
        return st;
    PRBSAcquisition acq = PRBSLevels(info.mode, prbsNorm500BoardRevision(m_hw));
    acq.span = info.span;
    acq.samples = info.samples;
    PRBSComb comb;
    if (const Status st = prbsNorm500MeasureComb(*this, freq, acq, prbsNorm500Plan(info, freq, fs), comb, lo1HighSide);
        st != noError)
        return st;
    freqs = comb.freqs;
    prbsNorm500ToDb(comb.lines, levels, phases);
    return noError;
}

// The tuner goes to freq, but the comb is laid around info.prbsNormFreq. The returned frequencies
// are therefore offsets from that one.
Status cCalibration500::MeasureHighPhasePRBSResponse(double freq, Numa::VecReal64& freqs, Numa::VecReal32& levels,
                                                     Numa::VecReal32& phases, bool* lo1HighSide)
{
    PRBSNorm500Scope scope(dataManager, m_hw);
    freqs.Resize(0);
    levels.Resize(0);
    phases.Resize(0);
    HighPhaseCalibInfo info;
    m_constants->GetHighPhase()->GetCalibInfo(&info);
    double fs = 0.0;
    if (const Status st = dataManager.GetADCSampleRate(&fs); st != noError)
        return st;
    PRBSAcquisition acq = HighPhaseLevels(prbsNorm500BoardRevision(m_hw));
    acq.span = info.span;
    acq.samples = info.samples;
    PRBSComb comb;
    if (const Status st =
            prbsNorm500MeasureComb(*this, freq, acq, prbsNorm500Plan(info, info.prbsNormFreq, fs), comb, lo1HighSide);
        st != noError)
        return st;
    freqs = comb.freqs;
    prbsNorm500ToDb(comb.lines, levels, phases);
    return noError;
}

// Subtracts the reference from the comb, levels by spline and phases by index. The table must
// ascend in frequency, and its step must match the comb's spacing for the phases to pair up.
Status cCalibration500::CompareHDR(const PRBSComb& comb, const Numa::VecReal64& refFreqs,
                                   const Numa::VecReal64& refLevels, const Numa::VecReal64& refPhases,
                                   Numa::VecReal64& levelDiff, Numa::VecReal64& phaseDiff)
{
    levelDiff.Resize(0);
    phaseDiff.Resize(0);
    const std::size_t n = refFreqs.GetSize();
    const std::size_t M = comb.lines.GetSize();
    if (n < 2 || refLevels.GetSize() != n || refPhases.GetSize() != n || M == 0)
        return errorFailed;
    Numa::VecReal64 rel(n);
    std::size_t j0 = 0;
    bool found = false;
    for (std::size_t j = 0; j < n; ++j) {
        rel[j] = refFreqs[j] - comb.grid;
        if (!found && rel[j] >= 0.0) {
            j0 = j;
            found = true;
        }
    }
    // The reference phase of line i is at i + j0 - K: the whole comb must lie in the table.
    const auto K = static_cast<std::size_t>(comb.centre);
    // j0 < K is tested first, as j0 - K would wrap around when negative. With K = 17, M = 35 and n
    // = 100, j0 = 20 uses entries 3 to 37, while j0 = 10 is refused.
    if (j0 < K || j0 - K + M > n)
        return errorFailed;
    Numa::VecReal64 mag, ph, refMag;
    Numa::DSPUtils::MagdB(mag, comb.lines);
    Numa::DSPUtils::Phase(ph, comb.lines);
    Numa::Spline spline;
    if (spline.Interpolate(refMag, rel, refLevels, comb.freqs) != 0)
        return errorFailed;
    Numa::VecReal64 dMag(M), dPh(M);
    for (std::size_t i = 0; i < M; ++i) {
        dMag[i] = mag[i] - refMag[i];
        dPh[i] = ph[i] - refPhases[i + j0 - K];
    }
    // Comes before the averaging, which works on the fitted phases. The outputs are still empty
    // here, so a failed fit leaves them so.
    if (const Status st = FitLinearPhase(dPh, true); st != noError)
        return st;
    Numa::DSPUtils::MovingAverage(levelDiff, dMag, kPRBSNorm500SmoothLength);
    Numa::DSPUtils::MovingAverage(phaseDiff, dPh, kPRBSNorm500SmoothLength);
    return noError;
}

Status cCalibration500::MeasureHDRPRBSResponse(double freq, Numa::VecReal64& freqs, Numa::VecReal64& levelDiff,
                                               Numa::VecReal64& phaseDiff)
{
    PRBSNorm500Scope scope(dataManager, m_hw);
    freqs.Resize(0);
    levelDiff.Resize(0);
    phaseDiff.Resize(0);
    HDRNormCalibInfo info;
    m_constants->GetHDRNorm()->GetCalibInfo(&info);
    double fs = 0.0;
    if (const Status st = dataManager.GetADCSampleRate(&fs); st != noError)
        return st;
    PRBSAcquisition acq;
    acq.span = info.span;
    acq.samples = info.samples;
    acq.mfc10dB = info.mfc10dBAtten != 0;
    acq.atten20dB = info.atten20dB != 0;
    acq.preamp = info.preamp != 0;
    acq.meAmp = info.meAmp != 0;
    acq.rfAtten = info.rfAtten;
    acq.ifVga = info.ifVGA;
    acq.ifAtten = info.ifAtten;
    // Announced to the scope before AcquirePRBS runs, so the wide filter returns even if the setup
    // fails.
    acq.narrowFilter = true;
    scope.narrowSelected();
    Numa::VecReal32 x;
    double t = 0.0;
    if (const Status st = AcquirePRBS(freq, acq, x, &t, nullptr); st != noError)
        return st;
    PRBSAnalysisPlan plan = prbsNorm500Plan(info, freq, fs);
    // Only the fold doubles. The line spacing still comes from clock / length, and one period
    // simply covers twice as many samples.
    plan.foldLength = 2 * info.length;  // the high-resolution source: two samples a chip
    plan.tuningOffset = t;
    plan.negateMixing = true;
    PRBSComb comb;
    if (const Status st = AnalysePRBS(x, plan, comb); st != noError)
        return st;
    Numa::VecReal64 rf, rl, rp;
    GetHDRNormCorrection().GetResponse(rf, rl, rp);
    if (const Status st = CompareHDR(comb, rf, rl, rp, levelDiff, phaseDiff); st != noError)
        return st;
    // Set last: frequencies are present only when both difference curves are.
    freqs = comb.freqs;
    return noError;
}

// Without a valid table there is nothing to do, which counts as success and leaves the present
// normalisation alone.
Status cCalibration500::CalPRBSNorm500_Normalize()
{
    PRBSNormCalibConstant& table = *m_constants->GetPRBSNorm();
    if (!table.IsValid())
        return noError;
    PhaseCalibInfo info;
    table.GetCalibInfo(&info);
    (void)SelectNormalizationSource(kPRBSNorm500SourcePRBS);
    Numa::VecReal64 f;
    Numa::VecReal32 levels, phases;
    bool high = false;
    // The source is switched off again before the status is examined, so a failure can't leave the
    // PRBS feeding the signal path.
    Status status = MeasurePRBSResponse(info.measurementFreq, f, levels, phases, &high);
    (void)SelectNormalizationSource(kPRBSNorm500SourceNone);
    // A failed measurement hands nothing over: the last good normalisation stays in force.
    if (status != noError)
        return status;
    status = m_ifNorm[0].ComputeNormCorrection(f, levels, phases);
    // The result is held once, in m_ifNorm[0], but both of the first two corrections are told
    // about it.
    for (std::size_t i = 0; i < 2; ++i) {
        m_corrections[i].SetIFNormUpdated();
        m_corrections[i].SetPRBSNormAvailable(true);
    }
    return status;
}

// Same sequence as CalPRBSNorm500_Normalize: source on, measure, source off, and only then look at
// the status. A failure leaves the stored HDR data and the correction flags untouched.
Status cCalibration500::NormHDR_PRBS500_Run()
{
    HDRNormCalibInfo info;
    m_constants->GetHDRNorm()->GetCalibInfo(&info);
    (void)SelectNormalizationSource(kPRBSNorm500SourceHDR);
    Numa::VecReal64 f, levelDiff, phaseDiff;
    Status status = MeasureHDRPRBSResponse(info.measurementFreq, f, levelDiff, phaseDiff);
    (void)SelectNormalizationSource(kPRBSNorm500SourceNone);
    if (status != noError)
        return status;
    status = m_hdrNorm[0].SetNormData(f, levelDiff, phaseDiff);
    ChannelCorrection& hdr = m_corrections[kHDRCorrection];
    // The stored response was built from earlier data, so it is marked stale after the new data is
    // in place.
    hdr.SetResponseStale();
    hdr.SetHDRCorrectionEnable(true);
    hdr.SetCorrectionEnabled(true);
    return status;
}

}  // namespace KVX500_API
