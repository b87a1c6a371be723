#pragma once
// A block of frames as a frame source hands it to the producer: `FrameCount()` frames,
// `Stride()` bytes apart, starting at `Data()`.
#include <cstdint>
#include <memory>

#include "api/frames/DataFrame.hpp"

namespace KVX_API {

class IFrame {
public:
    virtual ~IFrame() = default;
    virtual std::uint8_t* Data() = 0;
    virtual bool IsValid() const { return valid_; }
    virtual void SetValid(bool valid) { valid_ = valid; }

    std::uint32_t FrameCount() const { return frameCount_; }
    std::uint32_t Stride() const { return stride_; }
    std::uint8_t* Frame(std::uint32_t i) { return Data() + static_cast<std::size_t>(i) * stride_; }

protected:
    IFrame(std::uint32_t frameCount, std::uint32_t stride) : frameCount_(frameCount), stride_(stride) {}
    IFrame(const IFrame&) = delete;
    IFrame& operator=(const IFrame&) = delete;

    bool valid_ = false;
    std::uint32_t frameCount_;
    std::uint32_t stride_;
};

// A block in memory, its bytes shared with whoever else holds the buffer.
class BasicFrame : public IFrame {
public:
    explicit BasicFrame(std::uint32_t capacityFrames)
        : IFrame(capacityFrames, static_cast<std::uint32_t>(kFrameBytes)),
          capacity_(capacityFrames),
          buffer_(new std::uint8_t[static_cast<std::size_t>(capacityFrames) * kFrameBytes]())
    {}

    std::uint8_t* Data() override { return buffer_.get(); }
    std::shared_ptr<std::uint8_t[]> Buffer() const { return buffer_; }
    std::uint32_t Capacity() const { return capacity_; }
    // Frames actually held (a short read holds fewer than the capacity).
    void SetFrameCount(std::uint32_t n) { frameCount_ = n < capacity_ ? n : capacity_; }

private:
    std::uint32_t capacity_;
    std::shared_ptr<std::uint8_t[]> buffer_;
};

}  // namespace KVX_API
