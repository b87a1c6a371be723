/*
 * Synthesises the 16-bit ADC sample stream of an emulated front end. The setters store a tone, a
 * burst and noise under a mutex, and fill() takes the same mutex and sums them with whatever the
 * subclass hooks supply. Levels are in dBm at the input, and the subclass's path gain turns them
 * into levels at the ADC. Phases and table positions come from the absolute sample index, so calls
 * with consecutive ranges join without a jump. Methods ending in Locked take no lock themselves
 * and rely on the caller holding it.
 */
#include "emulator/SignalModelBase.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace kvx::emu {

SignalModelBase::SignalModelBase() = default;
SignalModelBase::~SignalModelBase() = default;

// Amplitude relative to full scale: a level equal to kFullScaleDbm gives 1.0, and one 20 dB lower
// gives 0.1.
double SignalModelBase::dbToAmplitude(double adcDbm) { return std::pow(10.0, (adcDbm - kFullScaleDbm) / 20.0); }

void SignalModelBase::setTone(double inputDbm, double adcHz)
{
    std::lock_guard lock(m_);
    toneDbm_ = inputDbm;
    toneHz_ = adcHz;
}

void SignalModelBase::setToneBurst(double inputDbm, double adcHz, std::uint64_t first, std::uint64_t samples)
{
    std::lock_guard lock(m_);
    burstDbm_ = inputDbm;
    burstHz_ = adcHz;
    burstFirst_ = first;
    // The end is exclusive, so a burst of 0 samples covers nothing.
    burstEnd_ = first + samples;
}

void SignalModelBase::setNoise(double adcDbm, std::uint64_t seed)
{
    std::lock_guard lock(m_);
    noiseDbm_ = adcDbm;
    // A change of level alone keeps the table; only a new seed or the first call draws it again.
    if (seed != seed_ || noise_.empty()) {
        // Drawn once: the stream repeats the table, which keeps the samples cheap enough
        // for the data endpoint's rate (the period is long against any record's blocks).
        seed_ = seed;
        std::mt19937_64 rng(seed);
        std::normal_distribution<float> unit(0.0f, 1.0f);
        noise_.resize(kNoisePeriod);
        for (float& x : noise_)
            x = unit(rng);
    }
}

void SignalModelBase::clearFaults()
{
    std::lock_guard lock(m_);
    faults_.clear();
    stuck_.clear();
    faultsChangedLocked();
}

double SignalModelBase::toneAdcDbm() const
{
    std::lock_guard lock(m_);
    return toneDbm_ + pathGainLocked(toneHz_);
}

// Defaults for a subclass that adds no sources of its own: no extra lines, no tables and no
// setting that could stick.
void SignalModelBase::sourceLinesLocked(std::vector<Line>&) const {}
const std::vector<double>* SignalModelBase::periodicSourceLocked() { return nullptr; }
const std::vector<std::complex<double>>* SignalModelBase::modulatedSourceLocked(double&) { return nullptr; }
bool SignalModelBase::writtenSettingLocked(int, double&) const { return false; }
void SignalModelBase::faultsChangedLocked() {}

// A later fault on the same stage replaces the earlier one. An offset of 0 dB still makes
// faulted() true, although faultDb() then answers the same as for a healthy stage.
void SignalModelBase::setFaultLocked(int stage, double offsetDb)
{
    faults_[stage] = offsetDb;
    faultsChangedLocked();
}

// Freezes the stage at the setting written so far: from then on settingLocked() answers this value
// instead of the one passed to it, until clearFaults(). Returns false and changes nothing when the
// stage has no written setting.
bool SignalModelBase::stickLocked(int stage)
{
    double setting = 0.0;
    if (!writtenSettingLocked(stage, setting))
        return false;
    stuck_[stage] = setting;
    faultsChangedLocked();
    return true;
}

double SignalModelBase::faultDb(int stage) const
{
    const auto it = faults_.find(stage);
    return it == faults_.end() ? 0.0 : it->second;
}

bool SignalModelBase::faulted(int stage) const { return faults_.count(stage) != 0; }

double SignalModelBase::settingLocked(int stage, double written) const
{
    const auto it = stuck_.find(stage);
    return it == stuck_.end() ? written : it->second;
}

// Calls the same source hooks as fill() and drops the results, so a table that a subclass builds
// on demand can be made before streaming starts.
void SignalModelBase::prepare()
{
    std::lock_guard lock(m_);
    (void)periodicSourceLocked();
    double carrierHz = 0.0;
    (void)modulatedSourceLocked(carrierHz);
}

