#include "consumers/iqstream/IQStreamDDC.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "common/channel_correction_base.hpp"
#include "numa/Kernels.hpp"
#include "numa/MathUtils.hpp"

namespace KVX_API {

namespace {

// Half-band prototypes: h[0], h[2], ... up to the even position next to the centre tap
// (which is 0.5); the rest follow by symmetry, the other odd taps are 0.
struct Prototype {
    // Length plus one is a multiple of 4, which puts the centre tap at an odd position: 31 taps
    // have their centre at 15. HalfBand::Run depends on this, since it applies the centre tap to
    // odd samples only.
    int length;
    std::vector<double> half;
};
const Prototype kA {31,
                    {-0.00050423313576, 0.00194973053069, -0.00531547824217, 0.01196784391948, -0.02410344557983,
                     0.04637695246856, -0.09481667772055, 0.31438325329168}};
const Prototype kB {15, {-0.00213816743653, 0.01581421063238, -0.06604088485454, 0.30235834616607}};
const Prototype kC {7, {-0.03315931078258, 0.28308493854536}};
const Prototype kD {39,
                    {-0.00010587658295, 0.000484919288281, -0.001482345474983, 0.00363841403738, -0.007747115889291,
                     0.014979492601285, -0.027317192507943, 0.049264073469074, -0.096828096116871, 0.315105030824342}};
const Prototype kE {23,
                    {-0.000144762834648, 0.001442080236389, -0.007343546701144, 0.025989811561131, -0.077409801626781,
                     0.307466182551601}};
const Prototype kF {15, {-0.001401739618046, 0.012832240169911, -0.061338515117891, 0.299907992994262}};

constexpr double kCentreTap = 0.5;
// The largest decimation is also 8192, so a block that is a multiple of this divides evenly by
// whichever decimation the plan picks and leaves at least one output sample.
constexpr std::int32_t kFooterBlock = 8192;

// All even-position taps of a prototype, h[0], h[2], ..., h[L - 1].
std::vector<double> evenTaps(const Prototype& p)
{
    std::vector<double> t(p.half);
    // The mirrored half follows directly because the centre tap lies between two even positions.
    // For length 7 the two stored values become four taps, h[0], h[2], h[4], h[6].
    t.insert(t.end(), p.half.rbegin(), p.half.rend());
    return t;
}

// At decimation 2 this is the only filter, so it needs the steepest edge. With more stages behind
// it the wanted band is a smaller part of the input rate, and a shorter filter keeps aliases out
// of it.
const Prototype& firstStagePrototype(std::int32_t decimation)
{
    return decimation == 2 ? kA : (decimation == 4 ? kB : kC);
}

// Counted from the end of the cascade, because the wanted band fills the largest share of the rate
// at the last stage. Three stages run kF, kE, kD; a single stage is the last one and gets kD.
const Prototype& cascadePrototype(int stage, int count)
{
    if (stage == count - 1)
        return kD;
    if (stage == count - 2)
        return kE;
    return kF;
}

}  // namespace

IQStreamPlan IQStreamPlan::Make(double centerFreqAtIF, double adcRate, double bandwidth, double pathGain,
                                std::int32_t inputBlockSize)
{
    IQStreamPlan p;
    p.centerFreqAtIF = centerFreqAtIF;
    p.pathGain = pathGain;
    // std::clamp would pass a NaN through, so it is replaced by the minimum first.
    p.bandwidth = std::clamp(std::isnan(bandwidth) ? kMinBandwidth : bandwidth, kMinBandwidth, kMaxBandwidth);
    const double rate = std::round(adcRate);
    // A NaN rate also differs from 112e6 and ends here. The plan returned keeps valid at its
    // default of false, and its zero sizes are what DesignFilters guards against with its std::max
    // calls.
    if (rate != 112e6 || inputBlockSize <= 0 || inputBlockSize % kFooterBlock != 0) {
        p.adcRate = std::isfinite(rate) ? rate : 0.0;
        p.inputBlockSize = 0;
        p.decimation = 0;
        p.outputBlockSize = 0;
        p.sampleRate = 0.0;
        p.bandwidthStep = 0.0;
        p.centred = false;
        return p;
    }
    p.adcRate = rate;
    p.inputBlockSize = inputBlockSize;
    p.decimation = 8192;
    p.bandwidthStep = kMinBandwidth;
    // Halves the decimation until the doubled step covers the request. For 1 MHz the step passes
    // 625 kHz and stops at 1.25 MHz, after 7 halvings: decimation 64, sample rate 1.75 MHz, and
    // 1,024 output samples from a block of 65,536. The sample rate stays 1.4 times the step
    // throughout.
    while (p.bandwidth > p.bandwidthStep && p.decimation > 2) {
        p.decimation /= 2;
        p.bandwidthStep *= 2.0;
    }
    p.outputBlockSize = inputBlockSize / p.decimation;
    p.sampleRate = p.adcRate / p.decimation;
    p.centred = std::abs(centerFreqAtIF - kCentredIF) < 1e6;
    p.valid = true;
    return p;
}

MixerDesign MixerDesign::Make(double offset, double rate, double tolerance)
{
    MixerDesign m;
    // Written as negated comparisons so that a NaN offset or rate also gives a mixer that is off.
    if (!(std::abs(offset) >= tolerance) || !(rate > 0.0))
        return m;
    const double x = std::abs(offset) / rate;
    if (x < 1e-15)
        return m;
    // Aims at about a million entries, which keeps the rounding of the length small. An offset of
    // 1 MHz at 56 MHz gives 17,857 cycles over 999,992 entries, exactly 1 MHz. An offset of 10 Hz
    // rounds to 0 cycles, is raised to 1 and needs 5,600,000 entries, which MixersFor finds too
    // long.
    const double cycles = std::max(1.0, std::round(x * 1e6));
    // The length in double first: a tiny offset asks for more entries than any table holds.
    const double length = std::round(cycles / x);
    if (!(length >= 1.0) || length > 4e18)
        return m;
    m.cycles = static_cast<std::int64_t>(cycles) * (offset < 0 ? -1 : 1);
    m.length = static_cast<std::int64_t>(length);
    // The frequency the rounded table really produces, not the one asked for; MixersFor takes the
    // difference as the residual.
    m.frequency = static_cast<double>(m.cycles) / length * rate;
    return m;
}

EQDesign EQDesign::Make(ChannelCorrectionBase* correction)
{
    EQDesign d;
    if (correction == nullptr)
        return d;
    Numa::VecCplx32 impulse(kImpulseLength);
    // The impulse sits in the middle so that response before and after it both fit in the block.
    impulse[kImpulseLength / 2] = Numa::Cplx32(1.0f, 0.0f);
    Numa::VecCplx32 response;
    // A failed or empty response leaves the design without taps, and Mix2AndEQ then passes the
    // signal unchanged.
    if (correction->ApplyToIQ(response, impulse) != 0 || response.GetSize() == 0)
        return d;
    const auto n = static_cast<std::int32_t>(response.GetSize());
    float peak = 0.0f;
    for (std::int32_t k = 0; k < n; ++k)
        peak = std::max(peak, std::abs(response[static_cast<std::size_t>(k)]));
    if (!(peak > 0.0f))
        return d;
    // Ends of the response at or below a thousandth of the peak are cut off. For a finite peak the
    // largest value itself passes the threshold, so at least one tap remains.
    const float floor = 0.001f * peak;
    std::int32_t first = 0;
    while (first < n && !(std::abs(response[static_cast<std::size_t>(first)]) > floor))
        ++first;
    std::int32_t last = n - 1;
    while (last > first && !(std::abs(response[static_cast<std::size_t>(last)]) > floor))
        --last;
    d.taps.Resize(static_cast<std::size_t>(last - first + 1));
    for (std::int32_t k = first; k <= last; ++k)
        d.taps[static_cast<std::size_t>(k - first)] = response[static_cast<std::size_t>(k)];
    d.trimLength = kImpulseLength;
    d.trimStart = first;
    d.trimEnd = last;
    if (d.taps.GetSize() > 1) {
        // On equal magnitudes the earliest tap wins. The index counts from the trimmed start, so
        // the cut-off lead-in adds nothing to the delay.
        std::size_t best = 0;
        for (std::size_t k = 1; k < d.taps.GetSize(); ++k)
            if (std::abs(d.taps[k]) > std::abs(d.taps[best]))
                best = k;
        d.delay = static_cast<double>(best);
    }
    return d;
}

// --- half-band --------------------------------------------------------------------------

void IQStreamDDC::HalfBand::Design(const double* taps, int length, double scale, std::int32_t maxInput)
{
    const int evenCount = (length + 1) / 2;
    Numa::VecReal32 t(static_cast<std::size_t>(evenCount));
    for (int k = 0; k < evenCount; ++k)
        t[static_cast<std::size_t>(k)] = static_cast<float>(taps[k] * scale);
    even.SetTaps(t);
    even.SetMethod(Numa::FirMethod::Direct);
    centre = static_cast<float>(kCentreTap * scale);
    // The centre tap of a 31-tap filter reaches back 15 input samples, from even sample 2k to odd
    // sample 2(k - 8) + 1, hence a delay of 8 = (31 + 1) / 4 odd samples. Only this delay line is
    // zeroed here; PrepareEngines clears the FIR's history.
    delay.assign(static_cast<std::size_t>((length + 1) / 4), 0.0f);
    const auto half = static_cast<std::size_t>(maxInput / 2);
    evenIn.assign(half, 0.0f);
    oddIn.assign(half + delay.size(), 0.0f);
    evenOut.assign(half, 0.0f);
}

void IQStreamDDC::HalfBand::Run(const float* in, std::int32_t n, float* out)
{
    const auto m = static_cast<std::size_t>(n / 2);
    const std::size_t d = delay.size();
    // oddIn holds the delay line, then this block's odd samples: the first m are the
    // odd branch delayed by d, the last d become the new delay line.
    std::copy(delay.begin(), delay.end(), oddIn.begin());
    // The pairs (even, odd) split as a complex array's parts.
    Numa::Kernels::Split(evenIn.data(), oddIn.data() + d, reinterpret_cast<const Numa::Cplx32*>(in), m);
    even.Apply(evenOut.data(), evenIn.data(), m);
    for (std::size_t k = 0; k < m; ++k)
        out[k] = evenOut[k] + centre * oddIn[k];
    // Also right when a block has fewer odd samples than the delay line. With m = 1 and d = 10,
    // entries 1 to 10 are kept, so the line moves on by one sample and holds nine old values and
    // the new one.
    std::copy(oddIn.begin() + static_cast<std::ptrdiff_t>(m), oddIn.begin() + static_cast<std::ptrdiff_t>(m + d),
              delay.begin());
}

// --- design -----------------------------------------------------------------------------

IQStreamDDC::IQStreamDDC() { Configure(IQStreamPlan::kCentredIF, 112e6, IQStreamPlan::kMaxBandwidth, 1.0, 65536); }

bool IQStreamDDC::Configure(double centerFreqAtIF, double adcRate, double bandwidth, double pathGain,
                            std::int32_t inputBlockSize)
{
    // The plan is replaced even when it is invalid. Filters, tables and buffers keep their
    // previous design until DesignFilters runs.
    plan_ = IQStreamPlan::Make(centerFreqAtIF, adcRate, bandwidth, pathGain, inputBlockSize);
    return plan_.valid;
}

void IQStreamDDC::SetCorrection(ChannelCorrectionBase* correction) { correction_ = correction; }

void IQStreamDDC::DesignFilters(double scaleRequest, double* dataScale, double* totalDelay)
{
    // Half of a real tone's amplitude goes with the image that the filters reject; the factor 2
    // restores it. With a path gain of 1, one count is about 6.1e-5 volts.
    voltsPerCount_ = plan_.pathGain / 32767.0 * 2.0;
    double tapScale = voltsPerCount_;
    dataScale_ = 1.0;
    // The scale is applied once, in the first stage's taps; the cascade is designed with 1.0. A
    // request of 1 leaves the taps as they are and hands about 6.1e-5 back as the data scale for a
    // path gain of 1.
    if (scaleRequest > 0.0) {
        tapScale = scaleRequest;
        dataScale_ = voltsPerCount_ / scaleRequest;
    }
    // An invalid plan has block size 0; the minimum of 2 still gives each first-stage buffer an
    // entry.
    const std::int32_t block = std::max<std::int32_t>(plan_.inputBlockSize, 2);
    const Prototype& first = firstStagePrototype(plan_.decimation);
    const std::vector<double> t1 = evenTaps(first);
    stage1Length_ = first.length;
    stage1I_.Design(t1.data(), first.length, tapScale, block);
    stage1Q_.Design(t1.data(), first.length, tapScale, block);
    stage1Delay_ = (first.length - 1) / 2;
    mixI_.assign(static_cast<std::size_t>(block), 0.0f);
    mixQ_.assign(static_cast<std::size_t>(block), 0.0f);
    stage1Even_.assign(static_cast<std::size_t>(block / 2), 0.0f);

    stageCount_ = 0;
    // Counts the halvings left after the first stage: decimation 64 gives 5, decimation 2 gives 0.
    // The largest, 8192, gives 12, which just fills the arrays of kMaxStages.
    for (std::int32_t d = std::max(plan_.decimation / 2, 1); d > 1; d /= 2)
        ++stageCount_;
    stageCount_ = std::min(stageCount_, kMaxStages);
    stage2Delay_ = 0.0;
    double factor = 2.0;
    std::int32_t input = block / 2;
    for (int i = 0; i < stageCount_; ++i) {
        const Prototype& p = cascadePrototype(i, stageCount_);
        const std::vector<double> t = evenTaps(p);
        stageLength_[static_cast<std::size_t>(i)] = p.length;
        for (int b = 0; b < 2; ++b) {
            stages_[b][static_cast<std::size_t>(i)].Design(t.data(), p.length, 1.0, std::max(input, 2));
            stageOut_[b][static_cast<std::size_t>(i)].assign(static_cast<std::size_t>(std::max(input / 2, 1)), 0.0f);
        }
        // Delays are summed in ADC samples, and factor is the number of ADC samples per input
        // sample of the stage. At decimation 8 the first stage adds 3, kE adds 11 * 2 and kD adds
        // 19 * 4, together 101.
        stage2Delay_ += (p.length - 1) / 2 * factor;
        factor *= 2.0;
        input /= 2;
    }

    DesignMixers();
    DesignEQ();
    eqActive_ = eqEnabled_;
    if (eq_.taps.GetSize() > 1)
        eqFilter_.SetTaps(eq_.taps);
    const auto out = static_cast<std::size_t>(std::max(plan_.outputBlockSize, 1));
    eqRe_.assign(out, 0.0f);
    eqIm_.assign(out, 0.0f);

    // Has to follow the designs above, since it runs the filters with their new taps and buffer
    // sizes.
    PrepareEngines();

    totalDelay_ = stage1Delay_ + stage2Delay_;
    // The equaliser works at the output rate, so its delay is multiplied by the decimation to
    // count in ADC samples like the rest.
    if (eqActive_)
        totalDelay_ += plan_.decimation * eq_.delay;
    if (dataScale != nullptr)
        *dataScale = dataScale_;
    if (totalDelay != nullptr)
        *totalDelay = totalDelay_;
}

void IQStreamDDC::PrepareEngines()
{
    // Each filter's scratch holds zeros after the design: one block of the size the stream
    // feeds it, then the history it left is cleared.
    auto prepare = [](HalfBand& hb) {
        hb.even.Apply(hb.evenOut.data(), hb.evenIn.data(), hb.evenIn.size());
        hb.even.Reset();
    };
    prepare(stage1I_);
    prepare(stage1Q_);
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < stageCount_; ++i)
            prepare(stages_[b][static_cast<std::size_t>(i)]);
    if (eqActive_ && eq_.taps.GetSize() > 1) {
        const std::vector<float> silence(eqRe_.size(), 0.0f);
        eqFilter_.Apply(eqRe_.data(), eqIm_.data(), silence.data(), silence.data(), silence.size());
        eqFilter_.Reset();
    }
}

