#pragma once
// Frames replayed from a recorded IF data file: a 16,384-byte header, then whole frames.
// The replay runs from a start to an end offset (percent of the file), loops or ends, and
// reports its position to the client from a thread of its own at most every 100 ms.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/frames/IFrameSource.hpp"
#include "api/frames/StreamingParameters.hpp"

namespace KVX_API {

class ProducerHost;

// Raised by Start when the file cannot be opened again.
class FileOpenFailure : public std::runtime_error {
public:
    explicit FileOpenFailure(int error);
    int Error() const { return error_; }

private:
    int error_;
};

class FileFrameSource : public IFrameSource {
public:
    // 0 when `path` can be replayed; 1206 when it cannot be opened; 1205 when it holds no
    // whole frame after its header (an empty file among them).
    static std::int32_t CheckReplayFile(const std::filesystem::path& path);

    FileFrameSource(ProducerHost* host, const StreamingParameters* params, std::uint32_t framesPerBlock);
    ~FileFrameSource() override;

    // Result of opening the file at construction (see CheckReplayFile).
    std::int32_t OpenStatus() const { return openStatus_; }

    void Start(const std::atomic<bool>* running) override;
    void Stop() override {}
    IFrame* GetFrames(bool* disconnected, std::int32_t* code, DataTransferEventCallback callback) override;
    void ReleaseFrames(IFrame* block, bool* disconnected, std::int32_t* code,
                       DataTransferEventCallback callback) override;

    std::uint64_t SkipCount() const { return skipCount_; }
    // Moves the file position forward by the skip count (to the end of the file when
    // that is not possible); the next frame read carries the discontinuity bit.
    void SkipFrames();
    // Moves the file position `count` frames on, for frames a late host lost: a looping
    // replay goes round its range, another may reach its end. The next frame read carries
    // the discontinuity bit.
    void DropFrames(std::uint64_t count);

    std::uint64_t FileSize() const { return size_; }
    std::uint64_t StartOffset() const { return startOffset_; }
    std::uint64_t EndOffset() const { return endOffset_; }
    std::uint32_t ProgressPercent() const;
    bool Finished() const { return finished_; }

private:
    bool OpenFile();
    void CloseFile();
    void Rewind();
    void Finish();
    void ProgressThread();

    BasicFrame block_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    const StreamingParameters* params_;
    bool loop_;
    std::uint64_t skipCount_ = 0;
    std::uint64_t startOffset_ = 0;
    std::uint64_t endOffset_ = 0;
    ProducerHost* host_;
    std::int32_t openStatus_ = 0;
    bool finished_ = false;
    bool markDiscontinuity_ = false;

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::uint32_t progress_ = 0;
    bool stop_ = false;
    bool progressChanged_ = false;
    std::thread progressThread_;
};

}  // namespace KVX_API
