// The mathematics of the 300 family's channel correction: the channel response round
// the tuned centre estimated from the calibration data, its minimum phase, and the
// complex FIR correction filter designed by frequency sampling.
#include <algorithm>
#include <cmath>
#include <utility>

#include "common/calkit/correction_design.hpp"
#include "family300/calconst/ChannelCorrection300.hpp"
#include "kvx_status.h"
#include "numa/LeastSqrFit.hpp"
#include "numa/NumaException.hpp"
#include "numa/UnitConversion.hpp"
#include "numa/VecUtils.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

using KVX_API::LOG_CHAN_CORR;
using KVX_API::LOG_ERROR;

namespace chdesign = KVX_API::chdesign;

// Sums the response row, the IF normalisation and the caller's correction in dB, then reads the
// sum by spline at the response offsets moved by the row's own tuning offset plus the given one.
// The result is listed against the unmoved offsets, so with a row offset of 0 and an offset of 100
// kHz the entry at 0 Hz holds the row's value at +100 kHz. freqs and magnitude must not be
// m_workRow or m_workShifted, which are overwritten here.
Status ChannelCorrection::estimateResponse(double offset, const Numa::VecReal64& values,
                                           const Numa::VecReal64& correction, std::int32_t side, Numa::VecReal64& freqs,
                                           Numa::VecReal64& magnitude)
{
    // The row and the shifted offsets in buffers kept from build to build.
    Numa::VecReal64& e = m_workRow;
    e = values;
    if (m_ifNormEnabled) {
        Numa::VecReal64 norm;
        // The normalisation is asked for on the same LO1 side the caller has already turned the
        // row to, so both run in the same direction and can be added point by point. One that is
        // not ready or has the wrong length is left out, and the build carries on without it.
        if (m_ifNorm != nullptr &&
            m_ifNorm->GetNormalization(nullptr, &norm, nullptr, nullptr, static_cast<std::uint8_t>(side != 0))) {
            if (norm.GetSize() == e.GetSize()) {
                e += norm;
            } else if (!m_loggedNormLength) {
                m_loggedNormLength = true;
                KVX_LOG(LOG_ERROR,
                        "ChannelCorrection300: IF normalisation of %zu points for a response row of %zu; not applied",
                        norm.GetSize(), e.GetSize());
            }
        }
    }
    // An empty correction means none is wanted, and it fails this size test without an error.
    if (correction.GetSize() == e.GetSize())
        e += correction;
    Numa::VecReal64& shifted = m_workShifted;
    shifted = m_respOffsets;
    shifted += m_respTuningOffset + offset;
    if (const int st = m_spline.Interpolate(magnitude, m_respOffsets, e, shifted))
        return st;
    // Only the shape is kept: the middle point becomes 0 dB.
    magnitude -= magnitude[chdesign::Mid(magnitude.GetSize())];
    freqs = m_respOffsets;
    return 0;
}