// Works out both mixers from the plan and the argument alone and changes no state. TuneStage1 and
// TuneMix2 can therefore each call it on their own thread and arrive at the same pair without
// exchanging anything.
IQStreamDDC::Mixers IQStreamDDC::MixersFor(double centerFreqAtIF) const
{
    Mixers m;
    m.centred = std::abs(centerFreqAtIF - IQStreamPlan::kCentredIF) < 1e6;
    // In the centred case Mix1 runs after the first stage has halved the rate, and the fs/4
    // conversion has already removed 28 MHz, so only the distance from there is left.
    const double rate = m.centred ? plan_.adcRate / 2.0 : plan_.adcRate;
    const double offset = m.centred ? centerFreqAtIF - IQStreamPlan::kCentredIF : std::max(centerFreqAtIF, 0.0);
    const double tolerance = plan_.bandwidthStep >= 1e7 ? 0.1 : 0.01;
    m.mix1 = MixerDesign::Make(offset, rate, tolerance);
    bool shifted = false;
    // Reached when the offset is below about 28 Hz at 56 MHz, or 56 Hz at 112 MHz. For 10 Hz at 56
    // MHz, Mix1 is redesigned for 210 Hz with 1,066,667 entries, and Mix2 turns back the residual
    // of about -200 Hz.
    if (m.mix1.length > kMaxMixerTable) {
        // An offset this small would need a table of one cycle of millions of entries.
        m.mix1 = MixerDesign::Make(offset + kMixerShiftHz, rate, tolerance);
        shifted = true;
    }
    double residual = offset - m.mix1.frequency;
    // A residual also arises from rounding the table length, not only from the shift, and it can
    // exceed the tolerance at large offsets.
    const bool needMix2 = std::abs(residual) >= tolerance;
    if (needMix2 && !shifted && std::abs(residual) < 100.0) {
        // Mix2 would need a huge table for a residual this small: shift Mix1 instead.
        m.mix1 = MixerDesign::Make(offset + kMixerShiftHz, rate, tolerance);
        residual = offset - m.mix1.frequency;
    }
    if (std::abs(residual) >= tolerance) {
        m.mix2 = MixerDesign::Make(residual, plan_.sampleRate, tolerance);
        if (m.mix2.length > kMaxMixerTable)
            m.mix2 = MixerDesign {};
    }
    m.residual = residual;
    return m;
}

