#pragma once
// Blocking byte ring between one writer and one reader (the IF stream's producer side and
// its writer thread or client reads): a writer may wait for space and a reader for data,
// each with a time-out. One byte always stays unused.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kvx_status.h"

namespace KVX_API {

template <class T> class CircularBuffer2;

template <> class CircularBuffer2<unsigned char> {
public:
    static constexpr std::uint64_t kDefaultCapacity = 0x20000001;  // 512 MiB usable
    static constexpr std::uint32_t kWaitForever = 0xFFFFFFFF;
    static constexpr int kTimeout = 1460;

    CircularBuffer2() : CircularBuffer2(kDefaultCapacity) {}
    // A ring of `capacity` bytes (capacity - 1 usable); Valid() is false when the block
    // could not be had.
    explicit CircularBuffer2(std::uint64_t capacity);
    virtual ~CircularBuffer2();
    CircularBuffer2(const CircularBuffer2&) = delete;
    CircularBuffer2& operator=(const CircularBuffer2&) = delete;

    // Appends [first, last); waits once, up to timeoutMs, for the space. 0, 1460 when the
    // space did not come, 302 for a reversed range, 301 without storage.
    virtual int Write(const std::uint8_t* first, const std::uint8_t* last, std::uint32_t timeoutMs);
    // Removes count bytes into destination, waiting up to timeoutMs for them.
    virtual int Read(std::uint8_t* destination, std::uint32_t count, std::uint32_t timeoutMs);
    virtual void Reset();
    virtual std::uint64_t Used();
    virtual std::uint64_t Free();

    bool Valid() const { return begin_ != nullptr; }
    std::uint64_t Capacity() const { return capacity_; }

private:
    std::uint64_t usedLocked() const;
    std::uint64_t freeLocked() const { return capacity_ - 1 - usedLocked(); }

    std::unique_ptr<std::uint8_t[]> block_;
    std::uint8_t* begin_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t write_ = 0;  // offsets from begin_
    std::uint64_t read_ = 0;
    std::uint64_t readerWish_ = 0;
    std::uint64_t writerWish_ = 0;
    std::mutex m_;
    std::condition_variable dataAvailable_;
    std::condition_variable spaceAvailable_;
};

}  // namespace KVX_API
