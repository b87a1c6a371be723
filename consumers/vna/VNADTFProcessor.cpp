// Distance-to-fault trace: window, chirp-z transform over the distance axis, cable-loss
// compensation and peak refinement.
#include "consumers/vna/VNADTFProcessor.hpp"

#include <algorithm>
#include <cmath>

#include "consumers/vna/DTFSetup.hpp"
#include "numa/Window.hpp"

namespace KVX_API {

namespace {
// Zero is ruled out first because 0 & (0 - 1) is 0 and would pass; 96 & 95 is 64, so 96 fails.
bool isPowerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }
}  // namespace

int VNADTFProcessor::WindowKind(std::uint32_t windowType)
{
    switch (windowType) {
    case 0:
        return Numa::WINDOW_RECTANGULAR;
    case 1:
        return Numa::WINDOW_HANN;
    case 2:
        return Numa::WINDOW_HAMMING;
    case 3:
        return Numa::WINDOW_BLACKMAN_HARRIS;
    default:
        return -1;
    }
}

// The 3.92 dB of type 0 becomes an amplitude limit of about 1.57 in Compute. An unknown type gives
// 0 dB, a limit of 1.0 that no ratio above 1 can meet.
double VNADTFProcessor::ScallopingLossDb(std::uint32_t windowType)
{
    static constexpr double kLoss[] = {3.92, 1.42, 1.78, 0.83};
    return windowType < 4 ? kLoss[windowType] : 0.0;
}

// Earlier state is cleared before the size check, so a rejected set-up leaves an empty window and
// a zero axis but keeps the new cable values.
void VNADTFProcessor::Setup(double velocityFactor, double cableLoss, std::uint32_t windowType, std::uint32_t count,
                            const Numa::VecReal64& freqs)
{
    velocityFactor_ = velocityFactor;
    cableLossPer100mAt1GHz_ = cableLoss;
    windowType_ = windowType;
    window_ = Numa::VecReal64();
    windowScale_ = 1.0;
    distanceStart_ = distanceStop_ = distanceStep_ = 0.0;
    if (count < 2 || freqs.GetSize() < count)
        return;
    const int kind = WindowKind(windowType);
    window_ = kind >= 0 ? Numa::Window(kind, count).GetCoefficients() : Numa::VecReal64(count, 1.0);
    double sum = 0.0;
    for (std::size_t i = 0; i < window_.GetSize(); ++i)
        sum += window_[i];
    windowScale_ = sum > 0.0 ? 1.0 / sum : 1.0;
    // N points span N - 1 intervals: with velocity factor 1, a spacing of 1 MHz puts the stop near
    // 150 m, and 101 points make the step about 1.5 m.
    const double deltaF = (freqs[count - 1] - freqs[0]) / (count - 1.0);
    distanceStop_ = velocityFactor * kDtfSpeedOfLight * 0.5 / deltaF;
    distanceStep_ = distanceStop_ / (count - 1.0);
    // The transforms' plans are made here, at set-up, rather than in the first sweep.
    PrepareTransforms(count);
}

void VNADTFProcessor::PrepareTransforms(std::size_t n)
{
    if (cztSize_ == n)
        return;
    // Evaluated at +j: the phase of a reflection falls with frequency.
    const double nm1 = static_cast<double>(n - 1);
    // Point k turns by -k/(N - 1) cycles per input sample, the phase step between neighbouring
    // frequencies for a reflection at distances[k]. The dense plan takes a fifth of that step, so
    // its point 5k coincides with point k here.
    czt_.SetupFrequency(n, n, 0.0, -1.0 / nm1, 1.0);
    czt5_.SetupFrequency(n, 5 * n, 0.0, -1.0 / (5.0 * nm1), 1.0);
    cztSize_ = n;
}

Status VNADTFProcessor::Compute(const Numa::VecReal64& freqs, const Numa::VecCplx64& rc, Numa::VecReal64& distances,
                                Numa::VecReal64& magnitudes)
{
    const std::size_t n = rc.GetSize();
    if (n < 2 || freqs.GetSize() < n) {
        distances = Numa::VecReal64();
        magnitudes = Numa::VecReal64();
        return noError;
    }
    // A window made for another length is not used: the sweep is taken unwindowed.
    const bool windowed = window_.GetSize() == n;
    double scale = windowScale_;
    if (!windowed)
        scale = 1.0 / static_cast<double>(n);
    x_.Resize(n);
    for (std::size_t i = 0; i < n; ++i)
        x_[i] = windowed ? rc[i] * window_[i] : rc[i];

    // The axis comes from this sweep's own frequencies, not from the values Setup stored, so a
    // different point count still gets a matching axis.
    const double deltaF = (freqs[n - 1] - freqs[0]) / static_cast<double>(n - 1);
    const double step = velocityFactor_ * kDtfSpeedOfLight * 0.5 / deltaF / static_cast<double>(n - 1);
    distances.Resize(n);
    for (std::size_t i = 0; i < n; ++i)
        distances[i] = static_cast<double>(i) * step;

    PrepareTransforms(n);
    czt_.Apply(z_, x_);
    magnitudes.Resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Scaled in place because CompensateCableLoss reads z_ again; z5_ stays unscaled, hence
        // the factor in the refinement ratio.
        z_[i] *= scale;
        magnitudes[i] = std::abs(z_[i]);
    }
    // Copied before loss compensation because the dense transform is uncompensated too; their
    // ratio must not contain the cable correction.
    m0_ = magnitudes;

    CompensateCableLoss(freqs, deltaF, magnitudes);

    if (refinePeaks) {
        czt5_.Apply(z5_, x_);
        double peak = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            peak = std::max(peak, magnitudes[i]);
        const double limit = std::pow(10.0, ScallopingLossDb(windowType_) / 20.0);
        if (peak >= std::pow(10.0, peakMinLevelDb / 20.0)) {
            // At -13 dB the factor is about 0.224, so a peak of 0.5 refines points from about
            // 0.112 up.
            const double floor = std::pow(10.0, peakRelLevelDb / 20.0) * peak;
            const std::size_t n5 = z5_.GetSize();
            for (std::size_t k = 0; k < n; ++k) {
                if (magnitudes[k] < floor || m0_[k] <= 0.0)
                    continue;
                double r = 1.0;
                // The index is unsigned, so k = 0 starts at 0 instead of wrapping; k = 10 searches
                // 48 to 52.
                const std::size_t lo = 5 * k >= 2 ? 5 * k - 2 : 0;
                const std::size_t hi = std::min(5 * k + 2, n5 - 1);
                for (std::size_t j = lo; j <= hi; ++j) {
                    const double ratio = std::abs(z5_[j]) * scale / m0_[k];
                    // A ratio at or beyond the scalloping limit is discarded, not clipped, since
                    // the grid offset of one reflection cannot explain it.
                    if (ratio > 1.0 && ratio < limit)
                        r = std::max(r, ratio);
                }
                magnitudes[k] = std::min(magnitudes[k] * r, 1.0);
            }
        }
    }
    return noError;
}

