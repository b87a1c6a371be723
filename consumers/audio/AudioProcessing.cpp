/*
 * Turns blocks of 16-bit samples around a tuned frequency into short blocks of audio. PushInput
 * mixes each block with the first oscillator and hands it over by swapping buffers; ProcessPass
 * decimates it, applies the second oscillator, demodulates and queues the result; GetOutput
 * applies gain and converts to 16 bits. Configure must succeed first, since it sizes the buffers
 * and builds filters and tables. Feeder, processing pass, pending input and output queue have a
 * lock each, so the stages overlap; Configure and Restart take configureLock_ and then all four
 * before changing shared state.
 */
#include "consumers/audio/AudioProcessing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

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
// A single oscillator is accepted when it lands closer than this to the wanted frequency;
// otherwise a second one removes the remainder.
constexpr double kNoSecondHz = 0.25;
constexpr double kRetuneBelowHz = 100.0;
// Tables stay near a million entries; a plan beyond this is refused, never allocated.
constexpr std::int64_t kMaxTableLength = std::int64_t(1) << 22;
// Phase steps lie between -pi and pi, so demodulated values stay within about 314 either way.
constexpr float kFmScale = 100.0f;
constexpr double kDeemphasisSeconds = 75e-6;
// The decimation by 14 sums its taps in this many lanes (taps padded with zeros), a loop the
// compiler turns into vector code.
constexpr std::size_t kAudioLanes = 8;
// Room in front of a mixed block for the decimator's history (at least taps - 1).
constexpr std::size_t kAudioHistoryRoom = 64;
// A mixed block: history room, the block, and what the padded taps may read beyond it.
constexpr std::size_t kAudioMixedLength = kAudioHistoryRoom + AudioProcessing::kBlockLength + kAudioLanes;

// factor x[n] * table[index + n] for a block, reading the table round and round; answers
// the table index after the block. Both outputs in one pass over the samples.
std::size_t AudioMixReal(const std::int16_t* x, std::size_t count, float factor, const float* cosTable,
                         const float* sinTable, std::size_t length, std::size_t index, float* i, float* q)
{
    // Requires length > 0 and index < length. Each run stops at the table's end or the block's, so
    // the inner loop needs no wrap test. With length 10, index 7 and count 8 the runs are 3 and 5
    // samples and the answer is 5, where the next block must continue to keep the phase unbroken.
    std::size_t done = 0;
    while (done < count) {
        const std::size_t run = std::min(count - done, length - index);
        const std::int16_t* xs = x + done;
        const float* c = cosTable + index;
        const float* s = sinTable + index;
        float* io = i + done;
        float* qo = q + done;
        for (std::size_t n = 0; n < run; ++n) {
            const float v = static_cast<float>(xs[n]) * factor;
            io[n] = v * c[n];
            qo[n] = v * s[n];
        }
        done += run;
        index = (index + run) % length;
    }
    return index;
}

// y[n] = sum_k g[k] * e[n * 14 + k] for the I and Q rows at once, g padded with zeros to
// `padded` taps (a multiple of kAudioLanes). Each output sums in the lanes of one vector
// per row (kAudioLanes is 8 for these shuffles). Compiled twice, for the baseline and for
// processors with AVX2, and chosen by the running processor on the first call.
using AudioLanes = float __attribute__((vector_size(kAudioLanes * sizeof(float))));