// Each step that can fail comes before the swaps at the end, so an error leaves the last good
// m_chFreqs, m_chMagnitude and m_chPhase in place.
Status ChannelCorrection::buildIFResponse(std::int32_t side, const Numa::VecReal64& correction)
{
    // The response is built in buffers kept from build to build and then swapped in, so
    // a rebuild allocates nothing once their sizes are reached.
    Numa::VecReal64& values = m_workValues;
    values = m_respValues;
    // Changing the LO1 side mirrors the IF spectrum, so a row taken on the other side is read
    // backwards: {1, 2, 4} becomes {4, 2, 1}. The offsets are not turned, which relies on a grid
    // symmetric round its middle.
    if ((side != 0) != (m_respLO1HighSide != 0))
        Numa::VecUtils::Flip(values);
    Numa::VecReal64 &freqs = m_workFreqs, &magnitude = m_workMagnitude, &phase = m_workPhase;
    if (const Status st = estimateResponse(m_tuningOffset, values, correction, side, freqs, magnitude))
        return st;
    // The phase is derived before the external response is added to the magnitude, so the external
    // response changes the magnitude alone.
    if (const Status st = chdesign::MinimumPhaseOf(freqs, magnitude, kHalfLength, phase, m_minPhase))
        return st;
    // The external response moves with the tuning offset; its share at the offset goes
    // into the level factor.
    if (std::all_of(m_extResponse.begin(), m_extResponse.end(), [](double v) { return v == 0.0; }) &&
        m_extResponse.GetSize() == m_respOffsets.GetSize() && m_respOffsets.GetSize() >= 2 &&
        std::isfinite(m_tuningOffset)) {
        // A flat external response (none set) stays flat wherever it is read.
        m_extResponseShifted.Set(0.0, m_respOffsets.GetSize());
    } else {
        // estimateResponse has finished with m_workShifted by now, so the buffer can be used
        // again. This shift leaves out the row's own tuning offset, as the external response does
        // not belong to the row.
        Numa::VecReal64& at = m_workShifted;
        at = m_respOffsets;
        at += m_tuningOffset;
        if (const int st = m_hermite.Interpolate(m_extResponseShifted, m_respOffsets, m_extResponse, at))
            return st;
    }
    const double v = m_extResponseShifted[chdesign::Mid(m_extResponseShifted.GetSize())];
    m_extResponseShifted -= v;
    magnitude += m_extResponseShifted;
    // The share taken out of the curve is put into the factor. With a base factor of 1 and v = 20
    // dB the voltage ratio is 10 and the factor becomes 0.1. Starting from the base each time
    // keeps repeated builds from piling up.
    m_extResponseFactorAtCF = m_extResponseFactorAtCFBase / Numa::UnitConversion::dB2VoltageRatio(v);
    std::swap(m_chFreqs, freqs);
    std::swap(m_chMagnitude, magnitude);
    std::swap(m_chPhase, phase);
    ++m_responseBuilds;
    return 0;
}

// Turns the gain-table row of the current path into a curve over the response offsets, 0 at the
// middle, in the form estimateResponse adds to the response row.
Status ChannelCorrection::lowFreqCorrection(Numa::VecReal64& out)
{
    if (m_pathIndex < 0 || static_cast<std::size_t>(m_pathIndex) >= m_gainMatrix.GetRows() || m_respOffsets.IsEmpty())
        return Numa::NUMA_ERR_RANGE;
    Numa::VecReal64 b = m_gainFreqs;
    b -= m_tunedCF;
    Numa::VecReal64 g = m_gainMatrix.GetRowVec(static_cast<std::size_t>(m_pathIndex));
    // Near the bottom of the gain table the response span can begin below the first gain point.
    // With b[0] = -10 MHz, a first offset of -14.5 MHz and a step of 2 MHz, 2.25 rounds up to 3
    // extra points, at -16, -14 and -12 MHz.
    if (m_respOffsets[0] < b[0]) {
        // Carry the first gain segment's straight line down to the first offset.
        const double step = b[1] - b[0];
        const double count = std::ceil((b[0] - m_respOffsets[0]) / step);
        // The negated test also catches NaN. A zero step gives infinity and is refused by the
        // upper limit, which bounds the allocation too.
        if (!(count >= 1) || count > 1e6)
            return Numa::NUMA_ERR_ARGUMENT;
        const auto extra = static_cast<std::size_t>(count);
        const double slope = (g[1] - g[0]) / step;
        Numa::VecReal64 xb(extra), xg(extra);
        for (std::size_t i = 0; i < extra; ++i) {
            // Counting down from extra keeps the points increasing and ends one step below b[0],
            // so the join has no duplicate.
            const double x = b[0] - static_cast<double>(extra - i) * step;
            xb[i] = x;
            xg[i] = g[0] + slope * (x - b[0]);
        }
        Numa::VecUtils::Append(xb, b);
        Numa::VecUtils::Append(xg, g);
        b = std::move(xb);
        g = std::move(xg);
    }
    Numa::VecReal64 r;
    if (const int st = m_spline.Interpolate(r, b, g, m_respOffsets))
        return st;
    r -= r[chdesign::Mid(r.GetSize())];
    out = std::move(r);
    return 0;
}

