#include "consumers/audio/AudioProcessing.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <stdexcept>

#include "consumers/audio/AudioFilters.hpp"
#include "toolbelt/Log.hpp"
#include "numa/MathUtils.hpp"
#include "numa/TargetLib.hpp"
#include "platform/clock.hpp"
#include "platform/thread_priority.hpp"

namespace KVX_API {

namespace {
constexpr int kFirstDecimation = 14;
constexpr std::uint32_t kStage14Out = AudioProcessing::kBlockLength / kFirstDecimation;  // 32,000
constexpr double kRetuneHz = 200.0;
constexpr double kNoSecondHz = 0.25;
constexpr double kRetuneBelowHz = 100.0;
// Tables stay near a million entries; a plan beyond this is refused, never allocated.
constexpr std::int64_t kMaxTableLength = std::int64_t(1) << 22;
constexpr float kFmScale = 100.0f;
constexpr double kDeemphasisSeconds = 75e-6;

// Modes 2 and 3 filter the channel at 320 kHz, the others at 64 kHz.
bool WideMode(int mode) { return mode == 2 || mode == 3; }

int EffectiveMode(int mode) { return mode >= 0 && mode <= 4 ? mode : 0; }

double UsableRate(double rate)
{
    return std::isfinite(rate) && rate >= 1e6 ? rate : AudioProcessing::kDefaultSampleRate;
}

// Whole-cycle design: k cycles in L samples, k / L as close to r as a million steps allow.
void DesignFirst(double frequency, double sampleRate, AudioOscillatorPlan& plan)
{
    const double r = frequency / sampleRate;
    if (r < 1e-15) {
        plan.firstHz = 0.0;
        plan.firstCycles = 0;
        plan.firstLength = 0;
        return;
    }
    const std::int64_t k = std::max<std::int64_t>(1, std::llround(r * 1e6));
    const std::int64_t length = std::llround(static_cast<double>(k) / r);
    plan.firstCycles = k;
    plan.firstLength = length;
    plan.firstHz = static_cast<double>(k) / static_cast<double>(length) * sampleRate;
}
}  // namespace

AudioOscillatorPlan PlanAudioOscillators(double frequency, double sampleRate, double rateAfterFirst)
{
    AudioOscillatorPlan plan;
    const double f = std::max(0.0, frequency);
    const double fs = UsableRate(sampleRate);
    // Carriers so low that a whole-cycle table would need more than sampleRate / 1e6
    // samples are taken down by a first oscillator 200 Hz higher instead.
    const bool low = f / fs < 1e-6;
    DesignFirst(low ? f + kRetuneHz : f, fs, plan);
    double residual = f - plan.firstHz;
    if (!low) {
        if (std::fabs(residual) < kNoSecondHz && plan.firstLength >= 1)
            return plan;
        // A residual near zero would need a very long second table: move it to about -200 Hz.
        if (std::fabs(residual) < kRetuneBelowHz) {
            DesignFirst(f + kRetuneHz, fs, plan);
            residual = f - plan.firstHz;
        }
    }
    plan.second = true;
    const double rate8 = rateAfterFirst > 0.0 ? rateAfterFirst : std::round(fs / kFirstDecimation);
    const double r2 = std::fabs(residual) / rate8;
    if (r2 < 1e-15)
        return plan;
    const std::int64_t sign = residual < 0.0 ? -1 : 1;
    const std::int64_t k2 = std::max<std::int64_t>(1, std::llround(r2 * 1e6));
    const std::int64_t length2 = std::llround(static_cast<double>(k2) / r2);
    plan.secondCycles = sign * k2;
    plan.secondLength = length2;
    plan.secondHz = static_cast<double>(sign * k2) / static_cast<double>(length2) * rate8;
    return plan;
}

// ---- automatic gain ---------------------------------------------------------------------

void AudioGainControl::Reset()
{
    level_ = 0.0f;
    start_ = kvx::platform::currentClock().steadyNow();
    deadlineUs_ = 0;
}

std::int64_t AudioGainControl::NowUs() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(kvx::platform::currentClock().steadyNow() - start_)
        .count();
}

float AudioGainControl::Gain(const float* samples, std::size_t n)
{
    if (n > 0) {
        const auto [lo, hi] = std::minmax_element(samples, samples + n);
        const float peak = *hi + std::fabs(*lo);
        const std::int64_t now = NowUs();
        if (peak > level_) {
            level_ += kAttack * (peak - level_);
            deadlineUs_ = now + kHoldUs;
        } else if (now > deadlineUs_) {
            level_ *= kDecay;
            deadlineUs_ += kDecayStepUs;
        }
    }
    level_ = std::max(level_, kFloor);
    return kTarget / level_;
}

// ---- engine -----------------------------------------------------------------------------

