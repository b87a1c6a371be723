// Correction filter design and the level, IQ and trace corrections of the 500/600
// channel correction. The design steps both families share live in the correction
// design kit; this file adds what the 500/600 family does differently: the HDR path's
// narrow margin round the tuning offset, its widened band and window, and the LF target
// (0 dB at the centre, its level kept apart, the phase without its straight line).
#include "family500/calconst/ChannelCorrection500.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <new>

#include "common/calkit/correction_design.hpp"
#include "common/channel_correction_filter.hpp"
#include "numa/Interpolation.hpp"
#include "numa/LeastSqrFit.hpp"
#include "numa/NumaException.hpp"
#include "numa/UnitConversion.hpp"
#include "numa/VecUtils.hpp"
#include "numa/Window.hpp"
#include "toolbelt/Log.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

// Response kept beyond the band edges for the design: wide on the normal RF and LF
// paths, narrow round the tuning offset on the HDR path, whose band is widened on the
// tap grid instead.
constexpr double kChanCorr500FilterMargin = 3e6;
constexpr double kChanCorr500FilterHdrMargin = 1e5;
constexpr std::size_t kChanCorr500FilterHdrWiden = 5;
constexpr int kChanCorr500FilterHdrWindow = 1;
// The LF response's points closer than this count as this far apart.
constexpr double kChanCorr500FilterLfMinSpacing = 5000.0;
// The trace count before the first trace set-up.
constexpr std::uint32_t kChanCorr500FilterNoTrace = 0xFFFFFFFFu;

bool chanCorr500FilterSame(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool chanCorr500FilterBypass() { return KVX_API::LogOption(KVX_API::OPT_BYPASS_CHANNEL_CORR); }

double chanCorr500FilterDb(double ratio) { return 20.0 * std::log10(ratio); }

// The design band on the tap grid: the band with one point to spare, on the HDR path
// widened by a few points but never onto the grid's first or last point. False when the
// band leaves too few points for the fits that extend it to the grid's ends.
bool chanCorr500FilterBand(const Numa::VecReal64& grid, double bandwidth, bool widen, std::size_t& first,
                           std::size_t& last)
{
    const std::size_t n = grid.GetSize();
    if (!KVX_API::chdesign::BandIndices(grid, -bandwidth / 2, bandwidth / 2, first, last))
        return false;
    if (widen && !KVX_API::chdesign::WidenInsideGrid(n, kChanCorr500FilterHdrWiden, first, last))
        return false;
    const bool extended = first > 0 || last + 1 < n;
    return !extended || last - first + 1 >= KVX_API::chdesign::kEdgeFitPoints;
}

}  // namespace

// --- design ------------------------------------------------------------------------------

Status ChannelCorrection::UpdateCorrectionFilter()
{
    bool updated = false;
    if (!m_storedResponsePresent) {
        if (const Status st = UpdateChannelResponse(updated))
            return st;
    } else if (m_filterStale) {
        ApplyStoredResponse();
    }
    const bool changed = updated || m_filterStale || !chanCorr500FilterSame(m_msmtParams.sampleRate, m_sampleRate) ||
        !chanCorr500FilterSame(m_msmtParams.bandwidth, m_bandwidth);
    if (!changed)
        return 0;
    Status status = m_lfPath ? PrepareLFPathDesign() : PrepareRFPathDesign();
    if (status == 0)
        status = m_lfPath ? DesignLFPathFilter() : DesignRFPathFilter();
    if (status == 0) {
        m_msmtParams.bandwidth = m_bandwidth;
        m_msmtParams.sampleRate = m_sampleRate;
        m_filterStale = false;
    }
    return status;
}

Status ChannelCorrection::PrepareRFPathDesign()
{
    const std::size_t points = m_respFreqs.GetSize();
    if (points < 2 || m_respMagnitudes.GetSize() != points || m_respPhases.GetSize() != points)
        return Numa::NUMA_ERR_SIZE;
    const double margin = m_hdrPath ? kChanCorr500FilterHdrMargin : kChanCorr500FilterMargin;
    const double centre = m_hdrPath ? m_tuningOffset : 0.0;
    const double lo = -(m_bandwidth / 2 + margin) + centre;
    const double hi = m_bandwidth / 2 + margin + centre;
    // The response must reach past both edges: nothing is read outside it.
    std::size_t first = 0, last = 0;
    if (!KVX_API::chdesign::EnclosingIndices(m_respFreqs, lo, hi, first, last) || last == first)
        return Numa::NUMA_ERR_SIZE;
    Numa::VecReal64 freqs = KVX_API::chdesign::Slice(m_respFreqs, first, last);
    Numa::VecReal64 magnitudes = KVX_API::chdesign::Slice(m_respMagnitudes, first, last);
    Numa::VecReal64 phases = KVX_API::chdesign::Slice(m_respPhases, first, last);
    magnitudes *= -1.0;
    phases *= -1.0;
    if (m_hdrPath)
        freqs -= m_tuningOffset;
    KVX_API::chdesign::ToRealImag(magnitudes, phases, m_targetReal, m_targetImag);
    m_designFreqs = std::move(freqs);
    m_targetMagnitudes = std::move(magnitudes);
    m_targetPhases = std::move(phases);
    return 0;
}