// Forced inlining lets each wrapper below compile this body with its own instruction set; an
// ordinary shared function would be compiled once.
inline __attribute__((always_inline)) void AudioDecimate14Lanes(const float* ei, const float* eq, const float* g,
                                                                std::size_t padded, std::size_t nOut, float* yi,
                                                                float* yq)
{
    for (std::size_t n = 0; n < nOut; ++n) {
        const float* a = ei + n * kFirstDecimation;
        const float* b = eq + n * kFirstDecimation;
        AudioLanes si = {}, sq = {};
        for (std::size_t k = 0; k < padded; k += kAudioLanes) {
            AudioLanes gv, av, bv;
            // Windows advance by 14 floats, so their addresses are not aligned to whole vectors;
            // memcpy is the load that is valid at such addresses.
            std::memcpy(&gv, g + k, sizeof gv);
            std::memcpy(&av, a + k, sizeof av);
            std::memcpy(&bv, b + k, sizeof bv);
            si += gv * av;
            sq += gv * bv;
        }
        // Both sums at once: halves, quarters, then neighbours; lane 0 holds I, lane 4 Q.
        const AudioLanes u = __builtin_shufflevector(si, sq, 0, 1, 2, 3, 8, 9, 10, 11) +
            __builtin_shufflevector(si, sq, 4, 5, 6, 7, 12, 13, 14, 15);
        // For I, lane 0 is now s0+s4+s2+s6 and lane 1 is s1+s5+s3+s7; the last step adds the two,
        // giving the sum of all eight lanes.
        const AudioLanes v = u + __builtin_shufflevector(u, u, 2, 3, 0, 1, 6, 7, 4, 5);
        const AudioLanes w = v + __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
        yi[n] = w[0];
        yq[n] = w[4];
    }
}

void AudioDecimate14Baseline(const float* ei, const float* eq, const float* g, std::size_t padded, std::size_t nOut,
                             float* yi, float* yq)
{
    AudioDecimate14Lanes(ei, eq, g, padded, nOut, yi, yq);
}

#if defined(__x86_64__) && defined(__GNUC__)
// May run only on a processor with AVX2, since the compiler is free to use those instructions
// anywhere in it; AudioDecimate14 makes that check.
__attribute__((target("avx2"))) void AudioDecimate14Avx2(const float* ei, const float* eq, const float* g,
                                                         std::size_t padded, std::size_t nOut, float* yi, float* yq)
{
    AudioDecimate14Lanes(ei, eq, g, padded, nOut, yi, yq);
}
#endif

void AudioDecimate14(const float* ei, const float* eq, const float* g, std::size_t padded, std::size_t nOut, float* yi,
                     float* yq)
{
#if defined(__x86_64__) && defined(__GNUC__)
    // A function-local static is initialised once, even when threads arrive together, so later
    // calls only read the flag.
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (avx2)
        return AudioDecimate14Avx2(ei, eq, g, padded, nOut, yi, yq);
#endif
    AudioDecimate14Baseline(ei, eq, g, padded, nOut, yi, yq);
}

// Modes 2 and 3 filter the channel at 320 kHz, the others at 64 kHz.
bool WideMode(int mode) { return mode == 2 || mode == 3; }

// Any mode outside 0 to 4 is treated as 0.
int EffectiveMode(int mode) { return mode >= 0 && mode <= 4 ? mode : 0; }

// Rates that are NaN, infinite or below 1 MHz are replaced by the default, so callers can divide
// by the result.
double UsableRate(double rate)
{
    return std::isfinite(rate) && rate >= 1e6 ? rate : AudioProcessing::kDefaultSampleRate;
}

