/*
 * Derives one-port error terms from measured calibration standards and uses them to correct
 * reflection readings. Init solves the terms at the calibration frequencies, and
 * SetMeasurementFrequencies supplies a second frequency list onto which they are interpolated
 * within bands. Those two calls may come in either order, as both end by rebuilding the
 * interpolated table. ApplyCorrection then picks the calibration table or the interpolated one and
 * inverts the error model for the readings.
 */
#include "numa/VnaOnePortCorrection.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <string>

namespace Numa {

namespace {

bool finite(const Cplx64& c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); }

// Interpolates real and imaginary parts, not magnitude and phase: halfway between 1 and j lies
// 0.5+0.5j, with magnitude about 0.707.
Cplx64 lerp(const Cplx64& a, const Cplx64& b, double t) { return a + (b - a) * t; }

}  // namespace

// Uses ideal standards, +1 for the open and -1 for the short at all frequencies.
void VnaOnePortCorrection::Init(const VecReal64& freqs, const MatReal64& measRe, const MatReal64& measIm,
                                const MatReal64& bands)
{
    const std::size_t n = freqs.GetSize();
    VecCplx64 open(n, Cplx64(1.0, 0.0));
    VecCplx64 shortModel(n, Cplx64(-1.0, 0.0));
    Init(freqs, measRe, measIm, bands, open, shortModel);
}

// Measurement rows are standards in the order open, short, load, and columns are frequencies. The
// object is marked uninitialised first and the new state is stored after the last frequency is
// solved, so a call that throws leaves correction disabled until a later Init succeeds.
void VnaOnePortCorrection::Init(const VecReal64& freqs, const MatReal64& measRe, const MatReal64& measIm,
                                const MatReal64& bands, const VecCplx64& openModel, const VecCplx64& shortModel)
{
    initialized_ = false;
    standards_ = 0;
    calTerms_.clear();
    calBands_.clear();
    const std::size_t n = freqs.GetSize();
    NUMA_REQUIRE(n > 0, NUMA_ERR_SIZE, "VnaOnePortCorrection::Init: no calibration frequencies");
    NUMA_REQUIRE(measRe.GetRows() >= 1 && measRe.GetCols() == n, NUMA_ERR_SIZE,
                 "VnaOnePortCorrection::Init: measurements do not match the frequencies");
    NUMA_REQUIRE(measIm.GetRows() == measRe.GetRows() && measIm.GetCols() == n, NUMA_ERR_SIZE,
                 "VnaOnePortCorrection::Init: real and imaginary parts differ in shape");
    NUMA_REQUIRE(openModel.GetSize() == n && shortModel.GetSize() == n, NUMA_ERR_SIZE,
                 "VnaOnePortCorrection::Init: standard models do not match the frequencies");
    // An empty band table is allowed and puts all frequencies into one band.
    NUMA_REQUIRE(bands.GetRows() == 0 || bands.GetCols() >= 2, NUMA_ERR_SIZE,
                 "VnaOnePortCorrection::Init: band table needs (start, stop) rows");
    for (std::size_t i = 0; i < n; ++i) {
        NUMA_REQUIRE(std::isfinite(freqs[i]), NUMA_ERR_ARGUMENT, "VnaOnePortCorrection::Init: frequency not a number");
        // Equal neighbours are accepted. The order matters because updateMeasurementTerms runs a
        // binary search on this list.
        NUMA_REQUIRE(i == 0 || freqs[i] >= freqs[i - 1], NUMA_ERR_ARGUMENT,
                     "VnaOnePortCorrection::Init: frequencies not ascending");
    }
    for (std::size_t r = 0; r < bands.GetRows(); ++r)
        NUMA_REQUIRE(std::isfinite(bands(r, 0)) && std::isfinite(bands(r, 1)), NUMA_ERR_ARGUMENT,
                     "VnaOnePortCorrection::Init: band edge not a number");

    // The row count selects the model: three rows solve all terms, two leave out source match, one
    // gives tracking alone. Rows after the third are ignored.
    const std::size_t standards = std::min<std::size_t>(measRe.GetRows(), 3);
    std::vector<Terms> terms(n);
    for (std::size_t i = 0; i < n; ++i) {
        Cplx64 m[3];
        for (std::size_t s = 0; s < standards; ++s) {
            m[s] = Cplx64(measRe(s, i), measIm(s, i));
            NUMA_REQUIRE(finite(m[s]), NUMA_ERR_ARGUMENT, "VnaOnePortCorrection::Init: measurement not a number");
        }
        // The third standard is taken as a perfect match, so its equation reduces to ed = its
        // reading.
        const Cplx64 g[3] = {openModel[i], shortModel[i], Cplx64(0.0, 0.0)};
        NUMA_REQUIRE(finite(g[0]) && finite(g[1]), NUMA_ERR_ARGUMENT, "VnaOnePortCorrection::Init: model not a number");
        Terms& t = terms[i];
        bool solved = false;
        if (standards == 3) {
            // Gm = e00 + G Gm e11 - G D, with D = e00 e11 - Er: linear in (e00, e11, D).
            Eigen::Matrix3cd a;
            Eigen::Vector3cd b;
            for (int s = 0; s < 3; ++s) {
                a(s, 0) = 1.0;
                a(s, 1) = g[s] * m[s];
                a(s, 2) = -g[s];
                b(s) = m[s];
            }
            const Eigen::FullPivLU<Eigen::Matrix3cd> lu(a);
            // Two standards with the same model and reading give identical rows, hence a singular
            // matrix and no solution. With ideal models and readings 1, -1, 0 the solution is ed =
            // 0, es = 0, D = -1, so er = 1 and correction changes nothing.
            if (lu.isInvertible()) {
                const Eigen::Vector3cd x = lu.solve(b);
                t.ed = x(0);
                t.es = x(1);
                t.er = x(0) * x(1) - x(2);
                solved = true;
            }
        } else if (standards == 2) {
            // With es taken as 0 the model is a straight line through two points. Readings 0.9 and
            // -0.7 for models 1 and -1 give er = 0.8 and ed = 0.1.
            if (g[0] != g[1]) {
                t.er = (m[0] - m[1]) / (g[0] - g[1]);
                t.ed = m[0] - t.er * g[0];
                t.es = 0.0;
                solved = true;
            }
        } else if (g[0] != Cplx64(0.0, 0.0)) {
            t.er = m[0] / g[0];
            t.ed = 0.0;
            t.es = 0.0;
            solved = true;
        }
        // A zero er would make the corrected value independent of the reading, so it counts as
        // undetermined.
        if (!solved || !finite(t.ed) || !finite(t.es) || !finite(t.er) || std::abs(t.er) == 0.0)
            NUMA_THROW(NUMA_ERR_NUMERIC,
                       "VnaOnePortCorrection::Init: standards leave the error terms undetermined at " +
                           std::to_string(freqs[i]) + " Hz");
        t.valid = true;
    }

    calFreqs_ = freqs;
    calTerms_ = std::move(terms);
    // Must be stored before the loop below, because bandOf reads bands_.
    bands_ = bands;
    calBands_.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        calBands_[i] = bandOf(freqs[i]);
    standards_ = standards;
    initialized_ = true;
    updateMeasurementTerms();
}