// Gives the gain table's slope across the response span in one of two ways: interpolation when the
// chosen gain points cover the whole span, otherwise a straight line fitted to a few points near
// the centre.
Status ChannelCorrection::gainSlopeCorrection(Numa::VecReal64& out)
{
    const std::size_t n = m_respOffsets.GetSize();
    const std::int32_t first = m_gainPointFirst, last = m_gainPointLast;
    // The initial point range, 0 to -1, fails here, so a valid range has to be set before this
    // correction can be used.
    if (m_pathIndex < 0 || static_cast<std::size_t>(m_pathIndex) >= m_gainMatrix.GetRows() || first < 0 ||
        last <= first || static_cast<std::size_t>(last) >= m_gainFreqs.GetSize() || n < 2)
        return Numa::NUMA_ERR_RANGE;
    const double* gf = m_gainFreqs.GetPtr();
    const double* row = m_gainMatrix.GetRow(static_cast<std::size_t>(m_pathIndex));
    const double span = m_respOffsets[n - 1] - m_respOffsets[0];
    const double low = m_tunedCF - span / 2, high = m_tunedCF + span / 2;
    Numa::VecReal64 r;
    if (gf[first] <= low && gf[last] >= high) {
        Numa::VecReal64 grid;
        // The grid is in absolute frequency, but its point i stands for response offset i. That
        // holds for evenly spaced offsets centred on 0.
        grid.Ramp(n, low, m_respOffsets[1] - m_respOffsets[0]);
        const Numa::VecReal64 x(gf + first, static_cast<std::size_t>(last - first + 1));
        const Numa::VecReal64 y(row + first, static_cast<std::size_t>(last - first + 1));
        if (const int st = m_hermite.Interpolate(r, x, y, grid))
            return st;
    } else {
        // The gain point nearest the centre: an exact match, else the nearer of its
        // neighbours below and above (the one above on a tie).
        std::int32_t k = first;
        while (k < last && gf[k] < m_tunedCF)
            ++k;
        // With gain points at 100 and 200 MHz, a centre of 140 MHz stops the search at 200 and
        // steps back to 100, as 40 is less than 60. A centre of 150 MHz stays at 200.
        if (gf[k] != m_tunedCF && k > first && gf[k] > m_tunedCF && m_tunedCF - gf[k - 1] < gf[k] - m_tunedCF)
            --k;
        // The window is up to five points round k, moved inwards at the lower end: first = 0 and k
        // = 1 give points 0 to 4.
        std::int32_t s = std::max(k - 2, first), e = std::min(s + 4, last);
        if (gf[last] < high) {
            // Here the span runs past the last gain point, so the window is anchored at its upper
            // end: last = 20 and k = 19 give 16 to 20, where the line above would give only 17 to
            // 20.
            e = std::min(k + 2, last);
            s = std::max(e - 4, first);
        }
        const Numa::VecReal64 x(gf + s, static_cast<std::size_t>(e - s + 1));
        const Numa::VecReal64 y(row + s, static_cast<std::size_t>(e - s + 1));
        double slope = 0, intercept = 0;
        if (const int st = Numa::LeastSqrFit::LinearLeastSquareFit(x, y, slope, intercept))
            return st;
        r.Resize(n);
        // The line was fitted on absolute frequencies but is evaluated on offsets. The two differ
        // by a constant, which the subtraction of the middle value removes, so only the slope
        // counts.
        for (std::size_t i = 0; i < n; ++i)
            r[i] = slope * m_respOffsets[i] + intercept;
    }
    r -= r[chdesign::Mid(r.GetSize())];
    out = std::move(r);
    return 0;
}