struct AudioProcessing::Demodulator {
    double frequency = 0.0;
    double sampleRate = kDefaultSampleRate;
    double rateAfterFirst = kDefaultSampleRate / kFirstDecimation;
    AudioOscillatorPlan plan;
    // First oscillator and decimation by 14 (input side).
    Numa::VecReal32 cosTable, sinTable;
    std::size_t firstIndex = 0;
    Numa::SFIRFilterDec decI, decQ;
    // Everything after it (output side).
    Numa::VecCplx32 secondTable;
    std::size_t secondIndex = 0;
    int builtFor = kNotConfigured;
    Numa::SFIRFilterDec dec25, dec5, finalDec;
    Numa::SFIRFilter channel, audio;
    Numa::FirstOrderIIRFilter dc {1.0, -1.0, -0.9991};
    Numa::FirstOrderRCLowPass deemphasis {1.0};
    Numa::VecCplx32 stage25, stage5, channelOut;
    Numa::VecReal32 demodulated, audioOut, dcFree;
    float previousPhase = 0.0f;
};

AudioProcessing::AudioProcessing(Threading threading)
    : threading_(threading),
      workerPriority_(static_cast<int>(kvx::platform::streamingWorkerPriority(kvx::platform::processIsRealTime()))),
      demod_(std::make_unique<Demodulator>())
{
    agc_.Reset();
}

AudioProcessing::~AudioProcessing() { Stop(); }

void AudioProcessing::SetBandwidth(double hz) { iqBandwidth_ = hz; }

double AudioProcessing::GetBandwidth() const { return iqBandwidth_.load(); }

void AudioProcessing::SetSampleRate(double hz) { sampleRate_ = hz; }

double AudioProcessing::GetSampleRate() const { return sampleRate_.load(); }

void AudioProcessing::SetVolume(float volume) { volume_ = volume; }

float AudioProcessing::GetVolume() const { return volume_.load(); }

int AudioProcessing::Mode() const { return mode_.load(); }

double AudioProcessing::IfFrequency() const { return ifFrequency_.load(); }

AudioOscillatorPlan AudioProcessing::Oscillators() const
{
    std::scoped_lock lock(inputLock_, outputLock_);
    return demod_->plan;
}

std::uint32_t AudioProcessing::Configure(int mode, double iqBandwidth, double sampleRate, double ifFrequency,
                                         std::uint32_t* outputCount)
{
    if (outputCount != nullptr)
        *outputCount = kOutputPerBlock;
    iqBandwidth_ = iqBandwidth;
    sampleRate_ = sampleRate;
    const double f = ifFrequency > 0.0 ? std::min(ifFrequency, kMaxFrequency) : 0.0;  // NaN as 0
    const int m = EffectiveMode(mode);
    std::lock_guard configure(configureLock_);
    if (m == mode_.load() && f == ifFrequency_.load())
        return kBlockLength;
    StopThread();
    try {
        std::scoped_lock lock(inputLock_, outputLock_);
        ifFrequency_ = f;
        Demodulator& d = *demod_;
        d.frequency = f;
        d.sampleRate = UsableRate(sampleRate);
        d.rateAfterFirst = std::round(d.sampleRate / kFirstDecimation);
        d.previousPhase = 0.0f;
        d.deemphasis.Reset();
        Setup(m);
        input_.Resize(kBlockLength);
        inI_.Resize(kBlockLength);
        inQ_.Resize(kBlockLength);
        decI_.Resize(kStage14Out);
        decQ_.Resize(kStage14Out);
        baseband_.Resize(kStage14Out);
        output_.Resize(kOutputPerBlock);
        inputPending_ = false;
        queueCount_ = 0;
        agc_.Reset();
        mode_ = m;
    } catch (const std::exception& e) {
        KVX_LOG(LOG_ERROR, "ERROR: AudioProcessing::Configure(mode %d, %f Hz): %s", m, f, e.what());
        mode_ = kNotConfigured;
        return 0;
    }
    StartThread();
    return kBlockLength;
}

