/*
 * Collects samples into blocks of kBufferSamples and hands each full block to the playback sink
 * and to a memory-mapped mirror file, whichever of them is present. Without a working device,
 * blocks are still filled, counted and mirrored. The public methods work under writeLock_, so a
 * mirror is opened or closed between writes, not in the middle of a block's copy.
 */
#include "consumers/audio/AudioOutput.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "toolbelt/Log.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"

namespace KVX_API {

AudioOutput::AudioOutput(AudioSinkFactory factory) : factory_(std::move(factory)), buffer_(kBufferSamples) {}

AudioOutput::~AudioOutput()
{
    std::lock_guard lock(writeLock_);
    if (sink_)
        sink_->Drain();
    sink_.reset();
    CloseMirrorLocked();
}

void AudioOutput::OpenDevice()
{
    std::lock_guard lock(writeLock_);
    // One attempt per object: neither a failed open nor a sink that Write has dropped leads to
    // another try.
    if (deviceTried_)
        return;
    deviceTried_ = true;
    std::string error;
    if (factory_)
        sink_ = factory_(&error);
    // An empty factory also ends up here, with no error text.
    if (!sink_) {
        deviceFailed_ = true;
        KVX_LOG(LOG_ERROR, "ERROR: AudioOutput: the playback device cannot be opened (%s); audio is not played",
                error.c_str());
    }
}

bool AudioOutput::DeviceOpen() const
{
    std::lock_guard lock(writeLock_);
    return sink_ != nullptr;
}

void AudioOutput::Write(const std::int16_t* samples, std::int16_t count)
{
    if (samples == nullptr || count <= 0)
        return;
    std::lock_guard lock(writeLock_);
    std::size_t left = static_cast<std::size_t>(count);
    while (left > 0) {
        // If 28 places are free and 128 samples arrive, the first pass takes 28 and completes the
        // block; the next puts the other 100 at the front, given a block larger than that.
        const std::size_t take = std::min(left, kBufferSamples - fill_);
        std::memcpy(buffer_.data() + fill_, samples, take * sizeof(std::int16_t));
        fill_ += take;
        samples += take;
        left -= take;
        if (fill_ < kBufferSamples)
            break;
        // Dropping the sink on the first failure means the error is logged once and later blocks
        // skip playback.
        if (sink_ && !sink_->Play(buffer_.data(), kBufferSamples)) {
            KVX_LOG(LOG_ERROR, "ERROR: AudioOutput: the playback device failed; audio is no longer played");
            sink_.reset();
        }
        if (mirrorView_ != nullptr) {
            // The mirror holds the sample count, then each sample widened to 32 bits with its
            // sign, all low byte first: -2 becomes FE FF FF FF. Each block overwrites the last
            // from the start, so kMirrorBytes must cover 4 + 4 * kBufferSamples.
            const std::uint32_t n = kBufferSamples;
            std::uint8_t* p = mirrorView_;
            for (int b = 0; b < 4; ++b)
                *p++ = static_cast<std::uint8_t>(n >> (8 * b));
            for (std::size_t k = 0; k < kBufferSamples; ++k) {
                const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(buffer_[k]));
                for (int b = 0; b < 4; ++b)
                    *p++ = static_cast<std::uint8_t>(v >> (8 * b));
            }
        }
        // Keeps fill_ below kBufferSamples between calls, so the next Write finds room.
        fill_ = 0;
        ++completed_;
    }
}

std::uint64_t AudioOutput::BuffersCompleted() const
{
    std::lock_guard lock(writeLock_);
    return completed_;
}

std::size_t AudioOutput::PendingSamples() const
{
    std::lock_guard lock(writeLock_);
    return fill_;
}

bool AudioOutput::MirrorEnabled() const
{
    std::lock_guard lock(writeLock_);
    return mirrorView_ != nullptr;
}

void AudioOutput::CloseMirror()
{
    std::lock_guard lock(writeLock_);
    CloseMirrorLocked();
}

// The caller must hold writeLock_. Both fields are reset, so a repeated call does nothing.
void AudioOutput::CloseMirrorLocked()
{
    if (mirrorView_ != nullptr)
        munmap(mirrorView_, kMirrorBytes);
    mirrorView_ = nullptr;
    if (mirrorFd_ >= 0)
        close(mirrorFd_);
    mirrorFd_ = -1;
}

bool AudioOutput::OpenMirror(const std::filesystem::path& file)
{
    std::lock_guard lock(writeLock_);
    // The old mirror goes first, so a failed open leaves none active.
    CloseMirrorLocked();
    // A regular file of this user only, never reached through a symlink, created private.
    int fd = kvx::platform::openRegularFile(file, O_RDWR);
    bool fresh = false;
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL makes this fail if the file has appeared since the first attempt.
        fd = kvx::platform::openRegularFile(file, O_RDWR | O_CREAT | O_EXCL, 0600);
        fresh = true;
    }
    const char* failure = nullptr;
    struct stat st {};
    if (fd < 0)
        failure = "cannot be opened";
    else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        failure = "is not a regular file of this user";
    // An existing file of the right length keeps its contents until the next full block.
    bool keep = failure == nullptr && !fresh && static_cast<std::size_t>(st.st_size) == kMirrorBytes;
    if (failure == nullptr && !keep) {
        // Another length: the file starts over, all zeros.
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(kMirrorBytes)) != 0 ||
            posix_fallocate(fd, 0, static_cast<off_t>(kMirrorBytes)) != 0)
            failure = "cannot be sized";
    }
    void* view = MAP_FAILED;
    if (failure == nullptr) {
        view = mmap(nullptr, kMirrorBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED)
            failure = "cannot be mapped";
    }
    if (failure != nullptr) {
        KVX_LOG(LOG_ERROR, "ERROR: AudioOutput: the audio mirror \"%s\" %s; the mirror stays off",
                file.string().c_str(), failure);
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!keep)
        std::memset(view, 0, kMirrorBytes);
    // The object takes over descriptor and mapping only once every step has succeeded; until then
    // the failure branch closes the descriptor.
    mirrorFd_ = fd;
    mirrorView_ = static_cast<std::uint8_t*>(view);
    return true;
}

}  // namespace KVX_API
