#pragma once
// Large buffers taken straight from the system's pages. Pages cost nothing until first
// written, all of them go back to the system at release, and a page that can be neither
// read nor written lies on either side: the buffer ends exactly where the one after it
// starts, so a copy that runs past its end faults at once.
#include <cstddef>

namespace kvx::platform {

class PageBuffer {
public:
    PageBuffer() = default;
    // `bytes` bytes, or an empty buffer when the system refuses them (or bytes is 0). The
    // start is aligned for elements of any size that divides `bytes`.
    explicit PageBuffer(std::size_t bytes);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // Makes every page resident now, so that the first writes to the buffer do not fault:
    // for a buffer filled in a time-critical path, the pages are paid before it starts.
    // False when the system would not provide them (the buffer stays usable, its pages then
    // come on first use).
    bool Populate() noexcept;
    // Gives the whole pages within `bytes` bytes from `offset` back to the system; they read
    // as zeros when next used and cost nothing until then.
    void Discard(std::size_t offset, std::size_t bytes) noexcept;

    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return data_ == nullptr; }

private:
    void release() noexcept;

    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kvx::platform