// Whole-cycle design: k cycles in L samples, k / L as close to r as a million steps allow.
void DesignFirst(double frequency, double sampleRate, AudioOscillatorPlan& plan)
{
    // At 112 MHz, 10 MHz gives r = 0.0892857, k = 89,286 and a length of 1,000,003, which is
    // really 10,000,002 Hz. Rounding the length causes this small error, and the planner compares
    // it with its limits.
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
    // The order of the arguments matters: with 0.0 first, std::max answers 0.0 for NaN as well as
    // for negative frequencies.
    const double f = std::max(0.0, frequency);
    const double fs = UsableRate(sampleRate);
    // Carriers so low that a whole-cycle table would need more than sampleRate / 1e6
    // samples are taken down by a first oscillator 200 Hz higher instead.
    const bool low = f / fs < 1e-6;
    // For a frequency of 0 at 112 MHz the first oscillator runs at 200 Hz, 2 cycles in 1,120,000
    // samples, and the residual becomes -200 Hz for the second to undo.
    DesignFirst(low ? f + kRetuneHz : f, fs, plan);
    double residual = f - plan.firstHz;
    if (!low) {
        if (std::fabs(residual) < kNoSecondHz && plan.firstLength >= 1)
            return plan;
        // A residual near zero would need a very long second table: move it to about -200 Hz.
        if (std::fabs(residual) < kRetuneBelowHz) {
            // One cycle of 1 Hz at 8 MHz would need 8,000,000 entries, above kMaxTableLength. A
            // residual of -200 Hz needs 25 cycles in 1,000,000.
            DesignFirst(f + kRetuneHz, fs, plan);
            residual = f - plan.firstHz;
        }
    }
    plan.second = true;
    const double rate8 = rateAfterFirst > 0.0 ? rateAfterFirst : std::round(fs / kFirstDecimation);
    const double r2 = std::fabs(residual) / rate8;
    // With nothing left to shift, second stays true but its length is 0; BuildOscillators then
    // makes no table and ProcessPass passes the samples through unmixed.
    if (r2 < 1e-15)
        return plan;
    // The direction goes into the cycle count, because a table length must be positive. A residual
    // of -200 Hz at 8 MHz gives -25 cycles in 1,000,000 entries.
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
    // The seed flag makes the next Gain call adopt its block's peak outright instead of climbing
    // from zero. The clock restarts too, so deadlines count from here.
    level_ = 0.0f;
    seed_ = true;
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
    // An empty block leaves the level and deadline alone and gets the gain of the level so far.
    if (n > 0) {
        const auto [lo, hi] = std::minmax_element(samples, samples + n);
        // For a block that swings around zero this is its peak-to-peak span, not its largest
        // magnitude.
        const float peak = *hi + std::fabs(*lo);
        const std::int64_t now = NowUs();
        if (seed_) {
            seed_ = false;
            level_ = peak;
            deadlineUs_ = now + kHoldUs;
        } else if (peak > level_) {
            // Louder blocks move the level a fraction kAttack of the way to the new peak, and each
            // such rise starts the hold time again.
            level_ += kAttack * (peak - level_);
            deadlineUs_ = now + kHoldUs;
        } else if (now > deadlineUs_) {
            // Quieter or equal blocks change nothing until the hold has run out. Then a call
            // lowers the level by at most one step, however late it comes, and the deadline moves
            // by a fixed step rather than from now.
            level_ *= kDecay;
            deadlineUs_ += kDecayStepUs;
        }
    }
    // The floor keeps the division finite and caps the gain at kTarget / kFloor, so near silence
    // is not amplified without limit.
    level_ = std::max(level_, kFloor);
    return kTarget / level_;
}

// ---- engine -----------------------------------------------------------------------------

struct AudioProcessing::Demodulator {
    double frequency = 0.0;
    double sampleRate = kDefaultSampleRate;
    double rateAfterFirst = kDefaultSampleRate / kFirstDecimation;
    AudioOscillatorPlan plan;
    // First oscillator (feeder side).
    Numa::VecReal32 cosTable, sinTable;
    // Position in the first table, carried from block to block; resetting it between adjoining
    // blocks would make the phase jump.
    std::size_t firstIndex = 0;
    // Decimation by 14: taps reversed and padded to whole lanes, and the last taps - 1
    // mixed samples of the block before (initially zeros).
    std::vector<float> firstTaps;
    std::size_t firstHistory = 0;
    std::vector<float> historyI, historyQ;
    // Everything after it (output side).
    Numa::VecCplx32 secondTable;
    std::size_t secondIndex = 0;
    // The mode whose filter taps are loaded. Setup skips reloading when it matches, and Demodulate
    // goes by it.
    int builtFor = kNotConfigured;
    Numa::SFIRFilterDec dec25, dec5, finalDec;
    Numa::SFIRFilter channel, audio;
    // Coefficients 1 and -1 cancel a constant input, while the feedback near 1 lets all but the
    // slowest changes through: this removes the DC level.
    Numa::FirstOrderIIRFilter dc {1.0, -1.0, -0.9991};
    Numa::FirstOrderRCLowPass deemphasis {1.0};
    Numa::VecCplx32 stage25, stage5, channelOut;
    Numa::VecReal32 demodulated, audioOut, dcFree;
    // Phase of the last channel sample of the block before, so that the first step of the next
    // block is a true difference.
    float previousPhase = 0.0f;
};

