/*
 * Replays a recorded file as blocks of whole frames, between two offsets worked out at
 * construction. The constructor opens the file and starts the progress thread, Start seeks to the
 * first frame, and GetFrames then reads one block per call until the replay loops or ends. The
 * descriptor's own file position is the only record of where the replay stands, so skipping,
 * dropping and rewinding are plain seeks. A descriptor of -1 means no file is open, which is also
 * the state after the end. The mutex guards just the progress value and the two flags shared with
 * the progress thread.
 */
#include "api/frames/FileFrameSource.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>

#include "api/frames/DataFrame.hpp"
#include "toolbelt/Log.hpp"
#include "api/frames/ProducerHost.hpp"
#include "platform/file_io.hpp"
#include "kvx_status.h"

namespace KVX_API {

namespace {

// Nearest integer, halves rounded down.
std::int64_t roundHalfDown(double x) { return static_cast<std::int64_t>(std::ceil(x - 0.5)); }

// Adds one frame to step over the header, which is as long as a frame. In a file of 100 frame
// lengths, 0 percent gives offset 16,384 and 50 percent gives 51 × 16,384 = 835,584. 100 percent
// gives 101 frames, past the end of the file, so such a replay ends on a short read and not on the
// end offset.
std::uint64_t offsetAt(double percent, std::uint64_t size)
{
    const std::int64_t frames = roundHalfDown(percent / 100.0 * static_cast<double>(size) / kFrameBytes);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(frames + 1, 1)) * kFrameBytes;
}

int openReadOnly(const std::filesystem::path& path)
{
    return kvx::platform::openRegularFile(path, O_RDONLY, 0, kvx::platform::Links::Followed);
}

// Returns 0 for a usable file. The size is also filled in for a file that is too short, but not
// when the descriptor fails the regular-file test.
std::int32_t sizeStatus(int fd, std::uint64_t* size)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return errorStreamedFileOpenFailure;
    *size = static_cast<std::uint64_t>(st.st_size);
    // A header alone (or nothing at all) holds no frame to replay.
    return *size < 2 * kFrameBytes ? errorStreamedFileInvalidHeader : 0;
}

}  // namespace

FileOpenFailure::FileOpenFailure(int error)
    : std::runtime_error("File open failure: " + std::to_string(error)), error_(error)
{}

std::int32_t FileFrameSource::CheckReplayFile(const std::filesystem::path& path)
{
    const int fd = openReadOnly(path);
    if (fd < 0)
        return errorStreamedFileOpenFailure;
    std::uint64_t size = 0;
    const std::int32_t status = sizeStatus(fd, &size);
    ::close(fd);
    return status;
}

// Does not throw for an unusable file: the result is kept in openStatus_ and the descriptor stays
// closed. A block size of 0 is raised to 1.
FileFrameSource::FileFrameSource(ProducerHost* host, const StreamingParameters* params, std::uint32_t framesPerBlock)
    : block_(framesPerBlock == 0 ? 1 : framesPerBlock),
      path_(params ? std::filesystem::path(params->replayFile) : std::filesystem::path()),
      params_(params),
      loop_(params && params->loop),
      host_(host)
{
    // A frame lasts 8,178 / 112,000,000 s, about 73 µs, so a skip time of 1 second becomes 13,695
    // frames.
    if (params_ && params_->skipTimeSeconds > 0)
        skipCount_ = static_cast<std::uint64_t>(
            std::max<std::int64_t>(roundHalfDown(params_->skipTimeSeconds / kFrameSeconds), 0));
    if (!OpenFile()) {
        openStatus_ = errorStreamedFileOpenFailure;
    } else {
        openStatus_ = sizeStatus(fd_, &size_);
        if (openStatus_ != 0)
            CloseFile();
    }
    if (openStatus_ == 0) {
        startOffset_ = offsetAt(params_ ? params_->startPercent : 0.0, size_);
        endOffset_ = offsetAt(params_ ? params_->endPercent : 100.0, size_);
    }
    // Started last, so that the thread finds the members it uses already set.
    progressThread_ = std::thread([this] { ProgressThread(); });
}

FileFrameSource::~FileFrameSource()
{
    CloseFile();
    {
        std::lock_guard lock(m_);
        // The thread's main wait tests only progressChanged_, so stop_ alone would not wake it and
        // the join would hang.
        stop_ = true;
        progressChanged_ = true;
    }
    cv_.notify_all();
    progressThread_.join();
}

bool FileFrameSource::OpenFile()
{
    fd_ = openReadOnly(path_);
    return fd_ >= 0;
}

void FileFrameSource::CloseFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void FileFrameSource::Start(const std::atomic<bool>*)
{
    // The file is closed here after a replay ran to its end or after a failed open, so it is
    // opened and measured again.
    if (fd_ < 0) {
        if (!OpenFile())
            throw FileOpenFailure(errno);
        std::uint64_t size = 0;
        if (sizeStatus(fd_, &size) != 0) {
            CloseFile();
            throw FileOpenFailure(EINVAL);
        }
        size_ = size;
    }
    ::lseek(fd_, static_cast<off_t>(startOffset_), SEEK_SET);
}

void FileFrameSource::Rewind()
{
    ::lseek(fd_, static_cast<off_t>(startOffset_), SEEK_SET);
    // A loop goes back in the recording's time: its first frame says so.
    markDiscontinuity_ = true;
}