void AudioProcessing::Setup(int mode)
{
    Demodulator& d = *demod_;
    const Numa::VecReal32& s14 = AudioFilterTaps(AudioFilter::S14);
    d.decI.SetTaps(s14, kFirstDecimation);
    d.decQ.SetTaps(s14, kFirstDecimation);
    BuildOscillators();
    if (mode == d.builtFor)
        return;
    const bool wide = WideMode(mode);
    static const Numa::VecReal32 e121 = [] {
        const Numa::VecReal32& e = AudioFilterTaps(AudioFilter::E);
        return Numa::VecReal32(e.GetPtr(), 121);
    }();
    const Numa::VecReal32* channel = &AudioFilterTaps(AudioFilter::A);
    const Numa::VecReal32* audio = &AudioFilterTaps(AudioFilter::D);
    switch (mode) {
    case 0:
        audio = &e121;
        break;
    case 1:
        channel = &AudioFilterTaps(AudioFilter::B);
        break;
    case 2:
        channel = &AudioFilterTaps(AudioFilter::C);
        audio = &AudioFilterTaps(AudioFilter::E);
        break;
    case 3:
        channel = &AudioFilterTaps(AudioFilter::P);
        audio = &AudioFilterTaps(AudioFilter::E);
        break;
    default:
        break;  // 4: A and D
    }
    d.channel.SetTaps(*channel);
    d.audio.SetTaps(*audio);
    d.dec25.SetTaps(AudioFilterTaps(AudioFilter::S25), 25);
    d.dec5.SetTaps(AudioFilterTaps(AudioFilter::S5), 5);
    if (wide)
        d.finalDec.SetTaps(AudioFilterTaps(AudioFilter::R1), 10);
    else
        d.finalDec.SetTaps(AudioFilterTaps(AudioFilter::R2), 2);
    d.dc.Reset();
    d.deemphasis.SetTimeConstant(kDeemphasisSeconds, d.rateAfterFirst / 25.0);
    d.builtFor = mode;
}

void AudioProcessing::BuildOscillators()
{
    Demodulator& d = *demod_;
    const AudioOscillatorPlan plan = PlanAudioOscillators(d.frequency, d.sampleRate, d.rateAfterFirst);
    if (plan.firstLength > kMaxTableLength || plan.secondLength > kMaxTableLength)
        throw std::length_error("oscillator table too long");
    d.cosTable.Resize(0);
    d.sinTable.Resize(0);
    d.secondTable.Resize(0);
    d.firstIndex = 0;
    d.secondIndex = 0;
    if (plan.firstLength > 0) {
        Numa::VecCplx32 table;
        Numa::MathUtils::Expj_EP(table, -plan.firstCycles, static_cast<std::size_t>(plan.firstLength));
        d.cosTable.Resize(table.size());
        d.sinTable.Resize(table.size());
        for (std::size_t n = 0; n < table.size(); ++n) {
            d.cosTable[n] = table[n].real();
            d.sinTable[n] = table[n].imag();
        }
    }
    if (plan.second && plan.secondLength > 0)
        Numa::MathUtils::Expj_EP(d.secondTable, -plan.secondCycles, static_cast<std::size_t>(plan.secondLength));
    d.plan = plan;
}

void AudioProcessing::StartThread()
{
    if (threading_ != Threading::Own)
        return;
    running_ = true;
    threadRunning_ = true;
    ++threadStarts_;
    thread_ = std::thread([this] { ProcessThread(); });
}

void AudioProcessing::StopThread()
{
    {
        std::lock_guard lock(inputLock_);
        running_ = false;
    }
    inputChanged_.notify_all();
    if (thread_.joinable())
        thread_.join();
    threadRunning_ = false;
}

void AudioProcessing::Stop()
{
    std::lock_guard configure(configureLock_);
    mode_ = kNotConfigured;
    StopThread();
    Interrupt();
}

void AudioProcessing::ProcessThread()
{
    kvx::platform::raiseCurrentThreadPriority(static_cast<kvx::platform::ThreadPriority>(workerPriority_));
    while (running_.load()) {
        {
            std::unique_lock lock(inputLock_);
            inputChanged_.wait_for(lock, kWaitTimeout, [this] { return inputPending_ || !running_.load(); });
            // No pass without a new block: a pass over the old one would repeat its audio.
            if (!inputPending_)
                continue;
        }
        try {
            ProcessPass();
        } catch (const std::exception& e) {
            KVX_LOG(LOG_ERROR, "ERROR: AudioProcessing::ProcessThread: %s", e.what());
        }
    }
}

void AudioProcessing::PushInput(const std::int16_t* samples, std::uint32_t count)
{
    if (samples == nullptr || count == 0)
        return;
    std::unique_lock lock(inputLock_);
    if (threading_ == Threading::Own) {
        inputChanged_.wait(lock, [this] { return !inputPending_ || !running_.load(); });
        if (!running_.load())
            return;
    }
    if (count != kBlockLength || input_.size() != kBlockLength)
        return;
    Numa::TargetLib::ConvertToFloat(input_.GetPtr(), samples, count);
    Demodulator& d = *demod_;
    const float* x = input_.GetPtr();
    float* i = inI_.GetPtr();
    float* q = inQ_.GetPtr();
    const std::size_t length = d.cosTable.size();
    if (length == 0) {
        std::copy(x, x + count, i);
        std::fill(q, q + count, 0.0f);
    } else {
        const float* c = d.cosTable.GetPtr();
        const float* s = d.sinTable.GetPtr();
        std::size_t done = 0;
        std::size_t index = d.firstIndex;
        while (done < count) {
            const std::size_t run = std::min<std::size_t>(count - done, length - index);
            for (std::size_t n = 0; n < run; ++n) {
                i[done + n] = x[done + n] * c[index + n];
                q[done + n] = x[done + n] * s[index + n];
            }
            done += run;
            index = (index + run) % length;
        }
        d.firstIndex = index;
    }
    inputPending_ = true;
    lock.unlock();
    inputChanged_.notify_all();
}