void IQStreamDDC::DesignMixers()
{
    const double f = plan_.centerFreqAtIF;
    // With the same IF and output rate, tables and phases are kept as they are. Both tuned IFs are
    // compared too, because a running stream may have been retuned since the last design.
    if (f == mixerCacheFreq_ && plan_.sampleRate == mixerCacheRate_ && stage1IF_ == f && mix2IF_ == f)
        return;
    // The -1 makes both calls below rebuild rather than return early. It also tells TuneStage1
    // that this is no restart, so it leaves the filter histories alone.
    stage1IF_ = mix2IF_ = -1.0;
    TuneStage1(f);
    TuneMix2(f);
    mixerCacheFreq_ = f;
    mixerCacheRate_ = plan_.sampleRate;
}

void IQStreamDDC::TuneStage1(double centerFreqAtIF)
{
    if (centerFreqAtIF == stage1IF_)
        return;
    const bool restart = stage1IF_ >= 0.0;
    stage1IF_ = centerFreqAtIF;
    const Mixers m = MixersFor(centerFreqAtIF);
    stage1Centred_ = m.centred;
    mix1_ = m.mix1;
    mix1Cos_.clear();
    mix1Sin_.clear();
    mix1Phase_ = 0;
    if (mix1_.length > 0) {
        Numa::VecCplx32 table;
        // The negated cycle count turns against the offset, so multiplying by the table brings the
        // offset to 0 Hz.
        Numa::MathUtils::Expj_EP(table, -mix1_.cycles, static_cast<std::size_t>(mix1_.length));
        mix1Cos_.resize(table.GetSize());
        mix1Sin_.resize(table.GetSize());
        for (std::size_t k = 0; k < table.GetSize(); ++k) {
            mix1Cos_[k] = table[k].real();
            mix1Sin_[k] = table[k].imag();
        }
    }
    if (restart) {
        // The history holds samples of the other IF (and, across the fs/4 conversion, of
        // another meaning).
        for (HalfBand* hb : {&stage1I_, &stage1Q_}) {
            hb->even.Reset();
            std::fill(hb->delay.begin(), hb->delay.end(), 0.0f);
        }
    }
}

