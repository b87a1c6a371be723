/*
 * Builds the level and phase response from which the channel filter and the trace correction are
 * made. Setters store tuning, flags and calibration data under m_mutex; RefreshChannelResponse
 * then compares them with the parameters of the last build and recomputes only when something
 * differs. The LF path mirrors its data round 0 Hz, the IF path combines the IF response with
 * normalisation, RF channel response and external correction, and the HDR path takes its
 * normalisation data as delivered. A rebuild marks filter and trace stale. GetChannelResponse
 * computes a separate report with absolute level and opposite sign.
 */
#include "family500/calconst/ChannelCorrection500.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/calkit/correction_design.hpp"
#include "family500/calconst/NormCorrection.hpp"
#include "family500/calconst/ReferenceResponse.hpp"
#include "numa/DSPUtils.hpp"
#include "numa/FFT.hpp"
#include "numa/FIRFilter.hpp"
#include "numa/UnitConversion.hpp"
#include "numa/VecUtils.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

// Parameters compare as stored bits: -1.0 marks "never computed" and NaN never matches.
bool chanCorr500Differs(double a, double b) { return std::bit_cast<std::uint64_t>(a) != std::bit_cast<std::uint64_t>(b); }

// The LF near-zero segment is at most this many points (its span is a few hundred kHz).
constexpr std::size_t kChanCorr500MaxFinePoints = std::size_t(1) << 20;

Numa::VecReal64 chanCorr500MovingAverage(const Numa::VecReal64& v, std::size_t n)
{
    Numa::VecReal64 out;
    Numa::DSPUtils::MovingAverage(out, v, n);
    return out;
}

// Makes a response relative to its centre point, taken as element size / 2: index 2 of 5 points,
// and also index 2 of 4. The value is copied before the loop because the loop overwrites that
// element too.
void chanCorr500SubtractMiddle(Numa::VecReal64& v)
{
    if (v.IsEmpty())
        return;
    const double mid = v[v.GetSize() / 2];
    for (double& x : v)
        x -= mid;
}

// a += b where both have the same length; nothing otherwise.
bool chanCorr500AddTo(Numa::VecReal64& a, const Numa::VecReal64& b, double sign = 1.0)
{
    // Several callers ignore the result and rely on this: a term whose interpolation failed has
    // another length, so it is left out instead of being read past its end.
    if (a.GetSize() != b.GetSize())
        return false;
    for (std::size_t k = 0; k < a.GetSize(); ++k)
        a[k] += sign * b[k];
    return true;
}

Numa::VecReal64 chanCorr500Shifted(const Numa::VecReal64& v, double by)
{
    Numa::VecReal64 out(v);
    for (double& x : out)
        x += by;
    return out;
}

}  // namespace

ChannelCorrection::ChannelCorrection()
    : m_hermite(std::make_unique<Numa::CubicHermiteInterpolation>()),
      m_spline(std::make_unique<Numa::Spline>()),
      m_fir(std::make_unique<Numa::FIRFilter>()),
      m_ft(std::make_unique<Numa::FT>())
{}

// Defined here, where the numa headers make the helper types complete, because unique_ptr needs
// the complete type to delete its object.
ChannelCorrection::~ChannelCorrection() = default;

// --- stored state ----------------------------------------------------------------------

void ChannelCorrection::SetSampleRateAndBandwidth(double sampleRate, double bandwidth)
{
    std::lock_guard lock(m_mutex);
    m_sampleRate = sampleRate;
    m_bandwidth = bandwidth;
}

// On the IF path a changed offset is noticed by comparison at the next refresh. On the LF path
// ComputeLFPathResponse replaces the value with its own remainder.
void ChannelCorrection::SetTuningOffset(double hz)
{
    std::lock_guard lock(m_mutex);
    m_tuningOffset = hz;
}

void ChannelCorrection::SetCenterFreqFlag(std::uint8_t) {}

void ChannelCorrection::SetSidebandFlag(std::uint8_t flag)
{
    std::lock_guard lock(m_mutex);
    m_sidebandFlag = flag != 0;
}

// Only stores the centre. The next refresh compares it with the centre of the last build, and
// InHighBand chooses the phase source by it.
void ChannelCorrection::SetTunedCenterFreq(double hz)
{
    std::lock_guard lock(m_mutex);
    m_ctrFreqHz = hz;
}

// State 1 selects the second RF response table and any other value the first; see
// ComputeRFChannelResponse.
void ChannelCorrection::SetPreampEnable(std::uint32_t state)
{
    std::lock_guard lock(m_mutex);
    m_preampState = state;
}

// The pointer is kept without ownership and dereferenced by later requests, so the object must
// live until another pointer or null replaces it. Null means that no normalisation is applied.
void ChannelCorrection::SetIFNormCorrection(IFNormCorrection* correction)
{
    std::lock_guard lock(m_mutex);
    m_ifNormCorrection = correction;
}

bool ChannelCorrection::GetIFNormEnable()
{
    std::lock_guard lock(m_mutex);
    return m_ifNormEnable;
}

void ChannelCorrection::SetIFNormEnable(bool enable)
{
    std::lock_guard lock(m_mutex);
    m_ifNormEnable = enable;
}

bool ChannelCorrection::IsCorrectionEnabled()
{
    std::lock_guard lock(m_mutex);
    return m_correctionEnabled;
}

void ChannelCorrection::SetCorrectionEnabled(bool enable)
{
    std::lock_guard lock(m_mutex);
    m_correctionEnabled = enable;
}