Status ChannelCorrection::DesignRFPathFilter()
{
    namespace chdesign = KVX_API::chdesign;
    const std::int32_t n =
        chdesign::TapCount(false, m_sampleRate, MinimumSpacing(m_designFreqs), static_cast<std::int32_t>(m_rfMinTaps),
                           static_cast<std::int32_t>(m_rfMaxTaps));
    Numa::VecReal64 grid;
    chdesign::TapGrid(n, m_sampleRate, grid);
    std::size_t first = 0, last = 0;
    if (!chanCorr500FilterBand(grid, m_bandwidth, m_hdrPath, first, last))
        return Numa::NUMA_ERR_SIZE;
    Numa::VecCplx64 spectrum;
    if (const int st = chdesign::SpectrumOnGrid(grid, first, last, m_designFreqs, m_targetReal, m_targetImag, spectrum,
                                                m_designSpline))
        return st;
    Numa::VecCplx64 taps = chdesign::TapsOf(spectrum);
    if (m_hdrPath) {
        // The same real window on the real and the imaginary parts.
        const std::unique_ptr<Numa::Window> window(
            Numa::WindowFactory::MakeWindow(kChanCorr500FilterHdrWindow, taps.GetSize()));
        window->Apply(taps);
    }
    // The level at the tuning offset, from the response without its external share,
    // rides in the taps: their gain at 0 Hz.
    double level = 1.0;
    if (const int st = chdesign::LevelAtOffset(m_respFreqs, m_respMagnitudes, m_extResponse.interpolated,
                                               m_tuningOffset, level, m_levelSpline, m_levelWork))
        return st;
    if (const int st = chdesign::NormaliseLevel(taps, level))
        return st;
    m_ifLevelCorrectionAtOffsetFreq = level;
    m_taps = std::move(taps);
    ++m_tapsDesigns;
    return 0;
}

Status ChannelCorrection::PrepareLFPathDesign()
{
    const std::size_t points = m_respFreqs.GetSize();
    if (points < 2 || m_respMagnitudes.GetSize() != points || m_respPhases.GetSize() != points)
        return Numa::NUMA_ERR_SIZE;
    const double edge = m_bandwidth / 2 + kChanCorr500FilterMargin;
    std::size_t first = 0, last = 0;
    if (!KVX_API::chdesign::BandIndices(m_respFreqs, m_ctrFreqHz - edge, m_ctrFreqHz + edge, first, last) ||
        last == first)
        return Numa::NUMA_ERR_SIZE;
    const Numa::VecReal64 freqs = KVX_API::chdesign::Slice(m_respFreqs, first, last);
    Numa::VecReal64 magnitudes = KVX_API::chdesign::Slice(m_respMagnitudes, first, last);
    Numa::VecReal64 phases = KVX_API::chdesign::Slice(m_respPhases, first, last);
    magnitudes *= -1.0;
    phases *= -1.0;
    // The grid moved so that its point nearest the centre falls on it.
    const std::size_t k = KVX_API::chdesign::NearestIndex(freqs, m_ctrFreqHz);
    const double offset = m_ctrFreqHz - freqs[k];
    Numa::VecReal64 moved = freqs;
    moved += offset;
    Numa::VecReal64 m, p, line;
    if (const int st = m_spline->Interpolate(m, freqs, magnitudes, moved))
        return st;
    if (const int st = m_spline->Interpolate(p, freqs, phases, moved))
        return st;
    // 0 dB at the centre: the level there is applied apart from the taps.
    const double levelAtCF = m[k];
    m -= levelAtCF;
    // No constant group delay: only the phase's deviation from its straight line.
    if (const int st = Numa::LeastSqrFit::LinearLeastSquareFit(line, moved, p))
        return st;
    p -= line;
    m_tuningOffset = offset;
    m_lfLevelCorrectionAtCF = levelAtCF;
    KVX_API::chdesign::ToRealImag(m, p, m_targetReal, m_targetImag);
    m_targetMagnitudes = std::move(m);
    m_targetPhases = std::move(p);
    moved -= m_ctrFreqHz;
    m_designFreqs = std::move(moved);
    return 0;
}