void VNADTFProcessor::CompensateCableLoss(const Numa::VecReal64& freqs, double deltaF, Numa::VecReal64& m)
{
    const std::size_t n = m.GetSize();
    // The FFT block length must be a power of two: 300 points use blocks of 128 and 64 points one
    // block of 64, while 100 points return uncompensated.
    const std::size_t lb = std::min<std::size_t>(n, 128);
    const double cl = cableLossPer100mAt1GHz_;
    // Without loss every correction term is 0.
    if (n < 1 || !isPowerOfTwo(lb) || cl == 0.0)
        return;
    const double span = static_cast<double>(n - 1) * deltaF;
    const double dRT = velocityFactor_ * kDtfSpeedOfLight / span;  // two-way metres a point
    double mMax = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        mMax = std::max(mMax, std::abs(m[i]));
    // Relative to the maximum, so zero points are skipped; the negated test below also skips NaN.
    const double t0 = 1e-50 * mMax;
    sq_.Resize(lb);
    for (std::size_t i = 0; i < lb; ++i)
        sq_[i] = std::sqrt((freqs[0] + static_cast<double>(i) * span / static_cast<double>(lb - 1)) / 1e9);
    if (fft_.GetSize() != lb)
        fft_.SetSize(lb);
    block_.Resize(lb);
    // Gives about 0.92 for 128 points but -0.25 for 8, where a fractional exponent would yield
    // NaN.
    const double base = 1.0 - 10.0 / static_cast<double>(lb);
    const double threshold = std::pow(10.0, -2.5);
    for (std::size_t b = 0; b < n; b += lb) {
        const std::size_t count = std::min(lb, n - b);
        // The last block is padded with zeros so that no points of the previous block remain: 300
        // points end with 44 real ones.
        for (std::size_t i = 0; i < lb; ++i)
            block_[i] = i < count ? z_[b + i] : Numa::Cplx64 {};
        fft_.Forward(spectrum_, block_);
        const double d = ((static_cast<double>(count) - 1.0) * 0.5 + static_cast<double>(b)) * dRT;
        double a1 = 0.0, a2 = 0.0, a3 = 0.0;
        for (std::size_t k = 0; k < lb; ++k) {
            // Dividing by 2000 turns dB per 100 m into an amplitude exponent per metre (100 x 20).
            // At 10 dB, 20 m two-way and 1 GHz the exponent is 0.1, a gain of 1.26 or 2 dB.
            const double gain = std::pow(10.0, cl / 2000.0 * d * sq_[k]);
            const double w = std::abs(spectrum_[k]) * gain > threshold ? 1.0 : 0.0;
            // Excess gain of a single metre; a bin below the threshold contributes 0, so weak
            // content does not raise the correction.
            const double e = std::pow(10.0, cl / 2000.0 * sq_[k] * w) - 1.0;
            a1 += e;
            a2 += e * e;
            a3 += e * e * e;
        }
        a1 /= static_cast<double>(lb);
        a2 /= static_cast<double>(lb);
        a3 /= static_cast<double>(lb);
        for (std::size_t p = b; p < b + count; ++p) {
            if (!(std::abs(m[p]) > t0) || p >= n - 1)
                continue;
            const double dp = static_cast<double>(p) * dRT;
            // Binomial series of (1 + e)^dp, with the block's mean powers of e in place of e. For
            // e = 0.01 and dp = 10 the first terms give 1 + 0.1 + 0.0045 = 1.1045.
            double f = 1.0 + dp * a1 + dp * (dp - 1.0) * a2 / 2.0;
            // Short blocks have no damping factor for the cubic term: it is left out.
            if (base > 0.0)
                f += dp * (dp - 1.0) * (dp - 2.0) * a3 * std::pow(base, dp - 3.0) / 6.0;
            m[p] *= f;
            if (std::abs(m[p]) >= 1.0)
                m[p] = m[p] < 0.0 ? -1.0 : 1.0;
        }
    }
}

}  // namespace KVX_API