bool ChannelCorrection::GetBandEdgeEnable()
{
    std::lock_guard lock(m_mutex);
    return m_bandEdgeEnable;
}

void ChannelCorrection::SetBandEdgeEnable(bool enable)
{
    std::lock_guard lock(m_mutex);
    m_bandEdgeEnable = enable;
}

bool ChannelCorrection::GetPRBSNormAvailable()
{
    std::lock_guard lock(m_mutex);
    return m_prbsNormAvailable;
}

void ChannelCorrection::SetPRBSNormAvailable(bool available)
{
    std::lock_guard lock(m_mutex);
    m_prbsNormAvailable = available;
}

bool ChannelCorrection::GetHDRPath()
{
    std::lock_guard lock(m_mutex);
    return m_hdrPath;
}

void ChannelCorrection::SetHDRPath(bool hdrPath)
{
    std::lock_guard lock(m_mutex);
    m_hdrPath = hdrPath;
}

bool ChannelCorrection::GetHDRCorrectionEnable()
{
    std::lock_guard lock(m_mutex);
    return m_hdrCorrectionEnable;
}

void ChannelCorrection::SetHDRCorrectionEnable(bool enable)
{
    std::lock_guard lock(m_mutex);
    m_hdrCorrectionEnable = enable;
    // Done for either value of enable: a recorded response from SetIFResponseCalibration no longer
    // counts as present after this call.
    m_storedResponsePresent = false;
    m_responseDataPresent = true;
}

void ChannelCorrection::SetHDRNormCorrection(HDRNormCorrection* correction)
{
    std::lock_guard lock(m_mutex);
    m_hdrNormCorrection = correction;
}

void ChannelCorrection::SetExternalCorrection(std::shared_ptr<KVX_API::ExternalCorrectionBase> correction)
{
    std::lock_guard lock(m_mutex);
    m_extCorrection = std::move(correction);
}

// Forces the external correction to be read again at the next refresh although the centre is
// unchanged. The flag is cleared once a rebuild has succeeded.
void ChannelCorrection::InvalidateExternalCorrection()
{
    std::lock_guard lock(m_mutex);
    m_extCorrectionStale = true;
}

void ChannelCorrection::SetExternalGain(double dB)
{
    std::lock_guard lock(m_mutex);
    m_extGain.dB = dB;
    // The factor undoes the gain as a voltage ratio: 20 dB is a ratio of 10, so the factor is 0.1.
    m_extGain.correctionFactor = 1.0 / Numa::UnitConversion::dB2VoltageRatio(dB);
    // The trace correction carries the gain: the next trace request rebuilds it.
    m_traceStale = true;
}

void ChannelCorrection::SetBandEdges(double low, double high)
{
    std::lock_guard lock(m_mutex);
    m_ifResponse.bandLow = low;
    m_ifResponse.bandHigh = high;
}

// Returns the reference frequency handed to SetIFResponseData, not a value derived from the second
// band's edges.
double ChannelCorrection::GetSecondBandFreq()
{
    std::lock_guard lock(m_mutex);
    return m_ifResponse.refFreq;
}

void ChannelCorrection::SetSecondBandEdges(double low, double high)
{
    std::lock_guard lock(m_mutex);
    m_ifResponse.secondBandLow = low;
    m_ifResponse.secondBandHigh = high;
}

void ChannelCorrection::SetBandIndices(std::int32_t, std::int32_t) {}

// Counts only off the HDR path and while the IF normalisation is valid. If it is not valid yet,
// the flag stays pending until a later IF or HDR rebuild clears it.
void ChannelCorrection::SetIFNormUpdated()
{
    std::lock_guard lock(m_mutex);
    m_ifNormUpdated = true;
}

// --- input data ------------------------------------------------------------------------

void ChannelCorrection::SetIFResponseData(bool lfPath, const Numa::VecReal64& freqs, const Numa::VecReal64& values,
                                          double refFreq, double shift)
{
    std::lock_guard lock(m_mutex);
    // The flags change before the data are checked. Rejected data therefore leave the response
    // marked as absent, while the arrays of the previous call stay in place.
    m_storedResponsePresent = false;
    m_lfPath = lfPath;
    m_responseDataPresent = true;
    if (freqs.IsEmpty() || values.IsEmpty()) {
        m_responseDataPresent = false;
        return;
    }
    if (freqs.GetSize() != values.GetSize()) {
        KVX_LOG(KVX_API::LOG_ERROR, "ChannelCorrection::SetIFResponseData(): %zu frequencies but %zu values, not used",
                freqs.GetSize(), values.GetSize());
        m_responseDataPresent = false;
        return;
    }
    m_ifResponse.freqs = freqs;
    m_ifResponse.values = values;
    m_ifResponse.refFreq = refFreq;
    m_ifResponse.shift = shift;
    // The LF path works on absolute frequencies, the IF path on offsets from refFreq: with refFreq
    // at 30 MHz, a point at 32 MHz becomes +2 MHz. The later code takes the middle element of the
    // IF grid as the tuned centre, so the frequencies must lie evenly round refFreq.
    m_ifResponse.grid = lfPath ? freqs : chanCorr500Shifted(freqs, -refFreq);
    // Sized to the new grid at once, so that the terms combined point by point have matching
    // lengths even before the first rebuild.
    m_rfChanResponse = Numa::VecReal64(m_ifResponse.grid.GetSize(), 0.0);
    m_extResponse.response = Numa::VecReal64(freqs.GetSize(), 0.0);
    m_extResponse.interpolated = Numa::VecReal64(freqs.GetSize(), 0.0);
    // New data take effect at the next request even without a retune.
    m_msmtParams.ctrFreqHz = -1.0;
}