// Builds a response symmetric round 0 Hz from the one-sided LF row. With forReport it only fills
// out, using the m_lfLevelAtCF left by the last prepareLF; otherwise it also installs the result
// as the current response for prepareLF to invert.
Status ChannelCorrection::buildLFResponse(bool forReport, LFResponse& out)
{
    const std::size_t n = m_respFreqs.GetSize();
    if (n < 3)  // refused when the row was set; kept as a guard
        return Numa::NUMA_ERR_SIZE;
    const double* f = m_respFreqs.GetPtr();
    const double* y = m_respValues.GetPtr();
    // Round 0 Hz: the first three points mirrored, and 0 Hz a little below the first.
    const Numa::VecReal64 x7 {-f[2], -f[1], -f[0], 0.0, f[0], f[1], f[2]};
    const Numa::VecReal64 y7 {y[2], y[1], y[0], y[0] - kLfZeroDrop, y[0], y[1], y[2]};
    Numa::VecReal64 grid, level;
    // The 31 points run from -15 kHz to +15 kHz, with 0 Hz exactly at index 15.
    grid.Ramp(kLfGridPoints, -kLfGridStep * (kLfGridPoints - 1) / 2, kLfGridStep);
    if (const int st = m_spline.Interpolate(level, x7, y7, grid))
        return st;
    // The fine grid stands in for the first three row points, so the outer parts start at f[3],
    // which must lie above 15 kHz for the frequencies to keep increasing. For n = 10, rest is 7
    // and the total 45: indices 0 to 6 are mirrored, 7 to 37 the grid, 38 to 44 the row.
    const std::size_t rest = n - 3;
    Numa::VecReal64 freqs(2 * rest + kLfGridPoints), mag(2 * rest + kLfGridPoints);
    for (std::size_t i = 0; i < rest; ++i) {
        freqs[i] = -f[n - 1 - i];
        mag[i] = y[n - 1 - i];
        freqs[rest + kLfGridPoints + i] = f[3 + i];
        mag[rest + kLfGridPoints + i] = y[3 + i];
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(kLfGridPoints); ++i) {
        freqs[rest + i] = grid[i];
        mag[rest + i] = level[i];
    }
    Numa::VecReal64 phase;
    if (const Status st = chdesign::MinimumPhaseOf(freqs, mag, kHalfLength, phase, m_minPhase))
        return st;
    Numa::VecReal64 ext;
    if (const Status st = externalResponseAt(freqs, ext))
        return st;
    const std::size_t k = chdesign::NearestIndex(freqs, m_tunedCF);
    double v = 0;
    if (const int st = m_hermite.Interpolate(v, freqs, ext, m_tunedCF))
        return st;
    if (forReport) {
        // The response as reported: absolute level, external response and gain included.
        // The correction's own state is left as it is.
        mag += m_lfLevelAtCF + m_extGainDb;
        mag += ext;
    } else {
        // The distance from the nearest response point to the tuned centre: tuned to 12.3 kHz, the
        // nearest point is 12 kHz and the offset 300 Hz.
        m_tuningOffset = m_tunedCF - freqs[k];
        m_extResponseAtCF = v;
        ext -= v;
        mag += ext;
        // v was read at the tuned centre itself, so no further share at an offset is left to take
        // out and both factors are equal.
        m_extResponseFactorAtCFBase = m_extResponseFactorAtCF = 1.0 / Numa::UnitConversion::dB2VoltageRatio(v);
        m_chFreqs = freqs;
        m_chMagnitude = mag;
        m_chPhase = phase;
        m_extResponse = ext;
        ++m_responseBuilds;
    }
    out.freqs = std::move(freqs);
    out.magnitude = std::move(mag);
    out.phase = std::move(phase);
    out.extResponse = std::move(ext);
    return 0;
}

// Cuts the band plus margin out of the current response and inverts it for designIF. Negating both
// dB and phase gives the complex reciprocal. A 10 MHz bandwidth keeps offsets from -8 to +8 MHz;
// fewer than two points are refused.
Status ChannelCorrection::prepareIF()
{
    const double edge = m_bandwidth / 2 + kDesignMargin;
    std::size_t first = 0, last = 0;
    if (m_chFreqs.GetSize() < 2 || !chdesign::BandIndices(m_chFreqs, -edge, edge, first, last) || last == first)
        return Numa::NUMA_ERR_SIZE;
    // Copied into the design's own buffers, which keep their storage from design to design.
    const std::size_t count = last - first + 1;
    m_designFreqs.Import(m_chFreqs.GetPtr() + first, count);
    m_invMagnitude.Import(m_chMagnitude.GetPtr() + first, count);
    m_invMagnitude *= -1.0;
    m_invPhase.Import(m_chPhase.GetPtr() + first, count);
    m_invPhase *= -1.0;
    chdesign::ToRealImag(m_invMagnitude, m_invPhase, m_designReal, m_designImag);
    return 0;
}