bool AudioProcessing::ProcessPass()
{
    {
        std::lock_guard lock(inputLock_);
        if (!inputPending_)
            return false;
        demod_->decI.Apply(decI_, inI_);
        demod_->decQ.Apply(decQ_, inQ_);
        inputPending_ = false;
    }
    inputChanged_.notify_all();
    {
        std::lock_guard lock(outputLock_);
        Demodulator& d = *demod_;
        const std::size_t n = std::min(decI_.size(), decQ_.size());
        baseband_.Resize(n);
        for (std::size_t k = 0; k < n; ++k)
            baseband_[k] = Numa::Cplx32(decI_[k], decQ_[k]);
        const std::size_t length = d.secondTable.size();
        if (length > 0) {
            const Numa::Cplx32* table = d.secondTable.GetPtr();
            std::size_t index = d.secondIndex;
            for (std::size_t k = 0; k < n; ++k) {
                baseband_[k] *= table[index];
                if (++index == length)
                    index = 0;
            }
            d.secondIndex = index;
        }
        Demodulate();
        auto& slot = outputQueue_[(queueHead_ + queueCount_) % kQueuedBlocks];
        const std::size_t produced = std::min<std::size_t>(output_.size(), kOutputPerBlock);
        std::copy(output_.GetPtr(), output_.GetPtr() + produced, slot.begin());
        std::fill(slot.begin() + static_cast<std::ptrdiff_t>(produced), slot.end(), 0.0f);
        if (queueCount_ == kQueuedBlocks)
            queueHead_ = (queueHead_ + 1) % kQueuedBlocks;  // the reader fell behind: drop the oldest
        else
            ++queueCount_;
    }
    outputReady_.notify_all();
    return true;
}

void AudioProcessing::Demodulate()
{
    Demodulator& d = *demod_;
    const int mode = d.builtFor;
    d.dec25.Apply(d.stage25, baseband_);
    const Numa::VecCplx32* channelIn = &d.stage25;
    if (!WideMode(mode)) {
        d.dec5.Apply(d.stage5, d.stage25);
        channelIn = &d.stage5;
    }
    d.channel.Apply(d.channelOut, *channelIn);
    const std::size_t n = d.channelOut.size();
    d.demodulated.Resize(n);
    if (mode == 4) {
        Numa::MathUtils::Abs(d.demodulated, d.channelOut);
    } else {
        constexpr float kPi = std::numbers::pi_v<float>;
        float previous = d.previousPhase;
        for (std::size_t k = 0; k < n; ++k) {
            const float phase = std::arg(d.channelOut[k]);
            float step = phase - previous;
            if (step > kPi)
                step -= 2.0f * kPi;
            else if (step < -kPi)
                step += 2.0f * kPi;
            previous = phase;
            if (mode == 3)
                step = static_cast<float>(d.deemphasis.Step(step));
            d.demodulated[k] = step * kFmScale;
        }
        d.previousPhase = previous;
    }
    d.audio.Apply(d.audioOut, d.demodulated);
    d.dc.Apply(d.dcFree, d.audioOut);
    d.finalDec.Apply(output_, d.dcFree);
}

void AudioProcessing::GetOutput(std::int16_t* destination, std::uint32_t* count)
{
    GetOutput(destination, count, kWaitTimeout);
}

void AudioProcessing::GetOutput(std::int16_t* destination, std::uint32_t* count, std::chrono::milliseconds timeout)
{
    if (count != nullptr)
        *count = 0;
    std::unique_lock lock(outputLock_);
    const std::uint64_t interrupts = interrupts_;
    outputReady_.wait_for(lock, timeout, [&] { return queueCount_ > 0 || interrupts_ != interrupts; });
    if (queueCount_ == 0)
        return;
    std::array<float, kOutputPerBlock> block = outputQueue_[queueHead_];
    queueHead_ = (queueHead_ + 1) % kQueuedBlocks;
    --queueCount_;
    const float gain = agc_.Gain(block.data(), block.size()) * volume_.load();
    for (float& v : block)
        v *= gain;
    if (destination == nullptr)
        return;
    Numa::TargetLib::ConvertToInt16(destination, block.data(), block.size(), Numa::RoundingMode::Nearest);
    if (count != nullptr)
        *count = kOutputPerBlock;
}

void AudioProcessing::Interrupt()
{
    {
        std::lock_guard lock(outputLock_);
        ++interrupts_;
    }
    outputReady_.notify_all();
}

}  // namespace KVX_API
