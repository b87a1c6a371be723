#pragma once
// Audio demodulation engine: demodulates one carrier out of the real IF samples of the ADC
// into 32 kHz audio. Blocks of 448,000 ADC samples (4 ms at 112 MHz) go in, blocks of 128
// audio samples (4 ms at 32 kHz) come out. On the way the carrier is mixed to zero
// frequency by two whole-cycle oscillators, decimated by 14, 25 (and 5), channel-filtered,
// FM or AM demodulated (mode 3 with 75 us de-emphasis), audio-filtered, freed of DC,
// decimated to 32 kHz, and scaled by an automatic gain and the client's volume.
//
// Modes: 0 FM narrow (A), 1 FM (B), 2 FM wide (C), 3 FM broadcast (no channel filter,
// de-emphasis), 4 AM; any other value runs as mode 0.
//
// Three threads meet here: the feeder (Configure, PushInput), the processing thread, and
// the reader (GetOutput). The feeder converts and mixes a block into buffers of its own and
// hands them over by swapping; the processing thread takes them the same way, so mixing the
// next block and decimating this one run side by side. Built with Threading::Caller the
// engine starts no thread and the caller runs each pass itself with ProcessPass (tests,
// benchmarks).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "numa/FIRFilter.hpp"
#include "numa/IIRFilter.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

// The two oscillators that bring a carrier at `frequency` to zero. Each table holds a
// whole number of cycles (cycles / length of the rate), so it is read round and round
// without a phase jump.
struct AudioOscillatorPlan {
    double firstHz = 0.0;  // frequency the first table mixes down (at the ADC rate)
    std::int64_t firstCycles = 0;
    std::int64_t firstLength = 0;  // 0: no first oscillator
    bool second = false;  // a second oscillator takes the residual
    double secondHz = 0.0;  // signed; at the rate after the first decimation
    std::int64_t secondCycles = 0;  // signed like the residual
    std::int64_t secondLength = 0;  // 0: no table (residual too small to need one)
};

// Plans the oscillators for a carrier at `frequency` (>= 0) of a stream at `sampleRate`,
// the second one running at `rateAfterFirst`. Carriers below sampleRate x 1e-6 (and 0) are
// mixed by a first oscillator 200 Hz higher and a second one at about -200 Hz, which keeps
// both tables near a million entries.
AudioOscillatorPlan PlanAudioOscillators(double frequency, double sampleRate, double rateAfterFirst);

// Automatic gain: tracks the peak-to-peak level of each block (fast attack, held 20 ms,
// then a decay by 0.9 every 5 ms down to a floor) on the injectable steady clock. After a
// reset the first block sets the level: the gain starts at the signal's own level.
class AudioGainControl {
public:
    static constexpr float kTarget = 48000.0f;
    static constexpr float kFloor = 10.0f;
    static constexpr float kAttack = 0.25f;
    static constexpr std::int64_t kHoldUs = 20000;
    static constexpr std::int64_t kDecayStepUs = 5000;
    static constexpr float kDecay = 0.9f;

    void Reset();
    // Gain for a block of n samples (48,000 / level).
    float Gain(const float* samples, std::size_t n);
    float Level() const { return level_; }

private:
    std::int64_t NowUs() const;
    float level_ = 0.0f;
    bool seed_ = true;  // the next block sets the level
    std::chrono::steady_clock::time_point start_ {};
    std::int64_t deadlineUs_ = 0;
};

class AudioProcessing {
public:
    static constexpr std::uint32_t kBlockLength = 448000;  // ADC samples a block
    static constexpr std::uint32_t kOutputPerBlock = 128;  // audio samples a block
    static constexpr int kNotConfigured = 5;
    static constexpr double kMaxFrequency = 5.6e7;
    static constexpr double kDefaultSampleRate = 112e6;
    static constexpr auto kWaitTimeout = std::chrono::milliseconds(1000);

    enum class Threading { Own, Caller };
    explicit AudioProcessing(Threading threading = Threading::Own);
    virtual ~AudioProcessing();
    AudioProcessing(const AudioProcessing&) = delete;
    AudioProcessing& operator=(const AudioProcessing&) = delete;

    virtual void SetBandwidth(double hz);
    virtual double GetBandwidth() const;
    virtual void SetSampleRate(double hz);
    virtual double GetSampleRate() const;
    virtual void SetVolume(float volume);
    virtual float GetVolume() const;