bool SignalModelBase::fill(std::int16_t* out, std::size_t n, std::uint64_t first)
{
    std::lock_guard lock(m_);
    const std::vector<double>* period = periodicSourceLocked();
    // An empty table counts as no source, since its length is the divisor of the modulo in the
    // sample loop.
    if (period != nullptr && period->empty())
        period = nullptr;
    double carrierHz = 0.0;
    const std::vector<std::complex<double>>* envelope = modulatedSourceLocked(carrierHz);
    if (envelope != nullptr && envelope->empty())
        envelope = nullptr;
    lines_.clear();
    // Only the tone and the burst depend on the input connection; the subclass's own lines are
    // added either way.
    if (inputConnectedLocked())
        lines_.push_back({toneHz_, toneDbm_ + pathGainLocked(toneHz_)});
    sourceLinesLocked(lines_);
    // Each line turns a phasor sample by sample from an exact start (the phase argument
    // reduced so long runs keep full precision).
    struct Phasor {
        double a, re, im, stepRe, stepIm;
    };
    std::vector<Phasor> ph;
    ph.reserve(lines_.size());
    for (const Line& l : lines_) {
        const double w = 2.0 * std::numbers::pi * l.adcHz / kSampleRate;
        // With kSampleRate at 112e6, a 14 MHz line has w = pi/4. For first = 10 the phase 2.5 pi
        // reduces to pi/2, so the phasor starts at re = 0, im = 1.
        const double start = std::fmod(w * static_cast<double>(first), 2.0 * std::numbers::pi);
        ph.push_back({dbToAmplitude(l.adcDbm), std::cos(start), std::sin(start), std::cos(w), std::sin(w)});
    }
    // The burst, where it overlaps these samples: its phasor from the first of them.
    const std::uint64_t burstFrom = std::max(first, burstFirst_);
    const std::uint64_t burstTo = std::min<std::uint64_t>(first + n, burstEnd_);
    // For first = 1000, n = 500 and a burst over 1200 to 1300, the overlap is 1200 to 1300;
    // without overlap burstFrom is not below burstTo.
    const bool burst = burstFrom < burstTo && inputConnectedLocked();
    Phasor bp {};
    if (burst) {
        const double w = 2.0 * std::numbers::pi * burstHz_ / kSampleRate;
        const double start = std::fmod(w * static_cast<double>(first), 2.0 * std::numbers::pi);
        bp = {dbToAmplitude(burstDbm_ + pathGainLocked(burstHz_)), std::cos(start), std::sin(start), std::cos(w),
              std::sin(w)};
    }
    const bool noisy = noiseDbm_ > -300.0 && !noise_.empty();
    // Total power p of a real Gaussian noise: its deviation is sqrt(p * 50) volts, in
    // full-scale units that of a sine of the same power over sqrt(2).
    const double sigma = noisy ? dbToAmplitude(noiseDbm_) / std::sqrt(2.0) : 0.0;
    bool clipped = false;
    Phasor* const lines = ph.data();
    const std::size_t count = ph.size();
    const double* const table = period != nullptr ? period->data() : nullptr;
    const std::size_t periodLength = period != nullptr ? period->size() : 0;
    const std::complex<double>* const env = envelope != nullptr ? envelope->data() : nullptr;
    const std::size_t envLength = envelope != nullptr ? envelope->size() : 0;
    std::complex<double> carrier, carrierStep;
    if (env != nullptr) {
        const double w = 2.0 * std::numbers::pi * carrierHz / kSampleRate;
        carrier = std::polar(1.0, std::fmod(w * static_cast<double>(first), 2.0 * std::numbers::pi));
        carrierStep = std::polar(1.0, w);
    }
    for (std::size_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            Phasor& p = lines[k];
            v += p.a * p.re;
            // The new real part waits in r because the imaginary part still needs the old one.
            const double r = p.re * p.stepRe - p.im * p.stepIm;
            p.im = p.re * p.stepIm + p.im * p.stepRe;
            p.re = r;
        }
        if (burst) {
            if (first + i >= burstFrom && first + i < burstTo)
                v += bp.a * bp.re;
            // The phasor turns outside the burst window too, which ties the burst's phase to the
            // absolute sample index rather than to where the burst begins.
            const double r = bp.re * bp.stepRe - bp.im * bp.stepIm;
            bp.im = bp.re * bp.stepIm + bp.im * bp.stepRe;
            bp.re = r;
        }
        if (table != nullptr)
            v += table[(first + i) % periodLength];
        if (env != nullptr) {
            // The envelope repeats with its table while the carrier runs on, so the carrier need
            // not fit a whole number of turns into envLength.
            v += std::real(env[(first + i) % envLength] * carrier);
            carrier *= carrierStep;
        }
        // The mask stands in for a modulo, which holds only while kNoisePeriod is a power of two
        // and the table has exactly that length.
        if (noisy)
            v += sigma * static_cast<double>(noise_[(first + i) & (kNoisePeriod - 1)]);
        // Rounded half away from zero, in line (this loop makes every sample of the stream).
        const double scaled = v * 32767.0;
        // The cast truncates toward zero, hence the half added with the sign of the value: -2.5
        // becomes -3.0 and then -3.
        const double raw = static_cast<double>(static_cast<long long>(scaled + (scaled < 0.0 ? -0.5 : 0.5)));
        // Tested after rounding, so v = 1.0 gives 32767 and does not count as clipped, whereas a
        // scaled value of 32767.6 rounds to 32768 and does.
        if (raw > 32767.0 || raw < -32768.0) {
            clipped = true;
            out[i] = raw > 0.0 ? std::int16_t {32767} : std::int16_t {-32768};
        } else {
            out[i] = static_cast<std::int16_t>(raw);
        }
    }
    // One clipped sample is enough to report the whole block as clipped.
    return clipped;
}

}  // namespace kvx::emu