Status ChannelCorrection::DesignLFPathFilter()
{
    namespace chdesign = KVX_API::chdesign;
    const double df = std::max(MinimumSpacing(m_designFreqs), kChanCorr500FilterLfMinSpacing);
    const std::int32_t n = chdesign::TapCount(true, m_sampleRate, df, static_cast<std::int32_t>(m_lfMinTaps),
                                              static_cast<std::int32_t>(m_lfMaxTaps));
    Numa::VecReal64 grid;
    chdesign::TapGrid(n, m_sampleRate, grid);
    std::size_t first = 0, last = 0;
    if (!chanCorr500FilterBand(grid, m_bandwidth, false, first, last))
        return Numa::NUMA_ERR_SIZE;
    Numa::VecCplx64 spectrum;
    if (const int st = chdesign::SpectrumOnGrid(grid, first, last, m_designFreqs, m_targetReal, m_targetImag, spectrum,
                                                m_designSpline))
        return st;
    // 0 Hz goes to the transform's first bin before the inverse transform, as on the RF
    // path; the taps carry no level.
    m_taps = chdesign::TapsOf(spectrum);
    ++m_tapsDesigns;
    return 0;
}

double ChannelCorrection::MinimumSpacing(const Numa::VecReal64& f) { return KVX_API::chdesign::SmallestSpacing(f); }

void ChannelCorrection::FindBandIndices(const Numa::VecReal64& x, double lo, double hi, std::int32_t& first,
                                        std::int32_t& last)
{
    // -1 where the grid does not reach past an edge.
    first = -1;
    last = -1;
    std::size_t f = 0, l = 0;
    if (!KVX_API::chdesign::BandIndices(x, lo, hi, f, l))
        return;
    const std::size_t n = x.GetSize();
    if (x[0] <= lo)
        first = static_cast<std::int32_t>(f);
    if (x[n - 1] >= hi)
        last = static_cast<std::int32_t>(l);
}

void ChannelCorrection::ExtendBeyondBand(Numa::VecReal64& out, const Numa::VecReal64& z, const Numa::VecReal64& v,
                                         const Numa::VecReal64& x, std::int32_t first, std::int32_t last)
{
    // The band's values in their place, the fits to 0 outside; all zeros for a band that
    // does not fit the grid.
    out = Numa::VecReal64(x.GetSize(), 0.0);
    if (first < 0 || last < first || static_cast<std::size_t>(last) >= x.GetSize() ||
        v.GetSize() != static_cast<std::size_t>(last - first + 1) || z.GetSize() != v.GetSize())
        return;
    std::copy(v.begin(), v.end(), out.begin() + first);
    if (KVX_API::chdesign::ExtendToGrid(x, static_cast<std::size_t>(first), static_cast<std::size_t>(last), out) != 0)
        out = Numa::VecReal64(x.GetSize(), 0.0);
}

// --- level and IQ corrections ------------------------------------------------------------

std::uint32_t ChannelCorrection::GetFilterLength() { return 2 * GetFilterDelay(); }

std::uint32_t ChannelCorrection::GetFilterDelay()
{
    std::lock_guard lock(m_mutex);
    const double threshold = m_lfPath ? m_lfBwThreshold : m_rfBwThreshold;
    return m_bandwidth > threshold ? (m_lfPath ? m_lfMaxTaps : m_rfMaxTaps) : 0;
}