// Also drops the measurement frequencies, which Init keeps, so they have to be set again
// afterwards.
void VnaOnePortCorrection::Reset()
{
    initialized_ = false;
    standards_ = 0;
    calFreqs_.Release();
    calTerms_.clear();
    calBands_.clear();
    bands_.Release();
    measFreqs_.Release();
    measTerms_.clear();
}

void VnaOnePortCorrection::SetMeasurementFrequencies(const VecReal64& freqs)
{
    measFreqs_ = freqs;
    updateMeasurementTerms();
}

// Picks the first row whose stop edge is not below f; the start edge is not consulted. With stops
// at 1 and 2 GHz, 1 GHz falls in row 0, 1.5 GHz in row 1, and 3 GHz also in row 1 as the last one.
std::size_t VnaOnePortCorrection::bandOf(double f) const
{
    const std::size_t rows = bands_.GetRows();
    for (std::size_t r = 0; r < rows; ++r)
        if (f <= bands_(r, 1))
            return r;
    return rows == 0 ? 0 : rows - 1;
}

void VnaOnePortCorrection::updateMeasurementTerms()
{
    // Keeps measTerms_ as long as measFreqs_ even without a calibration, since ApplyCorrection
    // checks its index against measFreqs_ and then reads measTerms_.
    measTerms_.assign(measFreqs_.GetSize(), Terms {});
    if (!initialized_)
        return;
    const std::size_t n = calFreqs_.GetSize();
    for (std::size_t p = 0; p < measFreqs_.GetSize(); ++p) {
        const double f = measFreqs_[p];
        if (!std::isfinite(f))
            continue;
        const std::size_t band = bandOf(f);
        // The calibration frequencies of that band form one run of the ascending list.
        const auto first = std::find(calBands_.begin(), calBands_.end(), band);
        // A band without calibration points leaves the entry at its default rather than borrowing
        // terms from a neighbouring band.
        if (first == calBands_.end())
            continue;
        const std::size_t lo = static_cast<std::size_t>(first - calBands_.begin());
        std::size_t hi = lo;
        while (hi + 1 < n && calBands_[hi + 1] == band)
            ++hi;
        Terms& out = measTerms_[p];
        // Outside the band's calibrated span the nearest end point is held, with no extrapolation.
        // The final branch therefore has f strictly between lo and hi, which keeps j + 1 within
        // the band.
        if (f <= calFreqs_[lo]) {
            out = calTerms_[lo];
        } else if (f >= calFreqs_[hi]) {
            out = calTerms_[hi];
        } else {
            const double* begin = calFreqs_.GetPtr() + lo;
            const double* end = calFreqs_.GetPtr() + hi + 1;
            // upper_bound finds the first frequency above f, and one step back gives the lower
            // neighbour. For 1, 2, 4 GHz and f = 3 GHz, j points at 2 GHz and t is 0.5.
            const std::size_t j = lo + static_cast<std::size_t>(std::upper_bound(begin, end, f) - begin) - 1;
            const double span = calFreqs_[j + 1] - calFreqs_[j];
            const double t = span > 0.0 ? (f - calFreqs_[j]) / span : 0.0;
            const Terms& a = calTerms_[j];
            const Terms& b = calTerms_[j + 1];
            out.ed = lerp(a.ed, b.ed, t);
            out.es = lerp(a.es, b.es, t);
            out.er = lerp(a.er, b.er, t);
            out.valid = true;
        }
    }
}