void IQStreamDDC::TuneMix2(double centerFreqAtIF)
{
    if (centerFreqAtIF == mix2IF_)
        return;
    mix2IF_ = centerFreqAtIF;
    const Mixers m = MixersFor(centerFreqAtIF);
    mix2_ = m.mix2;
    mix2Table_.Resize(0);
    mix2Phase_ = 0;
    if (mix2_.length > 0)
        Numa::MathUtils::Expj_EP(mix2Table_, -mix2_.cycles, static_cast<std::size_t>(mix2_.length));
    // What neither mixer removes. If Mix2 is off, its frequency is 0 and the whole residual is
    // reported.
    residualFreq_ = m.residual - mix2_.frequency;
}

void IQStreamDDC::DesignEQ()
{
    if (correction_ == nullptr) {
        eq_ = EQDesign {};
        return;
    }
    eq_ = EQDesign::Make(correction_);
}

// --- processing -------------------------------------------------------------------------

void IQStreamDDC::Stage1Centred(const std::int16_t* in, std::int32_t n, float* i, float* q)
{
    const auto m = static_cast<std::size_t>(n / 2);
    HalfBand& hb = stage1Q_;  // its delay line serves the odd branch
    const std::size_t d = hb.delay.size();
    std::copy(hb.delay.begin(), hb.delay.end(), hb.oddIn.begin());
    // Conversion by fs/4 (1, -j, -1, +j): even samples stay real with alternating sign,
    // odd samples become imaginary with the opposite alternation.
    Numa::Kernels::QuarterRateMix(stage1Even_.data(), hb.oddIn.data() + d, in, m);
    stage1I_.even.Apply(i, stage1Even_.data(), m);
    Numa::Kernels::Scale(q, hb.oddIn.data(), hb.centre, m);
    std::copy(hb.oddIn.begin() + static_cast<std::ptrdiff_t>(m), hb.oddIn.begin() + static_cast<std::ptrdiff_t>(m + d),
              hb.delay.begin());
    if (mix1_.length > 0) {
        // The mixer's table in runs up to its end, where it starts over.
        const auto len = static_cast<std::size_t>(mix1_.length);
        // The phase carries over between blocks. With 999,992 entries and 32,768 values per block,
        // the 31st block takes the last 16,952 entries and then 15,816 from the start.
        auto t = static_cast<std::size_t>(mix1Phase_);
        for (std::size_t k = 0; k < m;) {
            const std::size_t run = std::min(m - k, len - t);
            Numa::Kernels::MultiplySplit(i + k, q + k, mix1Cos_.data() + t, mix1Sin_.data() + t, run);
            k += run;
            t += run;
            if (t == len)
                t = 0;
        }
        mix1Phase_ = static_cast<std::int64_t>(t);
    }
}