void ChannelCorrection::SetNormalizationData(std::uint8_t which, const Numa::VecReal64& offsetFreqs,
                                             const Numa::VecReal64& centreFreqs, const Numa::MatReal64& values)
{
    std::lock_guard lock(m_mutex);
    // The same index rule as in ComputeRFChannelResponse, which reads slot 1 for preamplifier
    // state 1 and slot 0 otherwise.
    RFChanResponse& r = m_rfChanResp[which == 1 ? 1 : 0];
    r.offsetFreqs = offsetFreqs;
    r.centreFreqs = centreFreqs;
    r.values = values;
    m_msmtParams.ctrFreqHz = -1.0;
}

void ChannelCorrection::SetResponseData(const Numa::VecReal64& freqs, const Numa::VecReal64& second,
                                        const Numa::VecReal64& phase, double value1, double value2)
{
    std::lock_guard lock(m_mutex);
    // Withdrawn first and set again only at the end, so each early return leaves the high-band
    // phase unused instead of applying the previous one.
    m_highPhaseValid = false;
    if (phase.GetSize() != kHighPhasePoints || freqs.GetSize() != kHighPhasePoints) {
        KVX_LOG(KVX_API::LOG_ERROR,
                "ChannelCorrection::SetResponseData(): %zu phases at %zu frequencies, %zu expected; high-band phase "
                "not used",
                phase.GetSize(), freqs.GetSize(), kHighPhasePoints);
        return;
    }
    const ReferenceResponse reference = LoadReferenceResponse(kIFReferenceResponseFile, kIFReferencePoints);
    if (reference.size() != kHighPhasePoints)
        return;  // the loader logged why
    // What is kept is the difference from the reference, whose imaginary part serves here as the
    // phase. The linear fit then works on this local copy, so a failed fit does not touch the
    // members.
    Numa::VecReal64 deviation(phase.GetSize());
    for (std::size_t k = 0; k < phase.GetSize(); ++k)
        deviation[k] = phase[k] - reference[k].imag();
    if (FitLinearPhase(deviation, true) != noError)
        return;
    m_highPhase.freqs = freqs;
    m_highPhase.second = second;
    m_highPhase.value1 = value1;
    m_highPhase.value2 = value2;
    m_highPhase.deviation = std::move(deviation);
    m_highPhaseValid = true;
    m_msmtParams.ctrFreqHz = -1.0;
}

void ChannelCorrection::SetPhaseData(Numa::VecReal64& phase, bool unwrap)
{
    // A fit that cannot be made leaves the phase as it was.
    (void)FitLinearPhase(phase, unwrap);
}

// Raises the HDR flag only, so it leads to a rebuild when the HDR path is selected and its
// normalisation data are available.
void ChannelCorrection::SetResponseStale()
{
    std::lock_guard lock(m_mutex);
    m_hdrNormUpdated = true;
}

Status ChannelCorrection::SetIFResponseCalibration(bool lfPath, const Numa::VecReal64& freqs,
                                                   const Numa::VecReal64& magnitudes,
                                                   const Numa::VecReal64& phasesDeg)
{
    std::lock_guard lock(m_mutex);
    const std::size_t n = freqs.GetSize();
    // Checked before anything is stored: a mismatch leaves the path selection and the earlier
    // recorded response as they were.
    if (magnitudes.GetSize() != n || phasesDeg.GetSize() != n) {
        KVX_LOG(KVX_API::LOG_ERROR,
                "ChannelCorrection::SetIFResponseCalibration(): %zu frequencies, %zu magnitudes, %zu phases; not used",
                n, magnitudes.GetSize(), phasesDeg.GetSize());
        return errorParameter;
    }
    m_lfPath = lfPath;
    if (n == 0) {
        // Nothing was recorded: the correction has no recorded response to apply.
        m_storedResponse = StoredResponse();
        m_storedResponsePresent = false;
        return noError;
    }
    m_storedResponse.freqs = lfPath ? freqs : chanCorr500Shifted(freqs, -kFinalIF);
    m_storedResponse.magnitudes.Resize(n);
    m_storedResponse.phases.Resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Kept with the sign of the correction, as the other internal responses are, and with the
        // phase in radians: a recorded +1.5 dB and 90 degrees become -1.5 dB and -pi/2.
        // GetChannelResponse turns sign and unit back for its own arrays.
        m_storedResponse.magnitudes[k] = -magnitudes[k];
        m_storedResponse.phases[k] = -phasesDeg[k] * std::numbers::pi / 180.0;
    }
    m_storedResponsePresent = true;
    m_filterStale = true;
    m_traceStale = true;
    return noError;
}

// --- response build --------------------------------------------------------------------

bool ChannelCorrection::InHighBand() const { return m_ctrFreqHz >= kHighBandLow && m_ctrFreqHz < kHighBandHigh; }

void ChannelCorrection::LogCentreChange() const
{
    KVX_LOG(KVX_API::LOG_CHAN_CORR, "CC: m_msmtParams.crCtrFreqHz()  prev: %1.2f MHz, new: %1.2f MHz  ",
            m_msmtParams.crCtrFreqHz() / 1e6, m_ctrFreqHz / 1e6);
}