AudioProcessing::AudioProcessing(Threading threading)
    : threading_(threading),
      workerPriority_(static_cast<int>(kvx::platform::streamingWorkerPriority(kvx::platform::processIsRealTime()))),
      demod_(std::make_unique<Demodulator>())
{
    agc_.Reset();
}

// The worker uses the members and must be joined before they go; destroying a joinable std::thread
// would end the program.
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
    // Configure changes the plan while holding both of these locks, so the copy cannot mix an old
    // plan with a new one.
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
    // An unchanged mode and frequency leave the running stream, its filters and its queue
    // undisturbed. After Stop or a failure the mode is kNotConfigured, so the same settings do
    // start again.
    if (m == mode_.load() && f == ifFrequency_.load())
        return kBlockLength;
    // Must come before the locks below: the worker needs them to finish its pass, so joining it
    // while holding them would deadlock. It also frees a feeder that waits in PushInput with
    // feedLock_ held.
    StopThread();
    try {
        std::scoped_lock lock(feedLock_, processLock_, inputLock_, outputLock_);
        ifFrequency_ = f;
        Demodulator& d = *demod_;
        d.frequency = f;
        d.sampleRate = UsableRate(sampleRate);
        d.rateAfterFirst = std::round(d.sampleRate / kFirstDecimation);
        d.previousPhase = 0.0f;
        d.deemphasis.Reset();
        Setup(m);
        // PushInput checks for this length and drops blocks until it is set. All three pairs need
        // it, because they trade places by swapping.
        for (Numa::VecReal32* v : {&fedI_, &fedQ_, &pendingI_, &pendingQ_, &workI_, &workQ_})
            v->Set(0.0f, kAudioMixedLength);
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
        // The thread stays stopped, and this value keeps the early return above from mistaking the
        // failed settings for running ones.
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
    const std::size_t taps = s14.size();
    // Testing for 0 first keeps taps - 1 from wrapping around. The longest filter that fits has 65
    // taps, which need 64 samples of history.
    if (taps == 0 || taps - 1 > kAudioHistoryRoom)
        throw std::length_error("first decimation filter does not fit");
    // Rounds up to whole lanes: 45 taps would become 48, the last 3 staying zero so that they add
    // nothing to the sum.
    d.firstTaps.assign((taps + kAudioLanes - 1) / kAudioLanes * kAudioLanes, 0.0f);
    // The decimator multiplies taps and samples in rising order, so the reversal puts tap 0 on the
    // newest sample of each window, as a convolution needs.
    for (std::size_t k = 0; k < taps; ++k)
        d.firstTaps[k] = s14[taps - 1 - k];
    d.firstHistory = taps - 1;
    d.historyI.assign(d.firstHistory, 0.0f);
    d.historyQ.assign(d.firstHistory, 0.0f);
    // Done before the early return below, since the frequency may change while the mode, which
    // selects the filter taps, does not.
    BuildOscillators();
    if (mode == d.builtFor)
        return;
    const bool wide = WideMode(mode);
    // Mode 0 uses only the first 121 taps of E; the static keeps that shortened copy for later
    // calls.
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
    // Both paths end at the same rate: 32,000 samples make 1,280 after 25, then 128 after 10, or
    // 256 after 5 and 128 after 2.
    if (wide)
        d.finalDec.SetTaps(AudioFilterTaps(AudioFilter::R1), 10);
    else
        d.finalDec.SetTaps(AudioFilterTaps(AudioFilter::R2), 2);
    d.dc.Reset();
    // The de-emphasis runs on mode 3's demodulated samples, hence the rate after the decimation by
    // 25.
    d.deemphasis.SetTimeConstant(kDeemphasisSeconds, d.rateAfterFirst / 25.0);
    d.builtFor = mode;
}

