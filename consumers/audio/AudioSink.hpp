#pragma once
// Where demodulated audio is played: a small interface over the sound system, with the
// ALSA device and a null sink paced by the injectable clock (tests, and machines without
// sound). Audio is 16-bit mono at 32 kHz, queued in buffers of 4,096 samples (128 ms);
// up to 20 may wait, and a Play beyond that blocks until the oldest has been played.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <chrono>

namespace KVX_API {

class AudioSink {
public:
    static constexpr unsigned kRate = 32000;
    static constexpr std::size_t kBufferSamples = 4096;
    static constexpr unsigned kBuffers = 20;

    virtual ~AudioSink() = default;
    // Queues `count` samples (normally one buffer); blocks while all buffers are queued.
    // False when the device failed.
    virtual bool Play(const std::int16_t* samples, std::size_t count) = 0;
    // Waits until everything queued has been played.
    virtual void Drain() = 0;
};

// Opens a sink; null (with the reason in *error) when it cannot be opened.
using AudioSinkFactory = std::function<std::unique_ptr<AudioSink>(std::string* error)>;

// The ALSA PCM device `device` ("default", "null", "hw:0", ...).
std::unique_ptr<AudioSink> OpenAlsaAudioSink(const std::string& device, std::string* error);

// The ALSA device named by the setting "AudioDevice" under the settings root's
// "SOFTWARE\Corvane\KVX" key; "default" when it is not set.
std::string ConfiguredAudioDevice();
// Opens the configured ALSA device.
AudioSinkFactory DefaultAudioSinkFactory();

// Plays nothing, at the pace of a real device on the platform clock: a buffer takes
// 128 ms of clock time, and Play waits (sleeping on the clock) while 20 are queued.
class NullAudioSink : public AudioSink {
public:
    bool Play(const std::int16_t* samples, std::size_t count) override;
    void Drain() override;

    std::uint64_t SamplesPlayed() const;
    // Buffers queued and not yet played at this moment of the clock.
    unsigned Queued() const;

private:
    std::chrono::nanoseconds Backlog() const;  // under m_
    mutable std::mutex m_;
    std::chrono::steady_clock::time_point playedUntil_ {};
    std::uint64_t samples_ = 0;
};

}  // namespace KVX_API