    // Stores bandwidth and rate; rebuilds (and restarts the processing thread) only when
    // the mode or the clamped frequency changed. Returns the block length wanted (0 when
    // the engine could not be built) and sets outputCount to 128.
    std::uint32_t Configure(int mode, double iqBandwidth, double sampleRate, double ifFrequency,
                            std::uint32_t* outputCount);
    // From sample `first` of a block on, the samples are multiplied by `factor`: frames of
    // another gain are brought to the units of the rest.
    struct InputScale {
        std::uint32_t first;
        float factor;
    };
    // Converts and mixes one block; a block of another length is ignored. With a processing
    // thread, waits until the previous block has been taken (or the engine stops). Without
    // scales the samples are taken as they are.
    void PushInput(const std::int16_t* samples, std::uint32_t count);
    void PushInput(const std::int16_t* samples, std::uint32_t count, const InputScale* scales, std::size_t scaleCount);
    // One processing pass over the block last pushed; false when none was waiting.
    bool ProcessPass();
    // Waits up to `timeout` for a processed block: 128 scaled samples and count 128, or
    // count 0 on time-out or Interrupt.
    void GetOutput(std::int16_t* destination, std::uint32_t* count);
    void GetOutput(std::int16_t* destination, std::uint32_t* count, std::chrono::milliseconds timeout);
    // Wakes a reader waiting in GetOutput (it returns no samples).
    void Interrupt();
    // The samples from now on do not continue the ones before (another tuning, a start, or
    // samples lost between): the oscillators and filters start afresh on the new samples.
    // What the old samples left (the block pushed, blocks not yet read) and `gapBlocks`
    // blocks of old samples the feeder dropped come out as silence, and the first
    // kWarmUpBlocks blocks after it fill the filters and give silence too: the audio keeps
    // the count of the samples that came. The DC level then starts at the filling's and
    // the gain at the first block of signal, so the new signal comes out settled. No table
    // is rebuilt and the processing thread goes on. Called by the feeder between pushes.
    void Restart(std::uint32_t gapBlocks = 0);
    static constexpr int kWarmUpBlocks = 2;
    // Not configured again: the processing thread ends.
    void Stop();

    // State for callers and tests.
    int Mode() const;  // the mode being run, or kNotConfigured
    double IfFrequency() const;
    bool ProcessingThreadRunning() const { return threadRunning_.load(); }
    AudioOscillatorPlan Oscillators() const;
    std::uint64_t ThreadStarts() const { return threadStarts_.load(); }
    // Counts the oscillator tables computed.
    std::uint64_t TableBuilds() const { return tableBuilds_.load(); }

private:
    struct Demodulator;

    void StopThread();
    void StartThread();
    void ProcessThread();
    void Setup(int mode);
    // Oscillators, filter states and gain from the start; the caller holds every lock.
    void ResetState();
    // Queues the block in output_, or one of silence; the caller holds outputLock_.
    void QueueBlock(bool silent);
    void BuildOscillators();
    // False for a block that only fills the filters after a restart.
    bool Demodulate();

    const Threading threading_;
    const int workerPriority_;  // read once: whether the process runs in real time
    std::atomic<bool> running_ {false};
    std::atomic<bool> threadRunning_ {false};
    std::atomic<std::uint64_t> threadStarts_ {0};
    std::atomic<std::uint64_t> tableBuilds_ {0};
    std::thread thread_;
    std::mutex configureLock_;  // serialises Configure and Stop

    // Mixed blocks: kBlockLength samples after room for the decimator's history. Each side
    // owns one pair; the hand-overs swap them.
    std::mutex feedLock_;  // the feeder's pair and the first oscillator
    Numa::VecReal32 fedI_, fedQ_;
    mutable std::mutex inputLock_;  // the pair handed over
    std::condition_variable inputChanged_;  // input pushed, taken, or the engine stopping
    bool inputPending_ = false;
    Numa::VecReal32 pendingI_, pendingQ_;
    std::mutex processLock_;  // the processing pass's pair and everything after the mixer
    Numa::VecReal32 workI_, workQ_, decI_, decQ_;

    // Output side (guarded by outputLock_).
    mutable std::mutex outputLock_;
    std::condition_variable outputReady_;
    static constexpr std::size_t kQueuedBlocks = 8;
    std::array<std::array<float, kOutputPerBlock>, kQueuedBlocks> outputQueue_ {};
    // Blocks that stand for samples giving no audio of their own: silence, kept out of the gain.
    std::array<bool, kQueuedBlocks> silentQueue_ {};
    // Blocks of silence owed for samples before a restart, given before the queue.
    std::uint64_t silentOwed_ = 0;
    std::size_t queueHead_ = 0;
    std::size_t queueCount_ = 0;
    std::uint64_t interrupts_ = 0;
    AudioGainControl agc_;
    Numa::VecCplx32 baseband_;
    Numa::VecReal32 output_;

    std::unique_ptr<Demodulator> demod_;
    int warmUp_ = 0;  // blocks still to fill the filters (under processLock_)

    std::atomic<double> iqBandwidth_ {0.0};
    std::atomic<double> sampleRate_ {kDefaultSampleRate};
    std::atomic<float> volume_ {1.0f};
    std::atomic<double> ifFrequency_ {0.0};
    std::atomic<int> mode_ {kNotConfigured};
};

}  // namespace KVX_API
