// The 300 family's channel correction: its state, change detection and the requests of
// the core (IQ records, filter objects, trace corrections, the reported response).
#include "family300/calconst/ChannelCorrection300.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>

#include "common/channel_correction_filter.hpp"
#include "common/external_correction_base.hpp"
#include "numa/UnitConversion.hpp"
#include "numa/VecUtils.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

namespace chdesign = KVX_API::chdesign;
using KVX_API::LOG_CHAN_CORR;
using KVX_API::LOG_ERROR;

namespace {

// Start and reset value of the remembered parameters. Because same() compares bits, the first
// ordinary number set afterwards counts as a change; 0.0 and -0.0 also count as different, which
// costs no more than an extra rebuild.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parameters are compared bit for bit: a NaN "never computed" differs from everything.
bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// An empty row or a single finite value passes, so callers check the length themselves. For 1, 2,
// 2 the test fails at k = 2; writing it as !(a > b) also rejects a NaN.
bool strictlyIncreasing(const Numa::VecReal64& f)
{
    for (std::size_t k = 0; k < f.GetSize(); ++k) {
        if (!std::isfinite(f[k]) || (k > 0 && !(f[k] > f[k - 1])))
            return false;
    }
    return true;
}

// True for an empty vector, so this does not replace a length check.
bool allFinite(const Numa::VecReal64& v)
{
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

// --- IF normalisation ----------------------------------------------------------------

IFNormCorrection::IFNormCorrection() = default;
IFNormCorrection::~IFNormCorrection() = default;

// Stores the row that Update subtracts. No normalisation is computed here, so an Update has to
// follow. Empty frequencies only withdraw the reference: a normalisation computed earlier stays
// available, and later Update calls merely store their row.
Status IFNormCorrection::SetReference(const Numa::VecReal64& freqs, const Numa::VecReal64& response, double centreFreq,
                                      double tuningOffset, std::uint8_t lo1HighSide)
{
    std::lock_guard lock(m_mutex);
    if (freqs.IsEmpty()) {
        m_referenceSet = false;
        return 0;
    }
    // Checked before any member is written, so a mismatched pair leaves the previous reference in
    // force.
    if (freqs.GetSize() != response.GetSize())
        return errorParameter;
    m_referenceCentreFreq = centreFreq;
    m_referenceTuningOffset = tuningOffset;
    m_referenceLO1HighSide = lo1HighSide;
    m_reference = response;
    m_freqs = freqs;
    // The frequencies are kept as offsets from the centre; GetNormalization hands the centre out
    // separately.
    m_freqs -= centreFreq;
    m_referenceSet = true;
    return 0;
}

// Computes latest minus reference and shifts it to 0 dB at the middle point, so only the shape
// remains and no overall level. With reference 1, 1, 1 and response 2, 3, 5 the difference is 1,
// 2, 4; subtracting the middle 2 gives -1, 0, 2, and the reversed copy is 2, 0, -1.
Status IFNormCorrection::Update(const Numa::VecReal64& freqs, const Numa::VecReal64& response, double)
{
    std::lock_guard lock(m_mutex);
    if (m_referenceSet && response.GetSize() != m_reference.GetSize())
        return errorParameter;
    m_latest = response;
    if (m_referenceSet && !response.IsEmpty()) {
        Numa::VecReal64 norm = m_latest - m_reference;
        // The middle point of the row (the frequencies give its length).
        const std::size_t n = freqs.GetSize() == norm.GetSize() ? freqs.GetSize() : norm.GetSize();
        norm -= norm[n / 2];
        m_norm = norm;
        Numa::VecUtils::Flip(m_normReversed, norm);
        m_normReady = true;
    }
    return 0;
}

// Each output pointer may be null and is then skipped. When no normalisation exists yet, the
// result is false and the outputs keep their contents.
bool IFNormCorrection::GetNormalization(Numa::VecReal64* freqs, Numa::VecReal64* norm, double* centreFreq,
                                        double* tuningOffset, std::uint8_t lo1HighSide) const
{
    std::lock_guard lock(m_mutex);
    if (!m_normReady)
        return false;
    if (freqs)
        *freqs = m_freqs;
    // The row is kept in both directions because it runs mirrored when the requested side differs
    // from the side the reference was taken on. Comparing with != 0 makes all nonzero side values
    // equal.
    if (norm)
        *norm = (lo1HighSide != 0) == (m_referenceLO1HighSide != 0) ? m_norm : m_normReversed;
    if (centreFreq)
        *centreFreq = m_referenceCentreFreq;
    if (tuningOffset)
        *tuningOffset = m_referenceTuningOffset;
    return true;
}

bool IFNormCorrection::IsReady() const
{
    std::lock_guard lock(m_mutex);
    return m_normReady;
}

// --- channel correction: data ----------------------------------------------------------

ChannelCorrection::ChannelCorrection()
    : m_prevTuningOffset(kNaN),
      m_prevSampleRate(kNaN),
      m_prevBandwidth(kNaN),
      m_prevTunedCF(kNaN),
      m_prevTraceFirst(kNaN),
      m_prevTraceStep(kNaN),
      m_prevTraceTunedCF(kNaN)
{}

ChannelCorrection::~ChannelCorrection() = default;

// Latches the flag with the first message, so a condition that returns with every request is
// logged once. Clearing the flag allows the message again.
void ChannelCorrection::logOnce(bool& flag, const char* what)
{
    if (flag)
        return;
    flag = true;
    KVX_LOG(LOG_ERROR, "ChannelCorrection300: %s", what);
}

// Replaces the response row and ends a running playback. The old state is dropped before the new
// row is checked, so a rejected row leaves no data at all instead of a mix with the previous one.
// Empty frequencies are a valid way to remove the data and return 0.
Status ChannelCorrection::SetResponseData(std::uint8_t mode, const Numa::VecReal64& freqs,
                                          const Numa::VecReal64& values, double centreFreq, double tuningOffset,
                                          std::int32_t lo1HighSide)
{
    std::lock_guard lock(m_mutex);
    m_playbackActive = false;
    m_playbackLevelFactor = 1.0;
    m_ifDataPresent = false;
    // Any mode other than kModeLF is taken as IF.
    m_mode = mode == kModeLF ? kModeLF : kModeIF;
    m_gainTablesPresent = false;
    // New data: everything is computed afresh at the next request.
    m_forceRebuild = m_responseStale = m_traceStale = true;
    m_prevTunedCF = m_prevTuningOffset = m_prevSampleRate = m_prevBandwidth = kNaN;
    // The side is stored as 0 or 1 and the path index is never negative, so -1 cannot match a real
    // setting. The trace count works the same way: it is widened to 64 bits before it is compared
    // with -1.
    m_prevLO1HighSide = m_prevPathIndex = -1;
    m_prevTraceCount = -1;
    m_loggedNormLength = false;
    m_taps.Release();
    m_ifLevelCorrectionAtOffsetFreq = 1.0;
    m_extResponseFactorAtCFBase = m_extResponseFactorAtCF = 1.0;
    m_extResponseAtCF = 0.0;
    if (freqs.IsEmpty())
        return 0;
    // An LF row needs three points and a first frequency above zero; an IF row needs two points.
    const std::size_t minPoints = m_mode == kModeLF ? 3 : 2;
    if (freqs.GetSize() != values.GetSize() || freqs.GetSize() < minPoints || !strictlyIncreasing(freqs) ||
        !allFinite(values) || !std::isfinite(centreFreq) || !std::isfinite(tuningOffset) ||
        (m_mode == kModeLF && !(freqs[0] > 0))) {
        KVX_LOG(LOG_ERROR,
                "ChannelCorrection300::SetResponseData(): unusable %s response row (%zu frequencies, %zu values); "
                "correction stays transparent",
                m_mode == kModeLF ? "LF" : "IF", freqs.GetSize(), values.GetSize());
        return errorParameter;
    }
    // Set only after every check has passed. From here on the members describe one consistent row.
    m_ifDataPresent = true;
    m_respFreqs = freqs;
    m_respValues = values;
    m_respCentreFreq = centreFreq;
    m_respTuningOffset = tuningOffset;
    m_respLO1HighSide = lo1HighSide != 0;
    if (m_mode == kModeIF) {
        // IF rows are worked on as offsets from their centre, with the low-frequency correction
        // held on the same grid. LF rows keep their own frequencies and use neither vector.
        m_respOffsets = freqs;
        m_respOffsets -= centreFreq;
        m_lowFreqCorrection = Numa::VecReal64(m_respOffsets.GetSize(), 0.0);
    } else {
        m_respOffsets.Release();
        m_lowFreqCorrection.Release();
    }
    m_extResponse = Numa::VecReal64(freqs.GetSize(), 0.0);
    m_extResponseShifted = Numa::VecReal64(freqs.GetSize(), 0.0);
    return 0;
}

// The response row has to go in first, because SetResponseData clears m_gainTablesPresent. Empty
// gain tables are allowed: the status is then that of the row alone, and the slope corrections
// become zeros.
Status ChannelCorrection::SetIFResponseData(std::uint8_t mode, const Numa::VecReal64& freqs,
                                            const Numa::VecReal64& values, double centreFreq, double tuningOffset,
                                            std::int32_t lo1HighSide, const Numa::VecReal64& gainFreqs,
                                            const Numa::MatReal64& gainMatrix)
{
    const Status st = SetResponseData(mode, freqs, values, centreFreq, tuningOffset, lo1HighSide);
    std::lock_guard lock(m_mutex);
    if (gainMatrix.GetRows() == 0 || gainMatrix.GetCols() == 0 || gainFreqs.IsEmpty())
        return st;
    bool finite = true;
    for (std::size_t k = 0; k < gainMatrix.GetSize(); ++k)
        finite = finite && std::isfinite(gainMatrix.GetPtr()[k]);
    // The matrix needs one column per gain frequency, and at least two increasing frequencies.
    if (gainMatrix.GetCols() != gainFreqs.GetSize() || gainFreqs.GetSize() < 2 || !strictlyIncreasing(gainFreqs) ||
        !finite) {
        KVX_LOG(LOG_ERROR,
                "ChannelCorrection300::SetIFResponseData(): gain tables of %zu x %zu for %zu frequencies "
                "not used",
                gainMatrix.GetRows(), gainMatrix.GetCols(), gainFreqs.GetSize());
        // An error from the response row takes precedence over the table error. Rejected tables do
        // not remove a good row; it is used without them.
        return st ? st : errorParameter;
    }
    m_gainTablesPresent = true;
    m_gainMatrix = gainMatrix;
    m_gainFreqs = gainFreqs;
    return st;
}

// Switches to a recorded response. All checks come before the first member is written, so an
// unusable recording leaves the current state as it was.
Status ChannelCorrection::SetPlaybackResponse(std::uint8_t mode, const Numa::VecReal32& freqs,
                                              const Numa::VecReal32& magnitudes, const Numa::VecReal32& phasesDeg)
{
    std::lock_guard lock(m_mutex);
    Numa::VecReal64 f, m, p;
    Numa::VecUtils::Convert(f, freqs);
    Numa::VecUtils::Convert(m, magnitudes);
    Numa::VecUtils::Convert(p, phasesDeg);
    if (f.GetSize() < 2 || f.GetSize() != m.GetSize() || f.GetSize() != p.GetSize() || !strictlyIncreasing(f) ||
        !allFinite(m) || !allFinite(p)) {
        KVX_LOG(LOG_ERROR, "ChannelCorrection300::SetPlaybackResponse(): unusable replayed response (%zu points)",
                f.GetSize());
        return errorParameter;
    }
    m_mode = mode == kModeLF ? kModeLF : kModeIF;
    m_pbFreqs = f;
    m_pbMagnitude = m;
    // Recordings carry the sign that GetChannelResponse reports, which is the negated internal
    // one. Negating magnitude here and phase below brings both back to the internal sign.
    m_pbMagnitude *= -1.0;
    if (m_mode == kModeLF) {
        m_playbackLevelFactor = 1.0;
    } else {
        m_pbFreqs -= kIFCentre;
        // In IF mode the level at the middle point is split off and carried as a factor, leaving a
        // shape that is 0 dB there. Internal magnitudes 1, 2, 4 have the middle index (3 - 1) / 2
        // = 1, so they become -1, 0, 2 and the factor is 1 / 10^(2/20), about 0.794. With four
        // points the index is also 1.
        const double mid = m_pbMagnitude[(m_pbMagnitude.GetSize() - 1) / 2];
        m_pbMagnitude -= mid;
        KVX_LOG(LOG_CHAN_CORR, "CC PB IF: MagAtMidPoint = %1.2f dB", mid);
        m_playbackLevelFactor = 1.0 / Numa::UnitConversion::dB2VoltageRatio(mid);
    }
    Numa::UnitConversion::Deg2Rad(m_pbPhase, p);
    m_pbPhase *= -1.0;
    m_playbackActive = true;
    m_extResponse = Numa::VecReal64(f.GetSize(), 0.0);
    m_extResponseShifted = Numa::VecReal64(f.GetSize(), 0.0);
    m_extResponseAtCF = 0.0;
    // External response and gain are neutral in playback. The magnitudes reported in IF mode
    // already include both, so applying them again would count them twice.
    m_extResponseFactorAtCFBase = m_extResponseFactorAtCF = m_extGainFactor = 1.0;
    m_responseStale = m_traceStale = true;
    // Forces a filter design at the next request even if sample rate and bandwidth stay the same.
    m_prevSampleRate = m_prevBandwidth = kNaN;
    return 0;
}

// --- channel correction: settings --------------------------------------------------------

void ChannelCorrection::SetSampleRateAndBandwidth(double sampleRate, double bandwidth)
{
    std::lock_guard lock(m_mutex);
    // Stored unchecked, like most settings here: nothing is computed until the next request, where
    // updateIfNeeded compares the values with those of the last design and rejects unusable ones.
    m_sampleRate = sampleRate;
    m_bandwidth = bandwidth;
}

// The comparison is strict: a bandwidth exactly at the threshold is handled without a filter.
bool ChannelCorrection::aboveThreshold() const
{
    return m_bandwidth > (m_mode == kModeLF ? kBwThresholdLF : kBwThresholdIF);
}

// Needs m_mutex held. The delay depends on bandwidth and mode but not on whether the correction is
// enabled, so switching the correction on or off does not shift the output against the input.
std::uint32_t ChannelCorrection::filterDelay() const { return aboveThreshold() ? kMaxTaps : 0; }

std::uint32_t ChannelCorrection::GetFilterDelay()
{
    std::lock_guard lock(m_mutex);
    return filterDelay();
}

std::uint32_t ChannelCorrection::GetFilterLength()
{
    std::lock_guard lock(m_mutex);
    // Twice the delay is also the shortest record ApplyToIQ accepts when it filters.
    return 2 * filterDelay();
}

void ChannelCorrection::SetTuningOffset(double hz)
{
    std::lock_guard lock(m_mutex);
    m_tuningOffset = hz;
}

void ChannelCorrection::SetCenterFreqFlag(std::uint8_t lo1HighSide)
{
    std::lock_guard lock(m_mutex);
    // Reduced to 0 or 1 so that different nonzero values do not look like a change in
    // updateResponseIF.
    m_lo1HighSide = lo1HighSide != 0;
}

void ChannelCorrection::SetTunedCenterFreq(double hz)
{
    std::lock_guard lock(m_mutex);
    m_tunedCF = hz;
}

void ChannelCorrection::SetPreampEnable(std::uint32_t pathIndex)
{
    std::lock_guard lock(m_mutex);
    // Clamped so the signed copy cannot turn negative and be confused with the -1 that means no
    // path computed yet.
    m_pathIndex = static_cast<std::int32_t>(std::min<std::uint32_t>(pathIndex, INT32_MAX));
}

// The pointer is kept without taking ownership, so the object has to stay alive until it is
// replaced here. Null means no normalisation object.
void ChannelCorrection::SetIFNormCorrection(IFNormCorrection* correction)
{
    std::lock_guard lock(m_mutex);
    if (correction != m_ifNorm)
        m_forceRebuild = true;
    m_ifNorm = correction;
    m_loggedNormLength = false;
}

void ChannelCorrection::SetIFNormEnable(bool enable)
{
    std::lock_guard lock(m_mutex);
    if (enable != m_ifNormEnabled)
        m_forceRebuild = true;
    m_ifNormEnabled = enable;
}

void ChannelCorrection::SetTraceFrequencies(double first, double step, std::uint32_t count)
{
    std::lock_guard lock(m_mutex);
    m_traceFirst = first;
    m_traceStep = step;
    m_traceCount = count;
    // Middle point of the grid, rounded down by integer division. With first 100 and step 10, five
    // points give index 2 and 120, four points give index 1 and 110. A count of 0 yields first,
    // since 1 is subtracted only from a positive count.
    m_traceCentre = first + static_cast<double>((count - (count > 0 ? 1 : 0)) / 2) * step;
}

bool ChannelCorrection::IsCorrectionEnabled()
{
    std::lock_guard lock(m_mutex);
    return m_correctionEnabled;
}

void ChannelCorrection::SetCorrectionEnabled(bool enable)
{
    std::lock_guard lock(m_mutex);
    // Nothing is marked stale: the requests read the flag when they apply their result, so the
    // cached response, taps and trace survive being switched off and on.
    m_correctionEnabled = enable;
}

void ChannelCorrection::SetBandEdgeEnable(bool enable)
{
    std::lock_guard lock(m_mutex);
    // No rebuild flag is needed, because updateResponseIF remembers whether the slope was wanted
    // last time and notices the switch. Below kLowFreqLimit the correction is used whatever this
    // setting says.
    m_gainSlopeEnabled = enable;
}

void ChannelCorrection::SetExternalCorrection(std::shared_ptr<KVX_API::ExternalCorrectionBase> correction)
{
    std::lock_guard lock(m_mutex);
    m_externalCorrection = std::move(correction);
    // Set even when the same object is passed again, since its contents may differ.
    m_externalChanged = true;
}

// To be called when the values inside the external correction object change. The pointer stays the
// same then, so nothing else would cause a new evaluation.
void ChannelCorrection::InvalidateExternalCorrection()
{
    std::lock_guard lock(m_mutex);
    m_externalChanged = true;
}

void ChannelCorrection::SetExternalGain(double dB)
{
    std::lock_guard lock(m_mutex);
    // A gain that is not finite counts as 0 dB. The factor is the inverse voltage ratio: 6 dB
    // becomes about 0.501. IQ requests multiply it in when they run, so the taps need no new
    // design.
    m_extGainDb = std::isfinite(dB) ? dB : 0.0;
    m_extGainFactor = 1.0 / Numa::UnitConversion::dB2VoltageRatio(m_extGainDb);
    // The trace correction carries the gain: the next trace request rebuilds it.
    m_traceStale = true;
}

void ChannelCorrection::SetBandIndices(std::int32_t first, std::int32_t last)
{
    std::lock_guard lock(m_mutex);
    if (first != m_gainPointFirst || last != m_gainPointLast)
        m_forceRebuild = true;
    m_gainPointFirst = first;
    m_gainPointLast = last;
}

// New contents of the normalisation object are not noticed by themselves. This call, made after
// IFNormCorrection::Update, is what lets updateResponseIF rebuild with them.
void ChannelCorrection::SetIFNormUpdated()
{
    std::lock_guard lock(m_mutex);
    m_ifNormUpdated = true;
    m_loggedNormLength = false;
}

// Copies the state as the last requests left it. Nothing is recomputed, so settings changed since
// then are not yet reflected in the response and taps.
ChannelCorrection::State ChannelCorrection::GetState() const
{
    std::lock_guard lock(m_mutex);
    State s;
    s.mode = m_mode;
    s.dataPresent = m_ifDataPresent;
    s.playbackActive = m_playbackActive;
    s.tuningOffset = m_tuningOffset;
    s.pathIndex = m_pathIndex;
    s.gainPointFirst = m_gainPointFirst;
    s.gainPointLast = m_gainPointLast;
    s.chFreqs = m_chFreqs;
    s.chMagnitude = m_chMagnitude;
    s.chPhase = m_chPhase;
    s.lowFreqCorrection = m_lowFreqCorrection;
    s.pbFreqs = m_pbFreqs;
    s.pbMagnitude = m_pbMagnitude;
    s.pbPhase = m_pbPhase;
    s.taps = m_taps;
    s.ifLevelCorrectionAtOffsetFreq = m_ifLevelCorrectionAtOffsetFreq;
    s.playbackLevelFactor = m_playbackLevelFactor;
    s.extResponseFactorAtCF = m_extResponseFactorAtCF;
    s.lfLevelAtCF = m_lfLevelAtCF;
    s.responseBuilds = m_responseBuilds;
    s.designs = m_designs;
    s.traceBuilds = m_traceBuilds;
    return s;
}

// --- channel correction: change detection ------------------------------------------------

Status ChannelCorrection::externalResponseAt(const Numa::VecReal64& freqs, Numa::VecReal64& negatedDb)
{
    // Without an external correction object the external response is flat.
    negatedDb = Numa::VecReal64(freqs.GetSize(), 0.0);
    if (!m_externalCorrection)
        return 0;
    Numa::VecReal64 db;
    // A failing external correction or one of the wrong length is logged and treated as flat, so
    // it cannot stop the channel correction. The status returned is therefore 0 in every case.
    if (const Status st = m_externalCorrection->GetCorrections(db, freqs); st != 0 || db.GetSize() != freqs.GetSize()) {
        KVX_LOG(LOG_ERROR, "ChannelCorrection300: external correction answered %d; taken as flat", st);
        return 0;
    }
    // Corrections are turned into a response by negation, so +1.5 dB becomes -1.5 dB. Single
    // values that are not finite count as 0 dB.
    for (std::size_t k = 0; k < db.GetSize(); ++k)
        negatedDb[k] = std::isfinite(db[k]) ? -db[k] : 0.0;
    return 0;
}

// Evaluates the external correction at the absolute frequencies around the tuned centre, then
// separates its level from its shape. A negated row of -1, -2, -2.5 with its centre at -2 becomes
// 1, 0, -0.5, and the level factor is 1 / 10^(-2/20), about 1.259.
Status ChannelCorrection::updateExternalIF()
{
    Numa::VecReal64 absolute = m_respOffsets;
    absolute += m_tunedCF;
    if (const Status st = externalResponseAt(absolute, m_extResponse))
        return st;
    m_extResponseAtCF = m_extResponse[chdesign::Mid(m_extResponse.GetSize())];
    m_extResponse -= m_extResponseAtCF;
    m_extResponseFactorAtCFBase = 1.0 / Numa::UnitConversion::dB2VoltageRatio(m_extResponseAtCF);
    m_extResponseFactorAtCF = m_extResponseFactorAtCFBase;
    return 0;
}

// Gathers every reason for a new IF response and rebuilds once if there is one. The remembered
// settings are updated only after a successful build, so after a failure the next request tries
// again.
Status ChannelCorrection::updateResponseIF(bool& changed)
{
    const bool lowFreq = m_tunedCF < kLowFreqLimit;
    const bool cfChanged = !same(m_tunedCF, m_prevTunedCF);
    const bool pathChanged = m_pathIndex != m_prevPathIndex;
    // At low tuned frequencies the correction from the gain tables is always wanted; above the
    // limit it follows the enable setting.
    const bool slopeWanted = m_gainSlopeEnabled || lowFreq;
    bool slope = false;
    if (slopeWanted) {
        slope = cfChanged || pathChanged || m_forceRebuild || !m_prevSlopeWanted;
    } else {
        m_lowFreqCorrection.Set(0.0, m_respOffsets.GetSize());
        if (m_prevSlopeWanted)  // switched off: the zeros are a change of the response
            changed = true;
    }
    // Without gain tables the correction is a row of zeros, but the response still counts as
    // changed, so the remembered settings are brought up to date.
    if (slope) {
        if (m_gainTablesPresent) {
            const Status st =
                lowFreq ? lowFreqCorrection(m_lowFreqCorrection) : gainSlopeCorrection(m_lowFreqCorrection);
            if (st)
                return st;
        } else {
            m_lowFreqCorrection = Numa::VecReal64(m_respOffsets.GetSize(), 0.0);
        }
        changed = true;
    }
    // The external correction depends on absolute frequency, so retuning requires a new evaluation
    // even if the object itself did not change.
    if (cfChanged || m_externalChanged) {
        if (const Status st = updateExternalIF())
            return st;
        changed = true;
    }
    bool normReady = false;
    if (m_ifNorm != nullptr)
        normReady = m_ifNorm->IsReady();
    // An announced normalisation update counts only once the object has a result to deliver.
    if (m_lo1HighSide != m_prevLO1HighSide || !same(m_tuningOffset, m_prevTuningOffset) ||
        (normReady && m_ifNormUpdated) || m_forceRebuild)
        changed = true;
    if (!changed)
        return 0;
    if (const Status st = buildIFResponse(m_lo1HighSide, m_lowFreqCorrection))
        return st;
    m_prevLO1HighSide = m_lo1HighSide;
    m_prevTuningOffset = m_tuningOffset;
    KVX_LOG(LOG_CHAN_CORR, "CC: m_msmtParams.crCtrFreqHz()  prev: %1.2f MHz, new: %1.2f MHz  ", m_prevTunedCF / 1e6,
            m_tunedCF / 1e6);
    m_prevTunedCF = m_tunedCF;
    // The path index matters only to the slope correction. A path change made while that is off
    // needs no rebuild; switching the slope on later recomputes it anyway through
    // m_prevSlopeWanted.
    if (slopeWanted)
        m_prevPathIndex = m_pathIndex;
    m_prevSlopeWanted = slopeWanted;
    m_ifNormUpdated = m_externalChanged = m_forceRebuild = false;
    // IQ and trace requests share this function, and whichever comes first uses up the change. The
    // two flags tell the other one that its taps or trace are still out of date.
    m_responseStale = m_traceStale = true;
    KVX_LOG(LOG_CHAN_CORR, "CC: Channel response was updated");
    return 0;
}

Status ChannelCorrection::updateResponseLF(bool& changed)
{
    // In LF mode only the tuned frequency, the external correction and a forced rebuild lead to a
    // new response; tuning offset, path and LO side are not compared.
    if (same(m_tunedCF, m_prevTunedCF) && !m_externalChanged && !m_forceRebuild)
        return 0;
    LFResponse r;
    if (const Status st = buildLFResponse(false, r))
        return st;
    changed = true;
    KVX_LOG(LOG_CHAN_CORR, "CC: m_msmtParams.crCtrFreqHz()  prev: %1.2f MHz, new: %1.2f MHz  ", m_prevTunedCF / 1e6,
            m_tunedCF / 1e6);
    m_prevTunedCF = m_tunedCF;
    m_externalChanged = m_forceRebuild = false;
    m_responseStale = m_traceStale = true;
    KVX_LOG(LOG_CHAN_CORR, "CC: Channel response was updated");
    return 0;
}

Status ChannelCorrection::updateResponse(bool& changed)
{
    changed = false;
    return m_mode == kModeLF ? updateResponseLF(changed) : updateResponseIF(changed);
}

// Playback counterpart of updateResponse: derives the working response from the recorded one,
// which stays unchanged so that each adjustment starts from the original data.
void ChannelCorrection::adjustChannelResponse()
{
    m_chFreqs = m_pbFreqs;
    if (m_tuningOffset == 0.0) {
        m_chMagnitude = m_pbMagnitude;
        m_chPhase = m_pbPhase;
    } else {
        // Each grid point takes the value recorded one tuning offset higher: with an offset of 1
        // MHz, the point at 0 Hz gets the value recorded at +1 MHz. If the spline fails, the
        // unshifted row is used.
        Numa::VecReal64 at = m_pbFreqs;
        at += m_tuningOffset;
        Numa::VecReal64 mag, ph;
        m_chMagnitude = m_spline.Interpolate(mag, m_pbFreqs, m_pbMagnitude, at) == 0 ? mag : m_pbMagnitude;
        m_chPhase = m_spline.Interpolate(ph, m_pbFreqs, m_pbPhase, at) == 0 ? ph : m_pbPhase;
        // The shift moves another value to the middle, so the magnitude is brought back to 0 dB
        // there.
        m_chMagnitude -= m_chMagnitude[chdesign::Mid(m_chMagnitude.GetSize())];
    }
    m_extResponse = Numa::VecReal64(m_chFreqs.GetSize(), 0.0);
    m_extResponseShifted = Numa::VecReal64(m_chFreqs.GetSize(), 0.0);
    m_extResponseFactorAtCFBase = m_extResponseFactorAtCF = m_extGainFactor = 1.0;
    ++m_responseBuilds;
}

// Brings response and taps up to date for IQ and filter requests. Needs m_mutex held and usable
// data. Parameter errors keep their own code; everything else becomes errorNumaException.
Status ChannelCorrection::updateIfNeeded()
{
    bool changed = false;
    if (!m_playbackActive) {
        if (updateResponse(changed))
            return errorNumaException;
    } else if (m_responseStale) {
        KVX_LOG(LOG_CHAN_CORR, "PB CC: Going to AdjustChannelResponse()");
        adjustChannelResponse();
        changed = true;
    }
    // m_responseStale matters here because a trace request may already have rebuilt the response,
    // in which case changed is false although the taps are old.
    if (!changed && !m_responseStale && same(m_sampleRate, m_prevSampleRate) && same(m_bandwidth, m_prevBandwidth))
        return 0;
    // The negated comparisons also reject NaN. A bandwidth of 0 is accepted, a sample rate of 0 is
    // not.
    if (!(m_sampleRate > 0) || !std::isfinite(m_sampleRate) || !(m_bandwidth >= 0) || !std::isfinite(m_bandwidth))
        return errorParameter;
    // The design step runs only if the preparation returned 0.
    const Status st = m_mode == kModeLF ? (prepareLF() ? 1 : designLF()) : (prepareIF() ? 1 : designIF());
    if (st)
        return errorNumaException;
    installTaps();
    // Recorded only after the taps are installed, so a failed design is repeated at the next
    // request.
    m_prevSampleRate = m_sampleRate;
    m_prevBandwidth = m_bandwidth;
    m_responseStale = false;
    return 0;
}

void ChannelCorrection::installTaps()
{
    ++m_designs;
    m_filter.SetTaps(m_taps);
}

// --- channel correction: requests -----------------------------------------------------------

Status ChannelCorrection::ApplyToIQ(Numa::VecCplx32& out, const Numa::VecCplx32& in)
{
    std::lock_guard lock(m_mutex);
    try {
        if (!dataUsable()) {
            // Without usable data the record passes through unchanged, with no samples removed.
            out = in;
            return 0;
        }
        const std::size_t delay = filterDelay();
        const bool filter = m_correctionEnabled && aboveThreshold();
        // Filtering needs twice the delay in samples. With the correction disabled above the
        // threshold, the leading delay samples are still dropped to keep the timing, so at least
        // that many must be present.
        if (in.GetSize() < (filter ? 2 * delay : delay)) {
            out.Resize(0);
            return errorParameter;
        }
        if (const Status st = updateIfNeeded())
            return st == errorParameter ? st : errorNumaException;
        double level = m_playbackLevelFactor;
        if (filter) {
            // The level rides in the loaded taps, which saves a pass over long records.
            m_filter.Apply(out, in, delay, level * m_extGainFactor * m_extResponseFactorAtCF);
            level = 1.0;
        } else {
            Numa::VecCplx32 copy(in.GetPtr() + delay, in.GetSize() - delay);
            out = std::move(copy);
            // The level between tuned offset and centre belongs to the IF path itself and is
            // applied even when the correction is disabled; external response and gain are not.
            if (m_mode == kModeIF)
                level *= m_ifLevelCorrectionAtOffsetFreq;
            if (m_correctionEnabled)
                level *= m_extResponseFactorAtCF * m_extGainFactor;
        }
        // Skips the pass over the record when the factor is exactly 1, as it is after filtering.
        if (level != 1.0)
            out *= Numa::Cplx32(static_cast<float>(level), 0.0f);
        return 0;
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "ChannelCorrection300::ApplyToIQ(): %s", e.what());
        return errorNumaException;
    }
}

// Delivers the processing of ApplyToIQ as an object: the same update, delay and level factors, but
// for the caller to apply. Without usable data it is a pass-through with level 1 and delay 0.
Status ChannelCorrection::GetChannel(std::unique_ptr<KVX_API::ChannelCorrectionFilterBase>& out)
{
    std::lock_guard lock(m_mutex);
    try {
        double level = 1.0;
        std::uint32_t delay = 0;
        bool filter = false;
        if (dataUsable()) {
            if (const Status st = updateIfNeeded())
                return st == errorParameter ? st : errorNumaException;
            level = m_extGainFactor * m_extResponseFactorAtCF;
            delay = filterDelay();
            KVX_LOG(LOG_CHAN_CORR,
                    "GetChannel(): Level Correction: m_extGain.correctionFactor %1.2f  "
                    "m_extResponse.correctionFactorAtCF %1.2f  cf: %1.2f MHz  ",
                    20 * std::log10(m_extGainFactor), 20 * std::log10(m_extResponseFactorAtCF), m_tunedCF / 1e6);
            filter = m_correctionEnabled && aboveThreshold();
            if (m_mode == kModeIF) {
                // The designed taps already carry the level between the tuned offset and
                // the centre; only the unfiltered forms apply it here, as ApplyToIQ does.
                if (!filter) {
                    level *= m_ifLevelCorrectionAtOffsetFreq;
                    KVX_LOG(
                        LOG_CHAN_CORR,
                        "GetChannel(): Level Correction: add m_ifLevelCorrectionAtOffsetFreq %1.2f  cf: %1.2f MHz  ",
                        20 * std::log10(m_ifLevelCorrectionAtOffsetFreq), m_tunedCF / 1e6);
                }
                // Replaces the product built above, so external gain and response drop out and
                // only the IF level remains. The playback factor is multiplied in afterwards in
                // both modes.
                if (!m_correctionEnabled)
                    level = m_ifLevelCorrectionAtOffsetFreq;
            } else if (!m_correctionEnabled) {
                level = 1.0;
            }
            level *= m_playbackLevelFactor;
        }
        if (filter) {
            Numa::VecCplx32 taps;
            Numa::VecUtils::Convert(taps, m_taps);
            // The delay handed over is the index of the middle tap: five taps give 2.
            out = std::make_unique<KVX_API::ChannelCorrectionFilter>(
                true, static_cast<std::uint32_t>((m_taps.GetSize() - 1) / 2), static_cast<float>(level), taps);
        } else {
            out = std::make_unique<KVX_API::ChannelCorrectionFilter>(false, delay, static_cast<float>(level));
        }
        return 0;
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "ChannelCorrection300::GetChannel(): %s", e.what());
        return errorNumaException;
    }
}