Status ChannelCorrection::NegatedExternalValues(const Numa::VecReal64& f, Numa::VecReal64& out)
{
    // Filled with zeros before anything can fail. Callers may then ignore the status and still get
    // 0 dB at the length of f.
    out = Numa::VecReal64(f.GetSize(), 0.0);
    if (!m_extCorrection || f.IsEmpty())
        return noError;
    Numa::VecReal64 dB;
    const Status st = m_extCorrection->GetCorrections(dB, f);
    if (st != noError || dB.GetSize() != f.GetSize()) {
        KVX_LOG(KVX_API::LOG_ERROR, "ChannelCorrection: external correction not available (%d), 0 dB used", st);
        // A call that succeeds but returns the wrong number of values is also reported as an
        // error.
        return st != noError ? st : errorNumaException;
    }
    for (std::size_t k = 0; k < f.GetSize(); ++k)
        out[k] = -dB[k];
    return noError;
}

// Takes the lock for the update. UpdateChannelResponse does not lock, so other callers must
// already hold m_mutex.
Status ChannelCorrection::RefreshChannelResponse(bool& updated)
{
    std::lock_guard lock(m_mutex);
    return UpdateChannelResponse(updated);
}

// Compares the current settings with m_msmtParams, rebuilds the response if needed and records the
// new settings last. An error return comes before that recording, so the next call tries again;
// updated is not written in that case and has a meaning only with noError.
Status ChannelCorrection::UpdateChannelResponse(bool& updated)
{
    Status status = noError;
    bool changed = false;
    if (m_lfPath) {
        // The preamplifier state, sideband flag and normalisation do not enter the LF response, so
        // only the centre and the external correction are tested.
        changed = chanCorr500Differs(m_msmtParams.crCtrFreqHz(), m_ctrFreqHz) || m_extCorrectionStale;
        if (changed) {
            if (const Status st = ComputeLFPathResponse(false))
                return st;
            LogCentreChange();
            m_msmtParams.ctrFreqHz = m_ctrFreqHz;
            m_extCorrectionStale = false;
            m_filterStale = true;
            m_traceStale = true;
            ++m_responseUpdates;
        }
    } else {
        const Numa::VecReal64& grid = m_ifResponse.grid;
        // New input data set the recorded centre to -1.0, which makes this true and forces a
        // rebuild at an unchanged frequency.
        const bool first = m_msmtParams.crCtrFreqHz() < 0.0;
        const bool cfChanged = chanCorr500Differs(m_msmtParams.crCtrFreqHz(), m_ctrFreqHz);
        const bool pathChanged = cfChanged || m_msmtParams.preampState != m_preampState;
        // The RF term depends on centre and preamplifier only, so it is recomputed here and reused
        // when just the tuning offset or a normalisation changes.
        if (pathChanged) {
            if (m_bandEdgeEnable)
                ComputeRFChannelResponse();
            else
                m_rfChanResponse.Set(0.0);
        }
        changed = first || pathChanged;
        const bool extChanged = cfChanged || m_extCorrectionStale;
        if (extChanged) {
            // The external response round the centre, relative to its value there (0 dB
            // when the grid is empty).
            (void)NegatedExternalValues(chanCorr500Shifted(grid, m_ctrFreqHz), m_extResponse.response);
            // The level at the centre is split off and carried as a factor, leaving only the
            // shape. External values of 1.0, 1.5 and 2.0 dB arrive negated as -1.0, -1.5 and -2.0;
            // valueAtCF becomes -1.5 and the response 0.5, 0 and -0.5.
            const double valueAtCF =
                m_extResponse.response.IsEmpty() ? 0.0 : m_extResponse.response[m_extResponse.response.GetSize() / 2];
            for (double& x : m_extResponse.response)
                x -= valueAtCF;
            m_extResponse.valueAtCF = valueAtCF;
            m_extResponse.correctionFactorAtCF = 1.0 / Numa::UnitConversion::dB2VoltageRatio(valueAtCF);
            changed = true;
        }
        changed = changed || chanCorr500Differs(m_msmtParams.tuningOffset, m_tuningOffset);
        if (!m_hdrPath) {
            const IFNormCorrection* norm = m_ifNormCorrection;
            if (norm != nullptr && norm->IsCorrectionValid())
                changed = changed || m_ifNormUpdated;
        } else {
            const HDRNormCorrection* norm = m_hdrNormCorrection;
            // Fetched only to learn whether data exist; the rebuild below reads them again into
            // the response members.
            Numa::VecReal64 f, l, p;
            if (norm != nullptr && norm->GetNormData(f, l, p))
                changed = changed || m_hdrNormUpdated;
        }
        if (!changed)
            changed = m_msmtParams.sidebandFlag != static_cast<std::uint32_t>(m_sidebandFlag);
        if (changed) {
            // The HDR data replace the whole response: the RF term, the external response and the
            // tuning offset are not combined with them.
            if (m_hdrPath) {
                const HDRNormCorrection* norm = m_hdrNormCorrection;
                if (norm == nullptr || !norm->GetNormData(m_respFreqs, m_respMagnitudes, m_respPhases)) {
                    m_respFreqs.Set(0.0);
                    m_respMagnitudes.Set(0.0);
                    m_respPhases.Set(0.0);
                }
            } else {
                status = ComputeRFPathResponse(m_respFreqs, m_respMagnitudes, m_respPhases, m_tuningOffset, grid,
                                               m_ifResponse.values, m_ifResponse.shift, false);
                if (status != noError)
                    return status;
            }
            // Reached only after a successful build. Recording the settings or clearing the flags
            // earlier would hide a failed attempt from the next comparison.
            m_msmtParams.tuningOffset = m_tuningOffset;
            m_msmtParams.preampState = m_preampState;
            m_msmtParams.sidebandFlag = static_cast<std::uint32_t>(m_sidebandFlag);
            LogCentreChange();
            m_msmtParams.ctrFreqHz = m_ctrFreqHz;
            m_ifNormUpdated = false;
            m_hdrNormUpdated = false;
            m_extCorrectionStale = false;
            m_filterStale = true;
            m_traceStale = true;
            ++m_responseUpdates;
        }
    }
    if (changed)
        KVX_LOG(KVX_API::LOG_CHAN_CORR, "CC: Channel response was updated");
    updated = changed;
    return status;
}

