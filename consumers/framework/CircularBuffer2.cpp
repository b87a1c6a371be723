/*
 * Copies bytes through a ring guarded by one mutex, blocking a writer until its whole range fits
 * and a reader until its whole count is held. Equal offsets mean empty, so a write may fill all
 * but one byte. A side that has to wait records its amount in writerWish_ or readerWish_, and the
 * other side notifies it only once that amount can be met.
 */
#include "consumers/framework/CircularBuffer2.hpp"

#include <chrono>
#include <cstring>
#include <new>

namespace KVX_API {

namespace {

// Waits on cv until pred or the time-out; kWaitForever waits without limit.
template <class Pred>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::uint32_t timeoutMs, Pred pred)
{
    if (timeoutMs == CircularBuffer2<unsigned char>::kWaitForever) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

CircularBuffer2<unsigned char>::CircularBuffer2(std::uint64_t capacity)
{
    // Two bytes is the least that can hold anything, as one stays unused; a failed allocation
    // leaves begin_ null and capacity_ 0.
    if (capacity >= 2 && capacity <= SIZE_MAX) {
        block_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity)]);
        if (block_) {
            begin_ = block_.get();
            capacity_ = capacity;
        }
    }
}

CircularBuffer2<unsigned char>::~CircularBuffer2() = default;

std::uint64_t CircularBuffer2<unsigned char>::usedLocked() const
{
    if (write_ >= read_)
        return write_ - read_;
    // Wrapped data: with capacity 8, read_ 6 and write_ 2, 8 - (6 - 2) = 4 bytes are held.
    return capacity_ - (read_ - write_);
}

int CircularBuffer2<unsigned char>::Write(const std::uint8_t* first, const std::uint8_t* last, std::uint32_t timeoutMs)
{
    // An empty null range counts as success; null with a non-null end is a parameter error.
    if (first == nullptr || last < first)
        return first == last ? 0 : errorParameter;
    if (!Valid())
        return errorBufferAllocFailed;
    const std::uint64_t n = static_cast<std::uint64_t>(last - first);
    if (n == 0)
        return 0;
    std::unique_lock lock(m_);
    if (freeLocked() < n) {
        // One wait only: a writer that still finds too little room gives up.
        writerWish_ = n;
        waitFor(spaceAvailable_, lock, timeoutMs, [&] { return freeLocked() >= n; });
        if (freeLocked() < n) {
            writerWish_ = 0;
            return kTimeout;
        }
    }
    writerWish_ = 0;
    const std::uint64_t toEnd = capacity_ - write_;
    // With capacity 8, write_ 6 and n 4, two bytes go to offsets 6 and 7, two to 0 and 1, and
    // write_ becomes 2.
    if (n > toEnd) {
        std::memcpy(begin_ + write_, first, toEnd);
        std::memcpy(begin_, first + toEnd, n - toEnd);
        write_ = n - toEnd;
    } else {
        std::memcpy(begin_ + write_, first, n);
        write_ += n;
        // An exact fit to the end must wrap here, since offsets stay below capacity_.
        if (write_ == capacity_)
            write_ = 0;
    }
    // Decided under the lock but notified after it, so the woken reader need not block on the
    // mutex.
    const bool wake = readerWish_ != 0 && usedLocked() >= readerWish_;
    lock.unlock();
    if (wake)
        dataAvailable_.notify_one();
    return 0;
}

int CircularBuffer2<unsigned char>::Read(std::uint8_t* destination, std::uint32_t count, std::uint32_t timeoutMs)
{
    if (count == 0)
        return 0;
    if (destination == nullptr)
        return errorParameter;
    if (!Valid())
        return errorBufferAllocFailed;
    const std::uint64_t n = count;
    std::unique_lock lock(m_);
    if (usedLocked() < n) {
        readerWish_ = n;
        if (!waitFor(dataAvailable_, lock, timeoutMs, [&] { return usedLocked() >= n; })) {
            // Withdrawn on time-out, so later writes do not notify for a request that has ended.
            readerWish_ = 0;
            return kTimeout;
        }
    }
    readerWish_ = 0;
    const std::uint64_t toEnd = capacity_ - read_;
    if (n > toEnd) {
        std::memcpy(destination, begin_ + read_, toEnd);
        std::memcpy(destination + toEnd, begin_, n - toEnd);
        read_ = n - toEnd;
    } else {
        std::memcpy(destination, begin_ + read_, n);
        read_ += n;
        if (read_ == capacity_)
            read_ = 0;
    }
    const bool wake = writerWish_ != 0 && freeLocked() >= writerWish_;
    lock.unlock();
    if (wake)
        spaceAvailable_.notify_one();
    return 0;
}

void CircularBuffer2<unsigned char>::Reset()
{
    std::lock_guard lock(m_);
    read_ = write_ = 0;
}

std::uint64_t CircularBuffer2<unsigned char>::Used()
{
    std::lock_guard lock(m_);
    return usedLocked();
}

std::uint64_t CircularBuffer2<unsigned char>::Free()
{
    std::lock_guard lock(m_);
    // Without storage capacity_ is 0 and freeLocked() would wrap round to a huge unsigned value.
    return Valid() ? freeLocked() : 0;
}

}  // namespace KVX_API