// Returns one power factor per trace point. The result is cached and recomputed only when the
// response, the external gain, the trace grid, the tuned frequency or the path has changed.
Status ChannelCorrection::GetTraceCorrection(Numa::VecReal64& powerRatios)
{
    std::lock_guard lock(m_mutex);
    try {
        if (!dataUsable()) {
            powerRatios = Numa::VecReal64(m_traceCount, 1.0);
            return 0;
        }
        bool changed = false;
        if (m_playbackActive) {
            // The trace has its own stale flag, apart from m_responseStale, so an IQ request that
            // adjusted the response first does not hide the change from the trace.
            if (m_traceStale) {
                KVX_LOG(LOG_CHAN_CORR, "PB CC: GetTraceCorrection: Going to AdjustChannelResponse()");
                adjustChannelResponse();
                changed = true;
            }
        } else if (updateResponse(changed)) {
            return errorNumaException;
        }
        const bool gridChanged = !same(m_traceFirst, m_prevTraceFirst) || !same(m_traceStep, m_prevTraceStep) ||
            static_cast<std::int64_t>(m_traceCount) != m_prevTraceCount;
        if (changed || m_traceStale || gridChanged || !same(m_prevTunedCF, m_prevTraceTunedCF) ||
            m_prevPathIndex != m_prevTracePath) {
            Numa::VecReal64 grid, m;
            // The grid is looked up directly on the axis of m_chFreqs, so SetTraceFrequencies has
            // to supply frequencies on that same axis.
            grid.Ramp(m_traceCount, m_traceFirst, m_traceStep);
            double c = 0.0;
            if (m_chFreqs.GetSize() < 2 || m_spline.Build(m_chFreqs, m_chMagnitude) != 0)
                return errorNumaException;
            m_spline.Eval(m, grid);
            // Value at the trace centre. Subtracting it leaves the centre point with the level
            // factors alone.
            c = m_spline.Eval(m_traceCentre);
            const double level = m_extResponseFactorAtCF * m_extGainFactor * m_playbackLevelFactor;
            m_tracePowerRatios.Resize(m_traceCount);
            // The level is a voltage factor and enters twice to become a power ratio. A point 3 dB
            // above the centre gets 10^(-0.3), about 0.501; with a level of 0.5 that becomes about
            // 0.125.
            for (std::size_t k = 0; k < m_traceCount; ++k)
                m_tracePowerRatios[k] = Numa::UnitConversion::dB2PowerRatio(-(m[k] - c)) * level * level;
            KVX_LOG(LOG_CHAN_CORR, "CC: GLW Trace correction updated");
            m_prevTraceFirst = m_traceFirst;
            m_prevTraceStep = m_traceStep;
            m_prevTraceCount = m_traceCount;
            m_prevTraceTunedCF = m_prevTunedCF;
            m_prevTracePath = m_prevPathIndex;
            m_traceStale = false;
            ++m_traceBuilds;
        }
        // When disabled, a row of ones is returned while the cached ratios stay valid for being
        // enabled again.
        powerRatios = m_correctionEnabled ? m_tracePowerRatios : Numa::VecReal64(m_traceCount, 1.0);
        return 0;
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "ChannelCorrection300::GetTraceCorrection(): %s", e.what());
        return errorNumaException;
    }
}