// Combines the IF-path terms on the grid: normalise level and phase, read them at the shifted
// frequencies, add the RF term, set the centre to 0 dB, add the external response, and invert for
// the other sideband. With reporting set, the absolute external level and gain are added and the
// external members are left alone.
Status ChannelCorrection::ComputeRFPathResponse(Numa::VecReal64& f, Numa::VecReal64& m, Numa::VecReal64& p,
                                                double tuningOffset, const Numa::VecReal64& grid,
                                                const Numa::VecReal64& values, double shift, bool reporting)
{
    const std::size_t n = grid.GetSize();
    // An empty grid must stop here, since the centre element n / 2 is read further down.
    if (n == 0 || values.GetSize() != n)
        return Numa::NUMA_ERR_SIZE;
    Numa::VecReal64 M(values), F(grid), P(n, 0.0);

    // IF normalisation: the change of the IF response since the factory measurement.
    const IFNormCorrection* ifNorm = m_ifNormCorrection;
    Numa::VecReal64 D, E, phaseDiff, G;
    // As used here, D holds the frequencies, E the level differences and G the phases of the
    // normalisation. Within the high band the phase comes from the data of SetResponseData
    // instead, and is left out if those are not valid.
    if (m_ifNormEnable && ifNorm != nullptr && ifNorm->GetNormData(D, E, phaseDiff, G)) {
        const bool highBand = InHighBand();
        Numa::VecReal64 t;
        if (highBand) {
            if (m_highPhaseValid &&
                m_hermite->Interpolate(t, m_highPhase.freqs, chanCorr500MovingAverage(m_highPhase.deviation, 3),
                                       grid) == 0)
                chanCorr500AddTo(P, t);
            // Only the ripple of the level difference.
            chanCorr500AddTo(E, chanCorr500MovingAverage(E, 15), -1.0);
        } else if (m_hermite->Interpolate(t, D, chanCorr500MovingAverage(G, 3), grid) == 0) {
            chanCorr500AddTo(P, t);
        }
        Numa::VecReal64 N, Q;
        // The level change is subtracted, and so is the minimum phase belonging to it, to keep
        // level and phase consistent. This must precede the shift of F below, because N is still
        // given at the unshifted grid points.
        if (m_hermite->Interpolate(N, D, chanCorr500MovingAverage(E, 3), grid) == 0 && N.GetSize() == n) {
            chanCorr500AddTo(M, N, -1.0);
            if (ComputeMinimumPhase(F, N, Q) == noError)
                chanCorr500AddTo(P, Q, -1.0);
        }
    }

    // The point at offset x takes the response found at x + s. With no shift and a tuning offset
    // of +2 MHz the centre reads the response at +2 MHz, or at -2 MHz when the sideband flag
    // reverses the sign.
    double s = shift + tuningOffset;
    if (m_sidebandFlag)
        s = -s;
    for (double& x : F)
        x += s;

    Numa::VecReal64 R, S;
    // M and P are both read at the same shifted frequencies, so each level keeps the phase that
    // belongs to it.
    if (const int st = m_spline->Interpolate(R, grid, M, F))
        return st;
    if (const int st = m_spline->Interpolate(S, grid, P, F))
        return st;

    if (m_bandEdgeEnable) {
        Numa::VecReal64 U, V;
        if (const int st = m_hermite->Interpolate(U, grid, m_rfChanResponse, chanCorr500Shifted(grid, m_tuningOffset)))
            return st;
        // The finished sum is flipped once more below. Flipping this term beforehand cancels that,
        // so its level comes out in the order of the RF offsets. Its phase must be computed after
        // this flip to match.
        if (m_sidebandFlag)
            Numa::VecUtils::Flip(U);
        if (const Status st = ComputeMinimumPhase(F, U, V))
            return st;
        chanCorr500AddTo(R, U);
        chanCorr500AddTo(S, V);
    }
    // Done before the external terms are added; afterwards it would remove the absolute level that
    // the report has to carry.
    chanCorr500SubtractMiddle(R);

    // Uses the external response and centre value left by the last refresh and does not fetch them
    // again. A centre value of -1.5 dB with 10 dB of gain raises each point by 8.5 dB on top of
    // the external shape.
    if (reporting) {
        const double level = m_extResponse.valueAtCF + m_extGain.dB;
        const bool hasExt = m_extResponse.response.GetSize() == n;
        for (std::size_t k = 0; k < n; ++k)
            R[k] += (hasExt ? m_extResponse.response[k] : 0.0) + level;
    } else {
        Numa::VecReal64 X;
        if (m_hermite->Interpolate(X, grid, m_extResponse.response, chanCorr500Shifted(grid, m_tuningOffset)) != 0 ||
            X.GetSize() != n)
            X = Numa::VecReal64(n, 0.0);
        // The tuning offset moves the external shape, so its middle is no longer 0 dB. The shape
        // is set to zero there again and the amount removed goes into the factor below.
        const double ref = X[n / 2];
        for (double& x : X)
            x -= ref;
        chanCorr500AddTo(R, X);
        m_extResponse.interpolated = X;
        // Replaces the factor set by the refresh with one for both parts. A centre value of -1.5
        // dB and a ref of 0.5 dB make -1.0 dB together, a factor of about 1.122.
        m_extResponse.correctionFactorAtCF = (1.0 / Numa::UnitConversion::dB2VoltageRatio(m_extResponse.valueAtCF)) *
                                             (1.0 / Numa::UnitConversion::dB2VoltageRatio(ref));
    }

    if (m_sidebandFlag) {
        // The spectrum is inverted.
        Numa::VecUtils::Flip(R);
        // Mirroring a spectrum conjugates it, so the phase is reversed in order and also changes
        // its sign.
        Numa::VecUtils::Flip(S);
        for (double& x : S)
            x = -x;
    }
    // The result belongs to the grid itself; F only told where to read the input.
    f = grid;
    m = std::move(R);
    p = std::move(S);
    return noError;
}

