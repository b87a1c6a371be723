#pragma once
// The playback queue: collects audio into buffers of 4,096 samples and hands each full one
// to the sink (up to 20 wait there; a Write blocks while all are queued) and, when enabled,
// copies it into the shared-memory mirror that other processes read.
//
// The mirror is the file "sharedmem" in the current directory, 10,000,000 bytes mapped
// shared: after each full buffer, byte 0 holds the sample count (unsigned 32-bit little
// endian, always 4,096) and byte 4 on that many samples widened to signed 32-bit little
// endian. Later buffers overwrite the same bytes; the rest is never written.
//
// A device that cannot be opened costs one log line: playback is skipped, the mirror and
// every other delivery of the audio go on.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "consumers/audio/AudioSink.hpp"

namespace KVX_API {

class AudioOutput {
public:
    static constexpr std::size_t kBufferSamples = AudioSink::kBufferSamples;
    static constexpr std::size_t kMirrorBytes = 10'000'000;
    static constexpr const char* kMirrorFile = "sharedmem";

    explicit AudioOutput(AudioSinkFactory factory);
    // Plays what is queued to its end, then closes the device and the mirror.
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Opens the device on the first call; later calls do nothing.
    void OpenDevice();
    bool DeviceOpen() const;
    // Appends samples; a partly filled buffer waits for the next Write.
    void Write(const std::int16_t* samples, std::int16_t count);

    // Opens (creating or resizing) the mirror file; false leaves the mirror off.
    bool OpenMirror(const std::filesystem::path& file = kMirrorFile);
    void CloseMirror();
    bool MirrorEnabled() const;
    // Full buffers handed on since construction.
    std::uint64_t BuffersCompleted() const;
    // Samples waiting in the partly filled buffer.
    std::size_t PendingSamples() const;

private:
    void CloseMirrorLocked();

    AudioSinkFactory factory_;
    mutable std::mutex writeLock_;
    std::unique_ptr<AudioSink> sink_;
    bool deviceTried_ = false;
    bool deviceFailed_ = false;
    std::vector<std::int16_t> buffer_;
    std::size_t fill_ = 0;
    std::uint64_t completed_ = 0;
    int mirrorFd_ = -1;
    std::uint8_t* mirrorView_ = nullptr;
};

}  // namespace KVX_API