Status ChannelCorrection::prepareLF()
{
    const double edge = m_bandwidth / 2 + kDesignMargin;
    std::size_t first = 0, last = 0;
    if (m_chFreqs.GetSize() < 2 || !chdesign::BandIndices(m_chFreqs, m_tunedCF - edge, m_tunedCF + edge, first, last) ||
        last == first)
        return Numa::NUMA_ERR_SIZE;
    const Numa::VecReal64 f = chdesign::Slice(m_chFreqs, first, last);
    m_invMagnitude = chdesign::Slice(m_chMagnitude, first, last);
    m_invMagnitude *= -1.0;
    m_invPhase = chdesign::Slice(m_chPhase, first, last);
    m_invPhase *= -1.0;
    const std::size_t k = chdesign::NearestIndex(f, m_tunedCF);
    // Moving the whole grid by this offset puts point k exactly on the tuned centre, so the level
    // can be read there and the design frequency of that point becomes 0.
    m_tuningOffset = m_tunedCF - f[k];
    Numa::VecReal64 a = f;
    a += m_tuningOffset;
    Numa::VecReal64 mag, ph, line;
    if (const int st = m_spline.Interpolate(mag, f, m_invMagnitude, a))
        return st;
    if (const int st = m_spline.Interpolate(ph, f, m_invPhase, a))
        return st;
    const double w = mag[k];
    mag -= w;
    // The inverse level at the centre leaves the filter and is kept here, where buildLFResponse
    // adds it back for a report. A played-back response carries no such level.
    m_lfLevelAtCF = m_playbackActive ? 0.0 : w;
    // The phase correction keeps only its straight-line part (a pure delay).
    if (const int st = Numa::LeastSqrFit::LinearLeastSquareFit(line, a, ph))
        return st;
    m_designFreqs = a;
    m_designFreqs -= m_tunedCF;
    chdesign::ToRealImag(mag, line, m_designReal, m_designImag);
    return 0;
}

// Needs the design buffers filled by prepareIF. The taps stay local until every step has
// succeeded, so a failed design leaves the previous m_taps in use.
Status ChannelCorrection::designIF()
{
    const std::int32_t n =
        chdesign::TapCount(false, m_sampleRate, chdesign::SmallestSpacing(m_designFreqs), kMinTaps, kMaxTaps);
    if (const int st = chdesign::DesignSpectrum(n, m_sampleRate, m_bandwidth, m_designFreqs, m_designReal, m_designImag,
                                                m_spectrum, m_designSpline))
        return st;
    Numa::VecCplx64 taps = chdesign::TapsOf(m_spectrum);
    // The level between the tuned offset and the centre, from the response without its
    // external share.
    double level = 1.0;
    // m_extResponseShifted must be the one already contained in m_chMagnitude, point for point, so
    // that taking it out again leaves the instrument's own response.
    if (const int st = chdesign::LevelAtOffset(m_chFreqs, m_chMagnitude, m_extResponseShifted, m_tuningOffset, level,
                                               m_levelSpline, m_levelRatio))
        return st;
    if (const int st = chdesign::NormaliseLevel(taps, level))
        return st;
    m_ifLevelCorrectionAtOffsetFreq = level;
    m_taps = std::move(taps);
    return 0;
}

// Unlike designIF this needs no level step, because prepareLF has already set the magnitude to 0
// dB at the tuned centre.
Status ChannelCorrection::designLF()
{
    const std::int32_t n =
        chdesign::TapCount(true, m_sampleRate, chdesign::SmallestSpacing(m_designFreqs), kMinTaps, kMaxTaps);
    if (const int st = chdesign::DesignSpectrum(n, m_sampleRate, m_bandwidth, m_designFreqs, m_designReal, m_designImag,
                                                m_spectrum, m_designSpline))
        return st;
    m_taps = chdesign::TapsOf(m_spectrum);
    return 0;
}

}  // namespace KVX300_API