Status ChannelCorrection::ComputeMinimumPhase(const Numa::VecReal64& f, const Numa::VecReal64& m, Numa::VecReal64& p)
{
    return KVX_API::chdesign::MinimumPhaseOf(f, m, static_cast<std::size_t>(m_halfFftSize), p, m_minPhase);
}

// Interpolates the measured table twice, first between its centre frequencies at the tuned centre,
// then between its offsets onto the grid. The result is relative to the tuned centre.
void ChannelCorrection::ComputeRFChannelResponse()
{
    const Numa::VecReal64& grid = m_ifResponse.grid;
    const std::size_t n = grid.GetSize();
    const RFChanResponse& rec = m_rfChanResp[m_preampState == 1 ? 1 : 0];
    const Numa::VecReal64& B = rec.offsetFreqs;
    const Numa::VecReal64& A = rec.centreFreqs;
    const std::size_t rows = A.GetSize(), cols = B.GetSize();
    // Set to zeros of the grid's length first, so each early return leaves a flat term that can
    // still be added.
    m_rfChanResponse = Numa::VecReal64(n, 0.0);
    if (n == 0 || rows == 0 || cols == 0 || rec.values.GetRows() != rows || rec.values.GetCols() != cols) {
        // A table that was never supplied has no rows and no columns and is passed over silently;
        // only an inconsistent one is logged.
        if (n != 0 && (rows != 0 || cols != 0))
            KVX_LOG(KVX_API::LOG_ERROR, "ChannelCorrection: RF channel response of %zu x %zu values for %zu x %zu points, "
                    "not used", rec.values.GetRows(), rec.values.GetCols(), rows, cols);
        return;
    }
    // The centre frequency in whole MHz, as the table's rows are spaced.
    const double mhz = m_ctrFreqHz / 1e6;
    // The fraction is cut off, not rounded: 1234.7 MHz gives 1234 MHz. The limit keeps the value
    // inside the 32-bit range, outside which the conversion is undefined; larger or non-finite
    // centres use 0 Hz.
    const double c =
        (std::isfinite(mhz) && std::fabs(mhz) < 2.0e9) ? static_cast<double>(static_cast<std::int32_t>(mhz)) * 1e6 : 0.0;
    std::size_t k = 0;
    // Finds the row nearest to the centre. The strict comparison keeps the earlier row when two
    // are equally near.
    for (std::size_t i = 1; i < rows; ++i)
        if (std::fabs(A[i] - c) < std::fabs(A[k] - c))
            k = i;
    // At most three rows on each side of the nearest one take part, clipped at the table's ends:
    // of 10 rows with k = 1, rows 0 to 4 are used.
    const std::size_t lo = k >= 3 ? k - 3 : 0;
    const std::size_t hi = std::min(k + 3, rows - 1);
    Numa::VecReal64 a(hi - lo + 1), col(hi - lo + 1), value(cols);
    for (std::size_t r = lo; r <= hi; ++r)
        a[r - lo] = A[r];
    for (std::size_t i = 0; i < cols; ++i) {
        for (std::size_t r = lo; r <= hi; ++r)
            col[r - lo] = rec.values[r][i];
        double v = 0.0;
        // If the interpolation over the centres fails, the value of the nearest row stands in for
        // this offset.
        value[i] = m_hermite->Interpolate(v, a, col, c) == 0 ? v : rec.values[k][i];
    }
    Numa::VecReal64 term;
    if (m_hermite->Interpolate(term, B, value, grid) != 0 || term.GetSize() != n)
        return;
    chanCorr500SubtractMiddle(term);
    m_rfChanResponse = std::move(term);
}

// Puts the recorded response into the same members that UpdateChannelResponse fills, so whichever
// of the two runs last decides what they hold. It takes no lock itself.
void ChannelCorrection::ApplyStoredResponse()
{
    const StoredResponse& s = m_storedResponse;
    m_respFreqs = s.freqs;
    // Without an offset the recorded values are used unchanged, including their level at the
    // centre; only a shifted response is set to 0 dB there.
    if (m_tuningOffset == 0.0) {
        m_respMagnitudes = s.magnitudes;
        m_respPhases = s.phases;
        return;
    }
    const Numa::VecReal64 x = chanCorr500Shifted(s.freqs, m_tuningOffset);
    // A failed interpolation falls back to the unshifted values, so the arrays keep the length of
    // the frequencies.
    if (m_spline->Interpolate(m_respMagnitudes, s.freqs, s.magnitudes, x) != 0)
        m_respMagnitudes = s.magnitudes;
    if (m_spline->Interpolate(m_respPhases, s.freqs, s.phases, x) != 0)
        m_respPhases = s.phases;
    chanCorr500SubtractMiddle(m_respMagnitudes);
}