Status ChannelCorrection::ApplyToIQ(Numa::VecCplx32& out, const Numa::VecCplx32& in)
{
    try {
        // Under the lock: the taps and levels of the current tuning. The record itself is
        // filtered outside it, so that long records do not hold up the other users.
        bool hasData = false, fir = false;
        std::size_t delay = 0;
        float level = 1.0f;
        std::unique_ptr<KVX_API::chdesign::TapFilter> filter;
        std::uint64_t design = 0;
        {
            std::lock_guard lock(m_mutex);
            hasData = HasData();
            if (hasData) {
                if (UpdateCorrectionFilter() != 0)
                    return errorNumaException;
                delay = GetFilterDelay();
                const bool applied = m_correctionEnabled && !chanCorr500FilterBypass();
                const double threshold = m_lfPath ? m_lfBwThreshold : m_rfBwThreshold;
                fir = applied && m_bandwidth > threshold && !m_taps.IsEmpty();
                const auto external =
                    static_cast<float>(m_extGain.correctionFactor * m_extResponse.correctionFactorAtCF);
                if (fir) {
                    // The level at the tuning offset is the taps' own gain at 0 Hz.
                    level = external;
                    design = m_tapsDesigns;
                    if (in.GetSize() >= 2 * delay) {
                        if (m_iqFilter && m_iqFilterDesign == design) {
                            filter = std::move(m_iqFilter);
                        } else {
                            filter = std::make_unique<KVX_API::chdesign::TapFilter>();
                            filter->SetTaps(m_taps);
                        }
                    }
                } else {
                    const float gain = m_lfPath ? 1.0f : static_cast<float>(m_ifLevelCorrectionAtOffsetFreq);
                    level = gain * (applied ? external : 1.0f);
                }
            }
        }
        if (!hasData) {
            if (&out != &in)
                out = in;
            return 0;
        }
        if (in.GetSize() < (fir ? 2 * delay : delay))
            return errorParameter;
        if (fir) {
            // The record's level rides in the taps, which saves a pass over the record.
            filter->Apply(out, in, delay, static_cast<double>(level));
            std::lock_guard lock(m_mutex);
            if (m_tapsDesigns == design) {
                m_iqFilter = std::move(filter);
                m_iqFilterDesign = design;
            }
            return 0;
        }
        if (&out == &in)
            out.Truncate(delay, in.GetSize() - delay);
        else
            out.Import(in.GetPtr() + delay, in.GetSize() - delay);
        if (static_cast<double>(level) != 1.0)
            out *= Numa::Cplx32(level, 0.0f);
        return 0;
    } catch (const std::bad_alloc&) {
        KVX_LOG(KVX_API::LOG_ERROR, "ChannelCorrection::ApplyToIQ(): out of memory for a record of %zu samples",
                in.GetSize());
        return errorNumaException;
    } catch (const std::exception& e) {
        KVX_LOG(KVX_API::LOG_ERROR, "ChannelCorrection::ApplyToIQ(): %s", e.what());
        return errorNumaException;
    }
}

Status ChannelCorrection::GetChannel(std::unique_ptr<KVX_API::ChannelCorrectionFilterBase>& out)
{
    std::lock_guard lock(m_mutex);
    try {
        float gain = 1.0f;
        std::uint32_t delay = 0;
        bool fir = true;
        const bool responsePresent = m_hdrPath ? m_hdrCorrectionEnable : m_responseDataPresent;
        if (!responsePresent && !m_storedResponsePresent) {
            fir = false;
        } else {
            if (UpdateCorrectionFilter() != 0)
                return errorNumaException;
            const auto external = static_cast<float>(m_extGain.correctionFactor * m_extResponse.correctionFactorAtCF);
            delay = GetFilterDelay();
            KVX_LOG(KVX_API::LOG_CHAN_CORR,
                    "GetChannel(): Level Correction: m_extGain.correctionFactor %1.2f  "
                    "m_extResponse.correctionFactorAtCF %1.2f  cf: %1.2f MHz  ",
                    chanCorr500FilterDb(m_extGain.correctionFactor),
                    chanCorr500FilterDb(m_extResponse.correctionFactorAtCF), m_ctrFreqHz / 1e6);
            const bool applied = m_correctionEnabled && !chanCorr500FilterBypass();
            const double threshold = m_lfPath ? m_lfBwThreshold : m_rfBwThreshold;
            const bool active = applied && m_bandwidth > threshold && !m_taps.IsEmpty();
            // An active FIR's taps carry the level at the tuning offset, so its gain is the
            // external factor alone; otherwise the gain is exactly ApplyToIQ's.
            gain = external;
            if (!active) {
                fir = false;
                const float pathLevel = m_lfPath ? 1.0f : static_cast<float>(m_ifLevelCorrectionAtOffsetFreq);
                gain = pathLevel * (applied ? external : 1.0f);
                if (!m_lfPath)
                    KVX_LOG(KVX_API::LOG_CHAN_CORR,
                            "GetChannel(): Level Correction: add m_ifLevelCorrectionAtOffsetFreq %1.2f  cf: %1.2f "
                            "MHz  ",
                            chanCorr500FilterDb(m_ifLevelCorrectionAtOffsetFreq), m_ctrFreqHz / 1e6);
            }
        }
        if (fir) {
            Numa::VecCplx32 taps;
            Numa::VecUtils::Convert(taps, m_taps);
            out = std::make_unique<KVX_API::ChannelCorrectionFilter>(
                true, static_cast<std::uint32_t>((taps.GetSize() - 1) / 2), gain, taps);
        } else {
            out = std::make_unique<KVX_API::ChannelCorrectionFilter>(false, delay, gain);
        }
        return 0;
    } catch (const std::exception& e) {
        KVX_LOG(KVX_API::LOG_ERROR, "ChannelCorrection::GetChannel(): %s", e.what());
        return errorNumaException;
    }
}

