#include "numa/DigitalSource.hpp"

#include <algorithm>
#include <cmath>

// Its order-0 Bessel function is thread-safe (the standard one goes through lgamma,
// which writes a process-wide sign variable).
#include <boost/math/special_functions/bessel.hpp>

#include "platform/numa/src/fir_kernels.hpp"
#include "numa/MathUtils.hpp"

namespace Numa {

namespace {

constexpr double kStopAttenuationdB = 80.0;
constexpr double kRateOverBandwidth = 1.4;
constexpr std::uint64_t kMaxDecimation = std::uint64_t(1) << 24;
constexpr std::size_t kPieceOutputs = 8192;  // stage-0 outputs per processing piece
constexpr std::size_t kMixBlock = 1024;  // outputs per mixer re-seed

bool isSmooth(std::uint64_t d)
{
    for (std::uint64_t p : {2u, 3u, 5u, 7u})
        while (d % p == 0)
            d /= p;
    return d == 1;
}

// Kaiser low-pass of cut-off fc (cycles per sample), odd length, DC gain 1.
std::vector<double> kaiserLowPass(double fc, std::size_t taps)
{
    const double beta = 0.1102 * (kStopAttenuationdB - 8.7);
    const double i0b = boost::math::cyl_bessel_i(0.0, beta);
    const double g = static_cast<double>(taps - 1) / 2.0;
    std::vector<double> h(taps);
    double sum = 0.0;
    for (std::size_t n = 0; n < taps; ++n) {
        const double t = static_cast<double>(n) - g;
        const double sinc = t == 0.0 ? 2.0 * fc : std::sin(kTwoPi * fc * t) / (kPi * t);
        const double r = g > 0 ? t / g : 0.0;
        const double w = boost::math::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
        h[n] = sinc * w;
        sum += h[n];
    }
    // A cut-off of a quarter of the rate (a half-band filter) zeroes every other tap but the
    // centre; the sine leaves them at rounding noise, which would cost the kernel a multiply
    // each. Far below float resolution, they become the exact zeros it skips.
    double peak = 0.0;
    for (double& v : h) {
        v /= sum;
        peak = std::max(peak, std::fabs(v));
    }
    for (double& v : h)
        if (std::fabs(v) < 1e-12 * peak)
            v = 0.0;
    return h;
}

std::size_t kaiserLength(double transition /* cycles per sample */)
{
    const double n = (kStopAttenuationdB - 7.95) / (14.36 * transition) + 1.0;
    std::size_t taps = static_cast<std::size_t>(std::ceil(n));
    taps = std::max<std::size_t>(taps, 3);
    if (taps % 2 == 0)
        ++taps;
    return taps;
}

}  // namespace

struct DigitalSource::Stage {
    int factor = 1;
    std::size_t taps = 1;
    std::vector<float> gr, gi;  // reversed taps; gi only for the complex first stage
};

DigitalSource::DigitalSource() = default;
DigitalSource::~DigitalSource() = default;
DigitalSource::DigitalSource(const DigitalSource&) = default;
DigitalSource& DigitalSource::operator=(const DigitalSource&) = default;
DigitalSource::DigitalSource(DigitalSource&&) noexcept = default;
DigitalSource& DigitalSource::operator=(DigitalSource&&) noexcept = default;

void DigitalSource::SetSource(double ifFrequency, double span, double sampleRate)
{
    NUMA_REQUIRE(std::isfinite(sampleRate) && sampleRate > 0, NUMA_ERR_ARGUMENT, "DigitalSource: invalid sample rate");
    NUMA_REQUIRE(std::isfinite(ifFrequency) && std::fabs(ifFrequency) < sampleRate / 2, NUMA_ERR_ARGUMENT,
                 "DigitalSource: IF outside the first Nyquist zone");
    NUMA_REQUIRE(std::isfinite(span) && span >= 0, NUMA_ERR_ARGUMENT, "DigitalSource: invalid span");
    ifFreq_ = ifFrequency;
    span_ = span;
    fs_ = sampleRate;
    if (bandwidth_ <= 0 && span > 0)
        bandwidth_ = span / 2;
    // A design of the old values must not outlive them (SetParameters skips an unchanged one).
    designed_ = false;
    if (bandwidth_ > 0)
        design();
}

void DigitalSource::SetParameters(double frequencyOffset, double bandwidth)
{
    NUMA_REQUIRE(std::isfinite(frequencyOffset) && std::isfinite(bandwidth) && bandwidth > 0, NUMA_ERR_ARGUMENT,
                 "DigitalSource: invalid bandwidth or offset");
    NUMA_REQUIRE(fs_ > 0, NUMA_ERR_NOT_CONFIGURED, "DigitalSource: SetSource first");
    NUMA_REQUIRE(bandwidth * kRateOverBandwidth <= fs_ * (1 + 1e-12), NUMA_ERR_ARGUMENT,
                 "DigitalSource: bandwidth too wide for the sample rate");
    // The design depends only on these and SetSource's values, which redesign themselves.
    if (designed_ && frequencyOffset == offset_ && bandwidth == bandwidth_)
        return;
    offset_ = frequencyOffset;
    bandwidth_ = bandwidth;
    design();
}

void DigitalSource::design()
{
    designed_ = false;
    std::uint64_t maxD = static_cast<std::uint64_t>(std::floor(fs_ / (kRateOverBandwidth * bandwidth_) * (1 + 1e-12)));
    maxD = std::clamp<std::uint64_t>(maxD, 1, kMaxDecimation);
    std::uint64_t d = maxD;
    while (!isSmooth(d))
        --d;
    decimation_ = d;
    sampFreq_ = fs_ / static_cast<double>(d);

    // Largest factors first: the early stages then run with wide transition bands.
    factors_.clear();
    for (std::uint64_t p : {7u, 5u, 3u, 2u})
        while (d % p == 0) {
            factors_.push_back(static_cast<int>(p));
            d /= p;
        }
    if (factors_.empty())
        factors_.push_back(1);

    // step^j = e^{-j w d0 j}, j < kMixBlock, reduced in whole turns for accuracy.
    mixStepR_.resize(kMixBlock);
    mixStepI_.resize(kMixBlock);
    for (std::size_t j = 0; j < kMixBlock; ++j) {
        const double turns = (ifFreq_ + offset_) / fs_ * static_cast<double>(factors_[0]) * static_cast<double>(j);
        const double a = kTwoPi * (turns - std::floor(turns));
        mixStepR_[j] = std::cos(a);
        mixStepI_[j] = -std::sin(a);
    }

    const double fp = bandwidth_ / 2;
    const double fc = ifFreq_ + offset_;
    // Distance from the band centre to the real input's image at -fc (on the circle).
    double img = std::fmod(2 * std::fabs(fc), fs_);
    img = std::min(img, fs_ - img);

    stages_.clear();
    double fin = fs_;
    preCharge_ = 0;
    std::int64_t rateProduct = 1;
    for (std::size_t k = 0; k < factors_.size(); ++k) {
        const double fout = fin / factors_[k];
        double stop = fout - fp;
        if (k == 0)
            stop = std::min(stop, img - fp);
        stop = std::max(stop, fp + 0.02 * fin);  // an image inside the band cannot be removed; stay finite
        Stage s;
        s.factor = factors_[k];
        s.taps = kaiserLength((stop - fp) / fin);
        const std::vector<double> h = kaiserLowPass((fp + stop) / 2 / fin, s.taps);
        const double g = static_cast<double>(s.taps - 1) / 2;
        s.gr.resize(s.taps);
        if (k == 0)
            s.gi.resize(s.taps);
        for (std::size_t n = 0; n < s.taps; ++n) {
            const std::size_t r = s.taps - 1 - n;  // kernels take the taps reversed
            if (k == 0) {
                // Band-pass centred on the IF, phase-neutral at the filter centre.
                const double a = kTwoPi * fc / fs_ * (static_cast<double>(n) - g);
                // Exact zeros (an IF of fs/4 zeroes every other tap) let the kernel skip them.
                const double c = std::cos(a), si = std::sin(a);
                s.gr[r] = std::fabs(c) < 1e-12 ? 0.0f : static_cast<float>(h[n] * c);
                s.gi[r] = std::fabs(si) < 1e-12 ? 0.0f : static_cast<float>(h[n] * si);
            } else {
                s.gr[r] = static_cast<float>(h[n]);
            }
        }
        preCharge_ += static_cast<std::int64_t>(g) * rateProduct;
        rateProduct *= factors_[k];
        stages_.push_back(std::move(s));
        fin = fout;
    }
    designed_ = true;
}

std::int64_t DigitalSource::GetRequiredOrigDataLen(std::int64_t n) const noexcept
{
    if (n < 0 || stages_.empty())
        return 0;
    // n output periods plus the lead-in and run-out of the filters; differences of two
    // demands are therefore whole output periods, as the record planning relies on.
    return n * static_cast<std::int64_t>(decimation_) + 2 * preCharge_;
}

std::int64_t DigitalSource::GetOutputLength(std::int64_t n) const noexcept
{
    if (stages_.empty())
        return 0;
    std::int64_t len = n;
    for (const Stage& s : stages_) {
        const auto t = static_cast<std::int64_t>(s.taps);
        len = len >= t ? (len - t) / s.factor + 1 : 0;
    }
    return len;
}

struct DigitalSource::Workspace::Buffers {
    // Pending (not yet used) samples of one stage.
    struct Pending {
        std::vector<float> re, im;
        void drop(std::size_t n)
        {
            re.erase(re.begin(), re.begin() + static_cast<std::ptrdiff_t>(n));
            if (!im.empty())
                im.erase(im.begin(), im.begin() + static_cast<std::ptrdiff_t>(n));
        }
    };
    std::vector<Pending> pend;
    std::vector<float> yr, yi, zr, zi, rotR, rotI;
    // The stream: where its outputs go, how many are written, and the mixer's position.
    IQOut out;
    std::size_t capacity = 0, written = 0, mixIndex = 0;
    float gain = 2.0f;
    double phase = 0.0;
};

DigitalSource::Workspace::Workspace() : buffers_(std::make_unique<Buffers>()) {}
DigitalSource::Workspace::~Workspace() = default;
DigitalSource::Workspace::Workspace(Workspace&&) noexcept = default;
DigitalSource::Workspace& DigitalSource::Workspace::operator=(Workspace&&) noexcept = default;

void DigitalSource::Apply(VecCplx32& out, const VecReal32& in, bool normalise, double phase) const
{
    Workspace work;
    Apply(out, in, work, normalise, phase);
}

void DigitalSource::Apply(VecCplx32& out, const VecReal32& in, Workspace& work, bool normalise, double phase) const
{
    NUMA_REQUIRE(!stages_.empty(), NUMA_ERR_NOT_CONFIGURED, "DigitalSource: not set up");
    // Written in place: reusing the caller's storage avoids faulting in a fresh record.
    out.Resize(static_cast<std::size_t>(GetOutputLength(static_cast<std::int64_t>(in.GetSize()))));
    Begin(work, out.GetPtr(), out.GetSize(), normalise, phase);
    Feed(work, in.GetPtr(), in.GetSize());
}

void DigitalSource::Begin(Workspace& work, Cplx32* out, std::size_t capacity, bool normalise, double phase) const
{
    Begin(work, IQOut(out), capacity, normalise, phase);
}

void DigitalSource::Begin(Workspace& work, const IQOut& out, std::size_t capacity, bool normalise, double phase) const
{
    NUMA_REQUIRE(!stages_.empty(), NUMA_ERR_NOT_CONFIGURED, "DigitalSource: not set up");
    if (!work.buffers_)  // moved from
        work.buffers_ = std::make_unique<Workspace::Buffers>();
    Workspace::Buffers& buf = *work.buffers_;
    // Cleared, not freed: the capacity stays for the next record.
    buf.pend.resize(stages_.size());
    for (Workspace::Buffers::Pending& p : buf.pend) {
        p.re.clear();
        p.im.clear();
    }
    buf.rotR.resize(kMixBlock);
    buf.rotI.resize(kMixBlock);
    buf.out = out;
    buf.capacity = out.Valid() ? capacity : 0;
    buf.written = 0;
    buf.mixIndex = 0;
    buf.gain = normalise ? 2.0f : 1.0f;
    buf.phase = phase;
}

std::size_t DigitalSource::Written(const Workspace& work) noexcept
{
    return work.buffers_ ? work.buffers_->written : 0;
}

void DigitalSource::Feed(Workspace& work, const float* in, std::size_t n) const
{
    // In pieces, so that the intermediate buffers stay small whatever the caller hands over.
    const std::size_t piece = kPieceOutputs * static_cast<std::size_t>(stages_.empty() ? 1 : stages_[0].factor);
    for (std::size_t k = 0; k < n; k += piece) {
        const std::size_t m = std::min(piece, n - k);
        std::copy_n(in + k, m, InputSpace(work, m));
        Process(work);
    }
}

float* DigitalSource::InputSpace(Workspace& work, std::size_t n) const
{
    NUMA_REQUIRE(work.buffers_ && !work.buffers_->pend.empty(), NUMA_ERR_NOT_CONFIGURED, "DigitalSource: Begin first");
    std::vector<float>& x = work.buffers_->pend[0].re;
    const std::size_t held = x.size();
    x.resize(held + n);
    return x.data() + held;
}

void DigitalSource::Process(Workspace& work) const
{
    NUMA_REQUIRE(work.buffers_ && work.buffers_->pend.size() == stages_.size(), NUMA_ERR_NOT_CONFIGURED,
                 "DigitalSource: Begin first");
    Workspace::Buffers& buf = *work.buffers_;
    using Pending = Workspace::Buffers::Pending;
    std::vector<Pending>& pend = buf.pend;
    Pending& p0 = pend[0];
    // A full output takes no more: what follows would only be dropped.
    if (buf.written >= buf.capacity) {
        p0.re.clear();
        return;
    }
    const Stage& s0 = stages_[0];
    if (p0.re.size() < s0.taps)
        return;
    std::vector<float>& yr = buf.yr;
    std::vector<float>& yi = buf.yi;
    std::vector<float>& zr = buf.zr;
    std::vector<float>& zi = buf.zi;
    const std::size_t d0 = static_cast<std::size_t>(s0.factor);
    std::size_t n = (p0.re.size() - s0.taps) / d0 + 1;
    yr.resize(n);
    yi.resize(n);
    detail::corrDecim(p0.re.data(), n, s0.gr.data(), s0.gi.data(), s0.taps, d0, yr.data(), yi.data());
    p0.drop(n * d0);
    // Mixer: output i of stage 0 is centred on input i*d0 + g0; rotate it by
    // -(2 pi fc t / fs + phase). A rotator re-seeded every block keeps it exact; block b of
    // kMixBlock outputs turns by base_b * step^j.
    const double w = kTwoPi * (ifFreq_ + offset_) / fs_;
    const double g0 = static_cast<double>(s0.taps - 1) / 2;
    for (std::size_t i0 = 0; i0 < n; i0 += kMixBlock) {
        const double t = static_cast<double>(buf.mixIndex + i0) * static_cast<double>(d0) + g0;
        const double a = std::fmod(w * t + buf.phase, kTwoPi);
        const double br = std::cos(a), bi = -std::sin(a);
        const std::size_t e = std::min(n - i0, kMixBlock);
        float* rotR = buf.rotR.data();
        float* rotI = buf.rotI.data();
        for (std::size_t j = 0; j < e; ++j) {
            rotR[j] = static_cast<float>(br * mixStepR_[j] - bi * mixStepI_[j]);
            rotI[j] = static_cast<float>(br * mixStepI_[j] + bi * mixStepR_[j]);
        }
        float* xr = yr.data() + i0;
        float* xi = yi.data() + i0;
        for (std::size_t j = 0; j < e; ++j) {
            const float r = xr[j] * rotR[j] - xi[j] * rotI[j];
            xi[j] = xr[j] * rotI[j] + xi[j] * rotR[j];
            xr[j] = r;
        }
    }
    buf.mixIndex += n;
    // Remaining stages: real low-pass filters on I and Q.
    for (std::size_t k = 1; k < stages_.size() && n > 0; ++k) {
        const Stage& s = stages_[k];
        Pending& p = pend[k];
        p.re.insert(p.re.end(), yr.begin(), yr.begin() + static_cast<std::ptrdiff_t>(n));
        p.im.insert(p.im.end(), yi.begin(), yi.begin() + static_cast<std::ptrdiff_t>(n));
        if (p.re.size() < s.taps) {
            n = 0;
            break;
        }
        const std::size_t d = static_cast<std::size_t>(s.factor);
        n = (p.re.size() - s.taps) / d + 1;
        zr.resize(n);
        zi.resize(n);
        detail::corrDecim(p.re.data(), n, s.gr.data(), nullptr, s.taps, d, zr.data(), nullptr);
        detail::corrDecim(p.im.data(), n, s.gr.data(), nullptr, s.taps, d, zi.data(), nullptr);
        p.drop(n * d);
        yr.swap(zr);
        yi.swap(zi);
    }
    const std::size_t cnt = std::min(n, buf.capacity - buf.written);
    buf.out.Put(buf.written, yr.data(), yi.data(), buf.gain, cnt);
    buf.written += cnt;
}

void DigitalSource::Apply(VecCplx32& out, const VecInt16& in, float scale, bool normalise, double phase) const
{
    VecReal32 f(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        f[k] = static_cast<float>(in[k]) * scale;
    Apply(out, f, normalise, phase);
}

}  // namespace Numa