void IQStreamDDC::Stage1Mixed(const std::int16_t* in, std::int32_t n, float* i, float* q)
{
    const auto count = static_cast<std::size_t>(n);
    // Here mixing comes before the filters, at the full ADC rate, because the half-bands only pass
    // what is already near 0 Hz. The table is therefore used up at n entries per block, twice the
    // centred rate.
    if (mix1_.length > 0) {
        const auto len = static_cast<std::size_t>(mix1_.length);
        auto t = static_cast<std::size_t>(mix1Phase_);
        for (std::size_t k = 0; k < count;) {
            const std::size_t run = std::min(count - k, len - t);
            Numa::Kernels::ToFloatTimes(mixI_.data() + k, in + k, mix1Cos_.data() + t, run);
            Numa::Kernels::ToFloatTimes(mixQ_.data() + k, in + k, mix1Sin_.data() + t, run);
            k += run;
            t += run;
            if (t == len)
                t = 0;
        }
        mix1Phase_ = static_cast<std::int64_t>(t);
    } else {
        // An IF of 0 Hz: the samples are already at baseband.
        Numa::Kernels::ToFloat(mixI_.data(), in, count, 1.0f);
        std::fill_n(mixQ_.begin(), count, 0.0f);
    }
    stage1I_.Run(mixI_.data(), n, i);
    stage1Q_.Run(mixQ_.data(), n, q);
}