// Builds a two-sided response from the one-sided LF data, with a finely spaced section round 0 Hz.
// With reporting set, the result goes to the output pointers, of which each may be null, and the
// response members are kept.
Status ChannelCorrection::ComputeLFPathResponse(bool reporting, Numa::VecReal64* fOut, Numa::VecReal64* mOut,
                                                Numa::VecReal64* pOut)
{
    const Numa::VecReal64& fr = m_ifResponse.freqs;
    const Numa::VecReal64& v = m_ifResponse.values;
    // The section round zero is built from the first three points, which must be positive and
    // ascending so that the seven mirrored frequencies ascend without a repeat.
    if (fr.GetSize() < 3 || v.GetSize() != fr.GetSize())
        return Numa::NUMA_ERR_SIZE;

    // Near zero: mirrored round 0 Hz, the value there 0.5 dB below the first point.
    const Numa::VecReal64 x {-fr[2], -fr[1], -fr[0], 0.0, fr[0], fr[1], fr[2]};
    const Numa::VecReal64 y {v[2], v[1], v[0], v[0] - kLfZeroDropDb, v[0], v[1], v[2]};
    // The number of steps from -fr[2] to fr[2]. If fr[2] were 150 kHz and the step 1 kHz, this
    // would give 300 steps and 301 points. The negated test below also rejects NaN, and the upper
    // limit bounds the allocation.
    const double span = std::floor(2.0 * fr[2] / kLfFineStep);
    if (!(span >= 0.0) || span >= static_cast<double>(kChanCorr500MaxFinePoints))
        return Numa::NUMA_ERR_ARGUMENT;
    Numa::VecReal64 g, w;
    g.Ramp(static_cast<std::size_t>(span) + 1, -fr[2], kLfFineStep);
    if (const int st = m_spline->Interpolate(w, x, y, g))
        return st;

    // The points beyond the first three are used on both sides. With 10 input points and 301 fine
    // ones, q is 7 and the total 315: indices 0 to 6 hold -fr[9] to -fr[3], 7 to 307 the fine
    // section and 308 to 314 fr[3] to fr[9].
    const std::size_t q = fr.GetSize() - 3;
    const std::size_t total = 2 * q + g.GetSize();
    Numa::VecReal64 freqs(total), mags(total), phases;
    for (std::size_t i = 0; i < q; ++i) {
        freqs[i] = -fr[fr.GetSize() - 1 - i];
        mags[i] = v[v.GetSize() - 1 - i];
        freqs[q + g.GetSize() + i] = fr[3 + i];
        mags[q + g.GetSize() + i] = v[3 + i];
    }
    for (std::size_t i = 0; i < g.GetSize(); ++i) {
        freqs[q + i] = g[i];
        mags[q + i] = w[i];
    }
    // Computed before the external response is added, so that response changes the level but not
    // the phase.
    if (const Status st = ComputeMinimumPhase(freqs, mags, phases))
        return st;

    // The external response, relative to its value at the centre frequency.
    Numa::VecReal64 ext;
    (void)NegatedExternalValues(freqs, ext);
    const std::size_t k = KVX_API::chdesign::NearestIndex(freqs, m_ctrFreqHz);
    // The remainder between the tuned centre and the nearest point: 400 Hz for a centre of 1.0004
    // MHz beside a point at 1 MHz. It replaces the stored tuning offset, in a reporting call too.
    m_tuningOffset = m_ctrFreqHz - freqs[k];
    double e0 = 0.0;
    if (const int st = m_hermite->Interpolate(e0, freqs, ext, freqs[k] + m_tuningOffset))
        return st;
    if (reporting) {
        // The report carries the absolute level; the correction's own response stays.
        for (std::size_t i = 0; i < total; ++i)
            mags[i] += m_lfLevelCorrectionAtCF + ext[i] + m_extGain.dB;
        if (fOut != nullptr)
            *fOut = std::move(freqs);
        if (mOut != nullptr)
            *mOut = std::move(mags);
        if (pOut != nullptr)
            *pOut = std::move(phases);
        return noError;
    }
    // The external level at the centre is taken out of the curve and carried by
    // correctionFactorAtCF instead, as on the IF path.
    for (std::size_t i = 0; i < total; ++i) {
        ext[i] -= e0;
        mags[i] += ext[i];
    }
    m_extResponse.valueAtCF = e0;
    m_extResponse.response = std::move(ext);
    m_extResponse.correctionFactorAtCF = 1.0 / Numa::UnitConversion::dB2VoltageRatio(e0);
    m_respFreqs = std::move(freqs);
    m_respMagnitudes = std::move(mags);
    m_respPhases = std::move(phases);
    return noError;
}