// --- trace correction --------------------------------------------------------------------

void ChannelCorrection::SetTraceFrequencies(double first, double step, std::uint32_t count)
{
    std::lock_guard lock(m_mutex);
    m_trace.prevFirst = m_trace.first;
    m_trace.prevStep = m_trace.step;
    m_trace.prevCount = m_trace.count;
    m_trace.first = first;
    m_trace.step = step;
    m_trace.count = count;
    m_trace.centre = first + static_cast<double>(count == 0 ? 0 : (count - 1) / 2) * step;
}

Status ChannelCorrection::GetTraceCorrection(Numa::VecReal64& powerRatios)
{
    std::lock_guard lock(m_mutex);
    try {
        if (m_trace.count == kChanCorr500FilterNoTrace) {  // no trace set up yet
            powerRatios.Resize(0);
            return 0;
        }
        if (!HasData()) {
            powerRatios = Numa::VecReal64(m_trace.count, 1.0);
            return 0;
        }
        bool changed = false;
        if (m_storedResponsePresent) {
            if (m_traceStale)
                ApplyStoredResponse();
        } else if (UpdateChannelResponse(changed) != 0) {
            return errorNumaException;
        }
        changed = changed || m_traceStale || !chanCorr500FilterSame(m_trace.first, m_trace.prevFirst) ||
            !chanCorr500FilterSame(m_trace.step, m_trace.prevStep) || m_trace.count != m_trace.prevCount ||
            !chanCorr500FilterSame(m_trace.computedCtrFreqHz, m_msmtParams.ctrFreqHz) ||
            m_trace.computedPreampState != m_msmtParams.preampState;
        if (changed) {
            if (ComputeTraceCorrection() != 0)
                return errorNumaException;
            KVX_LOG(KVX_API::LOG_CHAN_CORR, "CC: GLW Trace correction updated");
            m_trace.prevFirst = m_trace.first;
            m_trace.prevStep = m_trace.step;
            m_trace.prevCount = m_trace.count;
            m_trace.computedCtrFreqHz = m_msmtParams.ctrFreqHz;
            m_trace.computedPreampState = m_msmtParams.preampState;
            m_traceStale = false;
        }
        if (m_correctionEnabled && !chanCorr500FilterBypass())
            powerRatios = m_tracePowerRatios;
        else
            powerRatios = Numa::VecReal64(m_trace.count, 1.0);
        return 0;
    } catch (const std::exception& e) {
        KVX_LOG(KVX_API::LOG_ERROR, "ChannelCorrection::GetTraceCorrection(): %s", e.what());
        return errorNumaException;
    }
}

Status ChannelCorrection::ComputeTraceCorrection()
{
    const std::uint32_t count = m_trace.count;
    Numa::VecReal64 g, v;
    g.Ramp(count, m_trace.first, m_trace.step);
    double c = 0.0;
    if (count > 0) {
        if (const int st = m_spline->Interpolate(v, m_respFreqs, m_respMagnitudes, g))
            return st;
        if (count == 1)
            c = v[0];
        else if (const int st = m_hermite->Interpolate(c, g, v, m_trace.centre))
            return st;
    }
    // The external response and gain as power factors.
    const double external = m_extResponse.correctionFactorAtCF * m_extResponse.correctionFactorAtCF *
        m_extGain.correctionFactor * m_extGain.correctionFactor;
    m_tracePowerRatios.Resize(count);
    for (std::size_t k = 0; k < count; ++k)
        m_tracePowerRatios[k] = Numa::UnitConversion::dB2PowerRatio(-(v[k] - c)) * external;
    KVX_LOG(KVX_API::LOG_CHAN_CORR,
            "GLW: ExtGain  %1.2f  ExtResonseGain  %1.2f ,  GLW Ctr Freq: %1.2f MHz , m_ctrFreqHz = %1.2f  ",
            10.0 * std::log10(m_extGain.correctionFactor * m_extGain.correctionFactor),
            10.0 * std::log10(m_extResponse.correctionFactorAtCF * m_extResponse.correctionFactorAtCF),
            m_trace.centre / 1e6, m_ctrFreqHz / 1e6);
    return 0;
}

}  // namespace KVX500_API