void AudioProcessing::BuildOscillators()
{
    Demodulator& d = *demod_;
    const AudioOscillatorPlan plan = PlanAudioOscillators(d.frequency, d.sampleRate, d.rateAfterFirst);
    // Refused before anything is changed, so the tables already built stay whole.
    if (plan.firstLength > kMaxTableLength || plan.secondLength > kMaxTableLength)
        throw std::length_error("oscillator table too long");
    d.firstIndex = 0;
    d.secondIndex = 0;
    // The tables depend on the cycles and lengths alone: the ones built are kept for them
    // (a stop and start, a rate that rounds to the same tables).
    const bool same = plan.firstCycles == d.plan.firstCycles && plan.firstLength == d.plan.firstLength &&
        plan.second == d.plan.second && plan.secondCycles == d.plan.secondCycles &&
        plan.secondLength == d.plan.secondLength;
    // The sizes are compared as well as the plan, so a matching plan without its tables does not
    // count as built.
    if (same && d.cosTable.size() == static_cast<std::size_t>(plan.firstLength) &&
        d.sinTable.size() == static_cast<std::size_t>(plan.firstLength) &&
        d.secondTable.size() == static_cast<std::size_t>(plan.second ? plan.secondLength : 0)) {
        d.plan = plan;
        return;
    }
    // The plan is emptied first and stored again only at the end; if an allocation throws in
    // between, it does not describe tables that were never finished.
    d.plan = {};
    ++tableBuilds_;
    d.cosTable.Resize(0);
    d.sinTable.Resize(0);
    d.secondTable.Resize(0);
    if (plan.firstLength > 0) {
        Numa::VecCplx32 table;
        // The negated cycle count turns the oscillator against the carrier, moving it down to
        // zero. Cosine and sine go into separate rows because AudioMixReal reads them that way.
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

void AudioProcessing::Restart(std::uint32_t gapBlocks)
{
    {
        std::lock_guard configure(configureLock_);
        // Waiting for processLock_ lets a pass under way queue its block first, so that block is
        // counted in the silence owed.
        std::scoped_lock lock(feedLock_, processLock_, inputLock_, outputLock_);
        if (mode_.load() == kNotConfigured)
            return;
        // The old samples' audio not yet out would carry their gain into the new signal's.
        silentOwed_ += std::uint64_t(gapBlocks) + queueCount_ + (inputPending_ ? 1 : 0);
        // What was dropped is now owed as silence, so the listener's time stays in step: a gap of
        // 2 with 3 blocks queued and 1 pending owes 6 silent blocks.
        inputPending_ = false;
        queueCount_ = 0;
        ResetState();
        // The next passes are queued as silence while Demodulate lets the emptied filters fill and
        // finds the new DC level.
        warmUp_ = kWarmUpBlocks;
        inputChanged_.notify_all();
    }
    outputReady_.notify_all();
}

void AudioProcessing::QueueBlock(bool silent)
{
    // The caller holds outputLock_. In a full ring this index equals queueHead_, so the new block
    // overwrites the oldest and the head moves on to the next oldest.
    const std::size_t at = (queueHead_ + queueCount_) % kQueuedBlocks;
    auto& slot = outputQueue_[at];
    const std::size_t produced = silent ? 0 : std::min<std::size_t>(output_.size(), kOutputPerBlock);
    std::copy(output_.GetPtr(), output_.GetPtr() + produced, slot.begin());
    // A short or silent block is filled up with zeros; otherwise samples from the slot's earlier
    // use would be heard.
    std::fill(slot.begin() + static_cast<std::ptrdiff_t>(produced), slot.end(), 0.0f);
    silentQueue_[at] = silent;
    if (queueCount_ == kQueuedBlocks)
        queueHead_ = (queueHead_ + 1) % kQueuedBlocks;  // the reader fell behind: drop the oldest
    else
        ++queueCount_;
}

void AudioProcessing::ResetState()
{
    // Clears what the samples left behind but keeps taps, tables and plan. The caller must hold
    // the processing, input and output locks, as the feeder's index and the gain are reset here
    // too.
    Demodulator& d = *demod_;
    d.firstIndex = 0;
    d.secondIndex = 0;
    std::fill(d.historyI.begin(), d.historyI.end(), 0.0f);
    std::fill(d.historyQ.begin(), d.historyQ.end(), 0.0f);
    for (Numa::SFIRFilterDec* f : {&d.dec25, &d.dec5, &d.finalDec})
        f->Reset();
    d.channel.Reset();
    d.audio.Reset();
    d.dc.Reset();
    d.deemphasis.Reset();
    d.previousPhase = 0.0f;
    agc_.Reset();
}

void AudioProcessing::StartThread()
{
    // Without an own thread nothing is started, and blocks advance only when ProcessPass is called
    // from outside.
    if (threading_ != Threading::Own)
        return;
    // Set before the thread exists, or its loop could see false and end at once.
    running_ = true;
    threadRunning_ = true;
    ++threadStarts_;
    thread_ = std::thread([this] { ProcessThread(); });
}

void AudioProcessing::StopThread()
{
    {
        // Changing the flag under the lock closes the gap between a waiter's test and its sleep,
        // where the notification would otherwise be lost.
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
    {
        std::lock_guard lock(outputLock_);
        silentOwed_ = 0;  // a next start owes nothing of the samples before
    }
    // Wakes a reader waiting in GetOutput, so it need not sit out its timeout.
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
        // A failed pass costs its block, but the thread survives to take the next one; an
        // exception leaving the thread function would end the program.
        try {
            ProcessPass();
        } catch (const std::exception& e) {
            KVX_LOG(LOG_ERROR, "ERROR: AudioProcessing::ProcessThread: %s", e.what());
        }
    }
}

void AudioProcessing::PushInput(const std::int16_t* samples, std::uint32_t count)
{
    PushInput(samples, count, nullptr, 0);
}

void AudioProcessing::PushInput(const std::int16_t* samples, std::uint32_t count, const InputScale* scales,
                                std::size_t scaleCount)
{
    if (samples == nullptr || count == 0)
        return;
    // Mixing runs under the feeder's own lock: a processing pass goes on meanwhile.
    std::lock_guard feed(feedLock_);
    // Blocks of any other length are dropped, because history and decimation count on whole
    // blocks.
    if (count != kBlockLength || fedI_.size() != kAudioMixedLength)
        return;
    Demodulator& d = *demod_;
    float* i = fedI_.GetPtr() + kAudioHistoryRoom;
    float* q = fedQ_.GetPtr() + kAudioHistoryRoom;
    const std::size_t length = d.cosTable.size();
    // Runs of one factor each: before the first scale the samples stand as they are.
    std::size_t from = 0;
    // Scales are expected in rising order of first. One entry with first 100,000 and factor 0.5
    // leaves samples 0 to 99,999 unchanged and halves the rest. The clamp turns an entry that
    // points backwards or past the end into an empty run instead of a bad index.
    for (std::size_t r = 0; r <= scaleCount && from < count; ++r) {
        const std::size_t to = r < scaleCount ? std::clamp<std::size_t>(scales[r].first, from, count) : count;
        const float factor = r == 0 ? 1.0f : scales[r - 1].factor;
        if (to > from) {
            if (length == 0) {
                for (std::size_t n = from; n < to; ++n)
                    i[n] = static_cast<float>(samples[n]) * factor;
                std::fill(q + from, q + to, 0.0f);
            } else {
                d.firstIndex = AudioMixReal(samples + from, to - from, factor, d.cosTable.GetPtr(), d.sinTable.GetPtr(),
                                            length, d.firstIndex, i + from, q + from);
            }
        }
        from = to;
    }
    std::unique_lock lock(inputLock_);
    if (threading_ == Threading::Own) {
        // Holds the feeder until the worker has taken the block before, so none is overwritten;
        // StopThread ends the wait. Without an own thread there is no waiting, and an untaken
        // block is replaced.
        inputChanged_.wait(lock, [this] { return !inputPending_ || !running_.load(); });
        if (!running_.load())
            return;
    }
    // Swapping passes the block on without copying it and gives the feeder the other pair to fill
    // next time.
    std::swap(fedI_, pendingI_);
    std::swap(fedQ_, pendingQ_);
    inputPending_ = true;
    lock.unlock();
    inputChanged_.notify_all();
}

bool AudioProcessing::ProcessPass()
{
    std::lock_guard process(processLock_);
    {
        std::lock_guard lock(inputLock_);
        if (!inputPending_)
            return false;
        // After the swap the pass owns the block, so the feeder can hand over the next one while
        // this one is filtered.
        std::swap(pendingI_, workI_);
        std::swap(pendingQ_, workQ_);
        inputPending_ = false;
    }
    inputChanged_.notify_all();
    Demodulator& d = *demod_;
    {
        // The block after the history of the one before, then its own tail kept for the next.
        const std::size_t h = d.firstHistory;
        // Begins h samples before the block, so history and block form one unbroken row for the
        // decimator.
        float* ei = workI_.GetPtr() + kAudioHistoryRoom - h;
        float* eq = workQ_.GetPtr() + kAudioHistoryRoom - h;
        std::copy(d.historyI.begin(), d.historyI.end(), ei);
        std::copy(d.historyQ.begin(), d.historyQ.end(), eq);
        // Since ei begins h samples early, ei + kBlockLength points at the block's last h samples,
        // which the next pass puts in front of its own.
        std::copy(ei + kBlockLength, ei + kBlockLength + h, d.historyI.begin());
        std::copy(eq + kBlockLength, eq + kBlockLength + h, d.historyQ.begin());
        AudioDecimate14(ei, eq, d.firstTaps.data(), d.firstTaps.size(), kStage14Out, decI_.GetPtr(), decQ_.GetPtr());
    }
    {
        // Into one complex row, through the second oscillator when there is one.
        const std::size_t n = kStage14Out;
        baseband_.Resize(n);
        const float* di = decI_.GetPtr();
        const float* dq = decQ_.GetPtr();
        // std::complex is laid out as real part then imaginary part, which allows plain
        // interleaved access here.
        float* bb = reinterpret_cast<float*>(baseband_.GetPtr());
        const std::size_t length = d.secondTable.size();
        if (length == 0) {
            for (std::size_t k = 0; k < n; ++k) {
                bb[2 * k] = di[k];
                bb[2 * k + 1] = dq[k];
            }
        } else {
            const float* table = reinterpret_cast<const float*>(d.secondTable.GetPtr());
            std::size_t done = 0;
            std::size_t index = d.secondIndex;
            while (done < n) {
                const std::size_t run = std::min(n - done, length - index);
                const float* t = table + 2 * index;
                for (std::size_t k = 0; k < run; ++k) {
                    const float a = di[done + k], b = dq[done + k], c = t[2 * k], e = t[2 * k + 1];
                    // Complex product (a + jb)(c + je), written out for the two separate input
                    // rows.
                    bb[2 * (done + k)] = a * c - b * e;
                    bb[2 * (done + k) + 1] = a * e + b * c;
                }
                done += run;
                index = (index + run) % length;
            }
            // Kept for the next block, so the second oscillator also runs on without a jump.
            d.secondIndex = index;
        }
    }
    // A block filling the filters gives silence: its samples came, so their time is audio.
    const bool filling = !Demodulate();
    {
        // Taken only for the copy into the queue, so a reader is not held up by the filtering.
        std::lock_guard lock(outputLock_);
        QueueBlock(filling);
    }
    outputReady_.notify_all();
    return true;
}

bool AudioProcessing::Demodulate()
{
    Demodulator& d = *demod_;
    const int mode = d.builtFor;
    d.dec25.Apply(d.stage25, baseband_);
    const Numa::VecCplx32* channelIn = &d.stage25;
    // The narrow modes decimate by another 5 before the channel filter; the wide ones filter the
    // output of the first stage directly.
    if (!WideMode(mode)) {
        d.dec5.Apply(d.stage5, d.stage25);
        channelIn = &d.stage5;
    }
    d.channel.Apply(d.channelOut, *channelIn);
    const std::size_t n = d.channelOut.size();
    d.demodulated.Resize(n);
    if (mode == 4) {
        // Mode 4 takes the magnitude, which is the envelope; the other modes follow the change of
        // phase.
        Numa::MathUtils::Abs(d.demodulated, d.channelOut);
    } else {
        constexpr float kPi = std::numbers::pi_v<float>;
        float previous = d.previousPhase;
        for (std::size_t k = 0; k < n; ++k) {
            const float phase = std::arg(d.channelOut[k]);
            float step = phase - previous;
            // Takes the short way round the circle: from 3.0 to -3.0 the raw step is -6.0,
            // corrected to about 0.283. Without this each crossing of pi would give a loud spike.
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
    if (warmUp_ > 0) {
        // The filters are filling with the new samples. Their output settles within the
        // block: the DC level of its second half is where the DC filter starts, so the
        // filling itself never reaches the listener.
        --warmUp_;
        const std::size_t m = d.audioOut.size();
        // No samples means no mean to take and no last sample to start the DC filter from.
        if (m == 0)
            return false;
        double mean = 0.0;
        // For 256 samples this averages 128 to 255, leaving out the first half, where the filters
        // are still settling.
        for (std::size_t k = m / 2; k < m; ++k)
            mean += d.audioOut[k];
        mean /= static_cast<double>(m - m / 2);
        d.dcFree.Resize(m);
        for (std::size_t k = 0; k < m; ++k)
            d.dcFree[k] = static_cast<float>(d.audioOut[k] - mean);
        // Gives the DC filter the last input and the matching level-free output as its past, so
        // the next block continues from there without a step.
        d.dc.Reset(d.audioOut[m - 1], d.audioOut[m - 1] - mean);
        // The result goes out as silence, but running the decimator still fills its history for
        // the first audible block.
        d.finalDec.Apply(output_, d.dcFree);
        return false;
    }
    d.dc.Apply(d.dcFree, d.audioOut);
    d.finalDec.Apply(output_, d.dcFree);
    return true;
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
    // Only an Interrupt that comes during this wait ends it; comparing counts ignores earlier
    // ones, which a plain flag would not.
    const std::uint64_t interrupts = interrupts_;
    outputReady_.wait_for(lock, timeout,
                          [&] { return queueCount_ > 0 || silentOwed_ > 0 || interrupts_ != interrupts; });
    std::array<float, kOutputPerBlock> block {};
    bool silent = true;
    if (silentOwed_ > 0) {
        // The time of samples before a restart, ahead of the audio after it.
        --silentOwed_;
    } else if (queueCount_ > 0) {
        block = outputQueue_[queueHead_];
        silent = silentQueue_[queueHead_];
        queueHead_ = (queueHead_ + 1) % kQueuedBlocks;
        --queueCount_;
    } else {
        return;
    }
    // Silent blocks bypass the gain control, so their zeros neither seed its level nor let it
    // decay.
    if (!silent) {
        const float gain = agc_.Gain(block.data(), block.size()) * volume_.load();
        for (float& v : block)
            v *= gain;
    }
    // A null destination still uses up the block, while the reported count stays 0.
    if (destination == nullptr)
        return;
    Numa::TargetLib::ConvertToInt16(destination, block.data(), block.size(), Numa::RoundingMode::Nearest);
    if (count != nullptr)
        *count = kOutputPerBlock;
}

void AudioProcessing::Interrupt()
{
    {
        // Counting under the lock means a reader about to sleep cannot miss the change.
        std::lock_guard lock(outputLock_);
        ++interrupts_;
    }
    outputReady_.notify_all();
}

}  // namespace KVX_API