// Reports the response in the opposite sign to the internal one and in degrees, without touching
// the response members that the last refresh filled. The external level on the IF path is the one
// from that refresh.
Status ChannelCorrection::GetChannelResponse(Numa::VecReal32& freqs, Numa::VecReal32& magnitudes,
                                             Numa::VecReal32& phases)
{
    std::lock_guard lock(m_mutex);
    Numa::VecReal64 f, m, p;
    Status status = noError;
    if (m_lfPath) {
        status = ComputeLFPathResponse(true, &f, &m, &p);
    } else if (m_hdrPath) {
        const HDRNormCorrection* norm = m_hdrNormCorrection;
        // Missing HDR data give three empty arrays. Their sizes agree, so the fallback below is
        // skipped and the caller gets an empty result with noError.
        if (norm == nullptr || !norm->GetNormData(f, m, p)) {
            f = Numa::VecReal64();
            m = Numa::VecReal64();
            p = Numa::VecReal64();
        }
        for (double& x : f)
            x += kFinalIF;
    } else {
        if (m_bandEdgeEnable)
            ComputeRFChannelResponse();
        // The tuning offset argument is zero here, so the IF response is read without the shift
        // that the correction itself applies for the tuning.
        status = ComputeRFPathResponse(f, m, p, 0.0, m_ifResponse.grid, m_ifResponse.values, m_ifResponse.shift, true);
        for (double& x : f)
            x += kFinalIF;
    }
    // A failed computation is not passed on: the caller gets 0 dB and zero phase over the current
    // grid, with noError. The LF grid is already absolute, the other one is moved up to the final
    // IF.
    if (status != noError || m.GetSize() != f.GetSize() || p.GetSize() != f.GetSize()) {
        f = chanCorr500Shifted(m_ifResponse.grid, m_lfPath ? 0.0 : kFinalIF);
        m = Numa::VecReal64(f.GetSize(), 0.0);
        p = Numa::VecReal64(f.GetSize(), 0.0);
    }
    const std::size_t n = f.GetSize();
    freqs.Resize(n);
    magnitudes.Resize(n);
    phases.Resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        freqs[k] = static_cast<float>(f[k]);
        // Undoes the internal sign: -1.5 dB is reported as +1.5 dB, and a phase of -pi/2 as +90
        // degrees.
        magnitudes[k] = static_cast<float>(-m[k]);
        phases[k] = static_cast<float>(-p[k] * 180.0 / std::numbers::pi);
    }
    return noError;
}

// --- diagnostics -----------------------------------------------------------------------

ChannelCorrection::State ChannelCorrection::GetState() const
{
    // One lock covers the whole copy, so flags, parameters and arrays belong to the same moment
    // and never to a half-finished rebuild.
    std::lock_guard lock(m_mutex);
    State s;
    s.correctionEnabled = m_correctionEnabled;
    s.ifNormEnable = m_ifNormEnable;
    s.prbsNormAvailable = m_prbsNormAvailable;
    s.filterStale = m_filterStale;
    s.traceStale = m_traceStale;
    s.bandEdgeEnable = m_bandEdgeEnable;
    s.extCorrectionEnable = m_extCorrectionEnable;
    s.hdrPath = m_hdrPath;
    s.hdrCorrectionEnable = m_hdrCorrectionEnable;
    s.lfPath = m_lfPath;
    s.sidebandFlag = m_sidebandFlag;
    s.responseDataPresent = m_responseDataPresent;
    s.storedResponsePresent = m_storedResponsePresent;
    s.highPhaseValid = m_highPhaseValid;
    s.extCorrectionStale = m_extCorrectionStale;
    s.hdrNormUpdated = m_hdrNormUpdated;
    s.ifNormUpdated = m_ifNormUpdated;
    s.extGainDb = m_extGain.dB;
    s.correctionFactor = m_extGain.correctionFactor;
    s.extValueAtCF = m_extResponse.valueAtCF;
    s.correctionFactorAtCF = m_extResponse.correctionFactorAtCF;
    s.ctrFreqHz = m_ctrFreqHz;
    s.tuningOffset = m_tuningOffset;
    s.sampleRate = m_sampleRate;
    s.bandwidth = m_bandwidth;
    s.preampState = m_preampState;
    s.refFreq = m_ifResponse.refFreq;
    s.responseShift = m_ifResponse.shift;
    s.bandEdgeLow = m_ifResponse.bandLow;
    s.bandEdgeHigh = m_ifResponse.bandHigh;
    s.secondBandEdgeLow = m_ifResponse.secondBandLow;
    s.secondBandEdgeHigh = m_ifResponse.secondBandHigh;
    s.ifFreqs = m_ifResponse.freqs;
    s.ifValues = m_ifResponse.values;
    s.grid = m_ifResponse.grid;
    s.storedFreqs = m_storedResponse.freqs;
    s.storedMagnitudes = m_storedResponse.magnitudes;
    s.storedPhases = m_storedResponse.phases;
    s.highPhaseFreqs = m_highPhase.freqs;
    s.highPhaseDeviation = m_highPhase.deviation;
    // Index 1 is the table for preamplifier state 1, index 0 the one for the other states.
    for (int i = 0; i < 2; ++i) {
        s.rfOffsetFreqs[i] = m_rfChanResp[i].offsetFreqs;
        s.rfCentreFreqs[i] = m_rfChanResp[i].centreFreqs;
        s.rfValues[i] = m_rfChanResp[i].values;
    }
    // These are the internal values, with the sign of the correction and the phase in radians, so
    // they differ in both from what GetChannelResponse delivers.
    s.respFreqs = m_respFreqs;
    s.respMagnitudes = m_respMagnitudes;
    s.respPhases = m_respPhases;
    s.rfChanResponse = m_rfChanResponse;
    s.extResponse = m_extResponse.response;
    s.extResponseInterp = m_extResponse.interpolated;
    s.lfLevelCorrectionAtCF = m_lfLevelCorrectionAtCF;
    s.ifLevelCorrectionAtOffsetFreq = m_ifLevelCorrectionAtOffsetFreq;
    s.fftSize = m_fftSize;
    s.halfFftSize = m_halfFftSize;
    s.responseUpdates = m_responseUpdates;
    return s;
}

}  // namespace KVX500_API
