/*
 * Turns a stream of 16-bit samples into timed playback, either on an ALSA device or against the
 * platform clock alone. The factory reads the device name from the settings, opens the PCM, sets
 * its format and buffering, and hands the handle to a sink that closes it when destroyed. The null
 * sink keeps a single point in time up to which its audio lasts; playing pushes that point
 * forward, and the backlog is its distance from the present. In both sinks a full queue holds the
 * caller back, which is what paces the audio.
 */
#include "consumers/audio/AudioSink.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>

#include "toolbelt/Log.hpp"
#include "platform/clock.hpp"
#include "platform/settings.hpp"

namespace KVX_API {

namespace {

// 4,096 samples at 32,000 a second: 4,096,000,000,000 / 32,000 = 128,000,000 ns, or 128 ms, with
// no remainder.
constexpr auto kBufferTime =
    std::chrono::nanoseconds(std::int64_t(1'000'000'000) * AudioSink::kBufferSamples / AudioSink::kRate);
constexpr auto kWaitStep = std::chrono::milliseconds(10);

class AlsaAudioSink : public AudioSink {
public:
    explicit AlsaAudioSink(snd_pcm_t* pcm) : pcm_(pcm) {}
    ~AlsaAudioSink() override { snd_pcm_close(pcm_); }

    bool Play(const std::int16_t* samples, std::size_t count) override
    {
        while (count > 0) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, count);
            if (n < 0) {
                // An underrun (the device played everything) or a suspend: start again.
                if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) {
                    KVX_LOG(LOG_ERROR, "ERROR: AudioOutput: playback failed: %s", snd_strerror(static_cast<int>(n)));
                    return false;
                }
                // Nothing was taken by the failed write, so the same samples are offered again to
                // the recovered device.
                continue;
            }
            // A write may take fewer frames than offered. With one channel a frame is one sample,
            // so n moves the pointer and the count alike.
            samples += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void Drain() override { snd_pcm_drain(pcm_); }

private:
    snd_pcm_t* pcm_;
};

// 16-bit mono at 32 kHz, periods of one buffer, room for 20 of them; playback starts with
// the first full buffer.
int ConfigurePcm(snd_pcm_t* pcm)
{
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // From here on the first negative result skips the remaining calls and is the one returned.
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err >= 0)
        err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0)
        err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    if (err >= 0)
        err = snd_pcm_hw_params_set_channels(pcm, hw, 1);
    unsigned rate = AudioSink::kRate;
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
    // The call writes the period actually chosen back into this variable; the start threshold
    // below uses that value, not the 4,096 asked for.
    snd_pcm_uframes_t period = AudioSink::kBufferSamples;
    if (err >= 0)
        err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_uframes_t buffer = AudioSink::kBufferSamples * AudioSink::kBuffers;
    if (err >= 0)
        err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if (err >= 0)
        err = snd_pcm_hw_params(pcm, hw);
    if (err < 0)
        return err;
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    err = snd_pcm_sw_params_current(pcm, sw);
    if (err >= 0)
        err = snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
    if (err >= 0)
        err = snd_pcm_sw_params(pcm, sw);
    return err;
}

}  // namespace

std::unique_ptr<AudioSink> OpenAlsaAudioSink(const std::string& device, std::string* error)
{
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (err >= 0) {
        err = ConfigurePcm(pcm);
        // No sink owns the handle yet, so a failed setup has to close it here.
        if (err < 0)
            snd_pcm_close(pcm);
    }
    if (err < 0) {
        if (error != nullptr)
            *error = snd_strerror(err);
        return nullptr;
    }
    return std::make_unique<AlsaAudioSink>(pcm);
}

std::string ConfiguredAudioDevice()
{
    const auto device = kvx::platform::registryGet("SOFTWARE\\Corvane\\KVX", "AudioDevice");
    return device && !device->empty() ? *device : std::string("default");
}

AudioSinkFactory DefaultAudioSinkFactory()
{
    // The setting is read each time the factory is called, so a changed device name applies from
    // the next opening.
    return [](std::string* error) { return OpenAlsaAudioSink(ConfiguredAudioDevice(), error); };
}

// ---- null sink --------------------------------------------------------------------------

std::chrono::nanoseconds NullAudioSink::Backlog() const
{
    const auto now = kvx::platform::currentClock().steadyNow();
    return playedUntil_ > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(playedUntil_ - now)
                              : std::chrono::nanoseconds(0);
}

// Waits while more than 19 buffers (2,432 ms) are outstanding, so adding a full one brings the
// backlog to at most 2,560 ms, which is 20 buffers.
bool NullAudioSink::Play(const std::int16_t*, std::size_t count)
{
    auto& clock = kvx::platform::currentClock();
    std::unique_lock lock(m_);
    // A buffer counts as queued until it has been played to its end.
    while (Backlog() > kBufferTime * (AudioSink::kBuffers - 1)) {
        // The lock is released for the sleep so that the counters can be read, and other calls
        // proceed, while this one waits.
        lock.unlock();
        clock.sleepFor(kWaitStep);
        lock.lock();
    }
    const auto now = clock.steadyNow();
    if (playedUntil_ < now)
        playedUntil_ = now;  // the device ran dry: playback starts again now
    playedUntil_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(std::int64_t(1'000'000'000) * static_cast<std::int64_t>(count) / AudioSink::kRate));
    samples_ += count;
    return true;
}

void NullAudioSink::Drain()
{
    auto& clock = kvx::platform::currentClock();
    std::unique_lock lock(m_);
    while (Backlog() > std::chrono::nanoseconds(0)) {
        lock.unlock();
        clock.sleepFor(kWaitStep);
        lock.lock();
    }
}

std::uint64_t NullAudioSink::SamplesPlayed() const
{
    std::lock_guard lock(m_);
    return samples_;
}

unsigned NullAudioSink::Queued() const
{
    std::lock_guard lock(m_);
    const auto backlog = Backlog();
    // Rounds up so that a partly played buffer still counts: a backlog of 130 ms gives 2, one of
    // exactly 128 ms gives 1.
    return static_cast<unsigned>((backlog + kBufferTime - std::chrono::nanoseconds(1)) / kBufferTime);
}

}  // namespace KVX_API