void IQStreamDDC::Stage2Decimate(int branch, const float* in, std::int32_t n, float* out)
{
    // Anything but 0 selects the Q branch. The two branches have separate filters and buffers,
    // which lets them run at the same time.
    const int b = branch == 0 ? 0 : 1;
    if (stageCount_ == 0) {
        std::copy(in, in + n, out);
        return;
    }
    const float* src = in;
    std::int32_t len = n;
    for (int s = 0; s < stageCount_; ++s) {
        auto& dst = stageOut_[b][static_cast<std::size_t>(s)];
        // The last stage writes straight to the caller's buffer; earlier ones use the buffer the
        // next stage reads. Input and output of a stage thus stay separate, as Run requires.
        float* target = s == stageCount_ - 1 ? out : dst.data();
        stages_[b][static_cast<std::size_t>(s)].Run(src, len, target);
        src = target;
        len /= 2;
    }
}

void IQStreamDDC::Mix2AndEQ(float* i, float* q, std::int32_t n, Numa::Cplx32* out)
{
    const auto count = static_cast<std::size_t>(n);
    if (mix2_.length > 0) {
        const auto len = static_cast<std::size_t>(mix2_.length);
        auto t = static_cast<std::size_t>(mix2Phase_);
        const Numa::Cplx32* table = mix2Table_.GetPtr();
        // In runs up to the table's end, so the inner loop has no test for the wrap.
        for (std::size_t k = 0; k < count;) {
            const std::size_t run = std::min(count - k, len - t);
            const Numa::Cplx32* w = table + t;
            float* ri = i + k;
            float* rq = q + k;
            for (std::size_t j = 0; j < run; ++j) {
                // Both parts are read before either is stored, because the rotation overwrites i
                // and q in place; the caller's buffers do not keep their input.
                const float re = ri[j], im = rq[j], c = w[j].real(), s = w[j].imag();
                ri[j] = re * c - im * s;
                rq[j] = re * s + im * c;
            }
            k += run;
            t += run;
            if (t == len)
                t = 0;
        }
        mix2Phase_ = static_cast<std::int64_t>(t);
    }
    const float* re = i;
    const float* im = q;
    // A single tap is just a complex gain and phase, applied directly. DesignFilters loads
    // eqFilter_ only for more than one tap, so it must not be used here.
    if (eqActive_ && eq_.taps.GetSize() == 1) {
        const Numa::Cplx32 tap = eq_.taps[0];
        for (std::size_t k = 0; k < count; ++k)
            out[k] = Numa::Cplx32(i[k], q[k]) * tap;
        return;
    }
    if (eqActive_ && eq_.taps.GetSize() > 1) {
        eqFilter_.Apply(eqRe_.data(), eqIm_.data(), i, q, count);
        re = eqRe_.data();
        im = eqIm_.data();
    }
    Numa::Kernels::Interleave(out, re, im, count);
}

}  // namespace KVX_API