// Reports the response in the form SetPlaybackResponse accepts: negated magnitude in dB and
// negated phase in degrees. In the live IF case it is estimated for a tuning offset of 0.
Status ChannelCorrection::GetChannelResponse(Numa::VecReal32& freqs, Numa::VecReal32& magnitudes,
                                             Numa::VecReal32& phases)
{
    std::lock_guard lock(m_mutex);
    Numa::VecReal64 f, m, p;
    bool ok = false;
    try {
        if (m_playbackActive) {
            f = m_pbFreqs;
            // Undoes the shift to offsets made when the recording was stored.
            if (m_mode == kModeIF)
                f += kIFCentre;
            m = m_pbMagnitude;
            p = m_pbPhase;
            ok = true;
        } else if (!m_ifDataPresent) {
            ok = true;  // nothing to report
        } else if (m_mode == kModeLF) {
            LFResponse r;
            if (buildLFResponse(true, r) == 0) {
                f = r.freqs;
                m = r.magnitude;
                p = r.phase;
                ok = true;
            }
        } else {
            // The slope correction goes into a local row, so a report does not disturb
            // m_lowFreqCorrection. It stays zero when there are no tables, when no slope is wanted
            // or when the fit fails.
            Numa::VecReal64 c(m_respOffsets.GetSize(), 0.0);
            if (m_gainTablesPresent) {
                Numa::VecReal64 fit;
                Status st = 1;
                if (m_tunedCF < kLowFreqLimit)
                    st = lowFreqCorrection(fit);
                else if (m_gainSlopeEnabled)
                    st = gainSlopeCorrection(fit);
                if (st == 0)
                    c = fit;
            }
            KVX_LOG(LOG_CHAN_CORR, "CC PB: IF_EstimateChRespNoLoOffsetCorrection()");
            Numa::VecReal64 values = m_respValues;
            // The stored row runs the other way if the LO side now differs from the side it was
            // taken on, so the local copy is reversed.
            if ((m_lo1HighSide != 0) != (m_respLO1HighSide != 0))
                Numa::VecUtils::Flip(values);
            if (estimateResponse(0.0, values, c, m_lo1HighSide, f, m) == 0 &&
                chdesign::MinimumPhaseOf(f, m, kHalfLength, p, m_minPhase) == 0) {
                // The shape is added only if its length matches the estimate. The level at the
                // centre and the external gain follow as constants, giving the complete response
                // in one row.
                if (m_extResponse.GetSize() == m.GetSize())
                    m += m_extResponse;
                m += m_extResponseAtCF + m_extGainDb;
                f += kIFCentre;
                ok = true;
            }
        }
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "ChannelCorrection300::GetChannelResponse(): %s", e.what());
        ok = false;
    }
    // If the response cannot be built, a flat one of zeros on the stored grid is reported. The
    // status is still 0, so callers cannot tell this case from it.
    if (!ok) {
        f = m_mode == kModeLF ? m_respFreqs : m_respOffsets;
        if (m_mode == kModeIF)
            f += kIFCentre;
        m = Numa::VecReal64(f.GetSize(), 0.0);
        p = Numa::VecReal64(f.GetSize(), 0.0);
    }
    Numa::VecUtils::Convert(freqs, f);
    magnitudes.Resize(m.GetSize());
    phases.Resize(p.GetSize());
    for (std::size_t k = 0; k < m.GetSize(); ++k)
        magnitudes[k] = static_cast<float>(-m[k]);
    for (std::size_t k = 0; k < p.GetSize(); ++k)
        phases[k] = static_cast<float>(Numa::UnitConversion::Rad2Deg(-p[k]));
    return 0;
}

}  // namespace KVX300_API