void FileFrameSource::Finish()
{
    // Reported once: the producer idles after the end of a replay instead of asking again.
    if (finished_)
        return;
    finished_ = true;
    // Runs on the thread that called GetFrames, so the progress thread may still report a last
    // position after this call.
    if (host_)
        host_->ReplayCompleted();
}

std::uint32_t FileFrameSource::ProgressPercent() const
{
    std::lock_guard lock(m_);
    return progress_;
}

// Hands out the same block_ each time, so a block's frames last only until the next call. With no
// file open it returns at once and does not report the end again.
IFrame* FileFrameSource::GetFrames(bool* disconnected, std::int32_t* code, DataTransferEventCallback)
{
    if (fd_ < 0)
        return &block_;
    block_.SetValid(false);

    const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    const std::uint64_t p = pos < 0 ? 0 : static_cast<std::uint64_t>(pos);
    // Relative to the whole file, not to the replayed range: a replay that starts halfway begins
    // near 50. An open file has passed sizeStatus, so the divisor is not zero.
    const auto percent = static_cast<std::uint32_t>(p * 100 / size_);
    {
        std::lock_guard lock(m_);
        if (percent != progress_) {
            progress_ = percent;
            progressChanged_ = true;
            cv_.notify_all();
        }
    }

    // Tested once per block and with a strict comparison, so a block that begins exactly at the
    // end offset is still read, and its later frames may lie beyond it.
    if (p > endOffset_) {
        if (loop_) {
            Rewind();
        } else {
            CloseFile();
            *disconnected = true;
            *code = errorStreamingEOF;
            Finish();
            return &block_;
        }
    }

    const std::size_t want = static_cast<std::size_t>(block_.Capacity()) * kFrameBytes;
    const std::size_t got = kvx::platform::readUpTo(fd_, block_.Data(), want);
    // Only whole frames are handed out; a trailing partial frame is dropped.
    const auto frames = static_cast<std::uint32_t>(got / kFrameBytes);
    block_.SetFrameCount(frames);
    // The mark waits for a block that has frames, so an empty read does not lose it. It changes
    // the copy in memory, not the file.
    if (frames > 0 && markDiscontinuity_) {
        FooterOf(block_.Data())->status |= kStatusDiscontinuity;
        markDiscontinuity_ = false;
    }
    // A short read means the file's end. When looping, this call still returns the frames it got,
    // possibly none and then an invalid block, and the next call reads from the start offset.
    if (got < want) {
        if (loop_) {
            Rewind();
        } else {
            // The frames read still go out; the replay has ended.
            CloseFile();
            *disconnected = true;
            *code = errorStreamingEOF;
            Finish();
        }
    }
    block_.SetValid(frames > 0);
    return &block_;
}

void FileFrameSource::ReleaseFrames(IFrame*, bool*, std::int32_t*, DataTransferEventCallback)
{
    block_.SetValid(false);
}

void FileFrameSource::SkipFrames()
{
    if (fd_ < 0)
        return;
    const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    const std::uint64_t target = static_cast<std::uint64_t>(pos < 0 ? 0 : pos) + skipCount_ * kFrameBytes;
    // From the end of the file the next GetFrames loops or ends the replay in its usual way.
    if (pos < 0 || target > size_ || ::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0)
        ::lseek(fd_, 0, SEEK_END);
    markDiscontinuity_ = true;
}

void FileFrameSource::DropFrames(std::uint64_t count)
{
    if (fd_ < 0 || count == 0)
        return;
    const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    const std::uint64_t at = pos < 0 ? startOffset_ : static_cast<std::uint64_t>(pos);
    // The range's frames: from the start offset to the end offset or the file's last frame.
    const std::uint64_t last = std::min(endOffset_, size_ / kFrameBytes * kFrameBytes - kFrameBytes);
    std::uint64_t target = at + count * kFrameBytes;
    // The second test keeps out a range whose last frame lies before its start, where the
    // subtraction below would wrap or give a zero divisor.
    if (loop_ && at >= startOffset_ && last >= startOffset_) {
        const std::uint64_t range = last - startOffset_ + kFrameBytes;
        // Reducing the count first keeps the product small. With frames 1 to 100 in the range,
        // dropping 210 at frame 95 leaves 10 to move: (94 + 10) % 100 = 4, which is frame 5.
        target = startOffset_ + (at - startOffset_ + count % (range / kFrameBytes) * kFrameBytes) % range;
    }
    if (target > size_ || ::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0)
        ::lseek(fd_, 0, SEEK_END);
    markDiscontinuity_ = true;
}

void FileFrameSource::ProgressThread()
{
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return progressChanged_; });
        // Cleared before the report, so a change that arrives during the callback or the pause
        // starts another round. Several such changes merge, and only the latest percentage is
        // sent.
        progressChanged_ = false;
        if (stop_)
            return;
        const std::uint32_t percent = progress_;
        // The host is called without the lock, so a slow client does not hold up GetFrames. The
        // destructor still waits for a running call to return.
        lock.unlock();
        if (host_)
            host_->ReplayPosition(percent);
        lock.lock();
        // At most one report every 100 ms; a stop ends the pause at once.
        cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
        if (stop_)
            return;
    }
}

}  // namespace KVX_API