// Inverts measured = ed + er * G / (1 - es * G). With ed = 0.1, er = 0.8, es = 0.2, a reading of
// about 0.544 gives d of about 0.444 and returns 0.5.
Cplx64 VnaOnePortCorrection::correct(const Terms& t, const Cplx64& measured)
{
    const Cplx64 d = measured - t.ed;
    return d / (t.er + t.es * d);
}

// Without usable terms the reading is passed through unchanged and false is returned; an index out
// of range is an error even before Init.
bool VnaOnePortCorrection::ApplyCorrection(Cplx64& out, std::size_t index, const Cplx64& in) const
{
    NUMA_REQUIRE(index < measFreqs_.GetSize(), NUMA_ERR_RANGE,
                 "VnaOnePortCorrection::ApplyCorrection: point outside the measurement frequencies");
    const Terms& t = measTerms_[index];
    if (!initialized_ || !t.valid) {
        out = in;
        return false;
    }
    out = correct(t, in);
    return true;
}

// Element i is paired with frequency i of the chosen table, so a shorter input covers its first
// points. Points without valid terms are copied uncorrected, with no sign to the caller. Results
// are built in a separate vector, so out may be the same object as in.
void VnaOnePortCorrection::ApplyCorrection(VecCplx64& out, const VecCplx64& in, bool otherFrequencies) const
{
    NUMA_REQUIRE(initialized_, NUMA_ERR_NOT_CONFIGURED, "VnaOnePortCorrection::ApplyCorrection: not initialised");
    const std::vector<Terms>& terms = otherFrequencies ? measTerms_ : calTerms_;
    NUMA_REQUIRE(in.GetSize() <= terms.size(), NUMA_ERR_SIZE,
                 "VnaOnePortCorrection::ApplyCorrection: more points than frequencies");
    VecCplx64 r(in.GetSize());
    for (std::size_t i = 0; i < in.GetSize(); ++i)
        r[i] = terms[i].valid ? correct(terms[i], in[i]) : in[i];
    out = std::move(r);
}

void VnaOnePortCorrection::GetErrorTerms(std::size_t i, Cplx64& directivity, Cplx64& sourceMatch,
                                         Cplx64& tracking) const
{
    NUMA_REQUIRE(i < calTerms_.size(), NUMA_ERR_RANGE, "VnaOnePortCorrection::GetErrorTerms: index out of range");
    directivity = calTerms_[i].ed;
    sourceMatch = calTerms_[i].es;
    tracking = calTerms_[i].er;
}

// The outputs count only when this returns true: after a failed Init the entries can still hold
// terms from the previous calibration.
bool VnaOnePortCorrection::GetMeasurementErrorTerms(std::size_t i, Cplx64& directivity, Cplx64& sourceMatch,
                                                    Cplx64& tracking) const
{
    NUMA_REQUIRE(i < measTerms_.size(), NUMA_ERR_RANGE,
                 "VnaOnePortCorrection::GetMeasurementErrorTerms: index out of range");
    const Terms& t = measTerms_[i];
    directivity = t.ed;
    sourceMatch = t.es;
    tracking = t.er;
    return initialized_ && t.valid;
}

}  // namespace Numa
