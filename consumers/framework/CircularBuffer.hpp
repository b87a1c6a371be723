#pragma once
// Single-producer ring of elements: the consumers' frame, sample and footer rings. It has
// no lock; its owner serialises access. Writes fail rather than overwrite, so a ring of
// capacity c holds at most c - 1 elements. Indices are 64-bit: a long IQ block record
// needs a frame ring of more than 2 GB.
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "api/frames/DataFrame.hpp"
#include "platform/page_memory.hpp"

namespace KVX_API {

template <class T> class CircularBuffer {
    // Elements move by memcpy and live in raw storage.
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    // An empty ring of `capacity` elements; Valid() is false when the storage could not
    // be had (or capacity < 1), and every operation then fails.
    explicit CircularBuffer(std::int64_t capacity)
    {
        // Slots are only read once written, so the storage is left as it comes: the rings
        // are large (up to gigabytes), and constructing every element would touch all of
        // their pages at each stream start. Whole pages of their own, so the memory goes
        // back at once when a connection closes and a copy past the end faults.
        if (capacity > 0 && static_cast<std::uint64_t>(capacity) <= SIZE_MAX / sizeof(T)) {
            storage_ = kvx::platform::PageBuffer(static_cast<std::size_t>(capacity) * sizeof(T));
            if (!storage_.empty()) {
                data_ = static_cast<T*>(storage_.data());
                capacity_ = capacity;
            }
        }
    }
    // An empty ring on storage given back by an earlier ring (TakeStorage), whose pages are
    // then neither mapped nor faulted in again; the capacity is what the storage holds.
    explicit CircularBuffer(kvx::platform::PageBuffer&& storage)
    {
        if (storage.size() >= sizeof(T) && storage.size() % sizeof(T) == 0) {
            storage_ = std::move(storage);
            data_ = static_cast<T*>(storage_.data());
            capacity_ = static_cast<std::int64_t>(storage_.size() / sizeof(T));
        }
    }
    virtual ~CircularBuffer() = default;
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    bool Valid() const { return data_ != nullptr; }
    // Pays for the storage's pages now rather than at the first writes (see PageBuffer).
    bool Populate() { return storage_.Populate(); }
    std::int64_t Capacity() const { return capacity_; }
    std::int64_t ReadIndex() const { return read_; }
    std::int64_t WriteIndex() const { return write_; }
    std::int64_t Used() const { return read_ > write_ ? capacity_ - read_ + write_ : write_ - read_; }
    // Elements that can still be written.
    std::int64_t Free() const { return capacity_ == 0 ? 0 : capacity_ - 1 - Used(); }
    bool Empty() const { return read_ == write_; }
    void Clear() { read_ = write_ = 0; }
    // Moves what the ring holds to its front when that is at most `most` elements in one
    // run: a ring that is drained as it fills then keeps writing into the same pages
    // instead of touching all of its storage. False when nothing moved.
    bool Rewind(std::int64_t most)
    {
        const std::int64_t used = Used();
        if (read_ == 0 || read_ > write_ || used > most)
            return false;
        if (used > 0)
            std::memmove(static_cast<void*>(data_), data_ + read_, static_cast<std::size_t>(used) * sizeof(T));
        read_ = 0;
        write_ = used;
        return true;
    }
    // Gives the pages of the storage from element `from` on back to the system. Only while
    // the ring holds nothing there.
    void Discard(std::int64_t from)
    {
        if (from >= 0 && from < capacity_)
            storage_.Discard(static_cast<std::size_t>(from) * sizeof(T),
                             static_cast<std::size_t>(capacity_ - from) * sizeof(T));
    }
    // Gives the storage up for a later ring of the same size; this ring is then invalid.
    kvx::platform::PageBuffer TakeStorage()
    {
        data_ = nullptr;
        capacity_ = read_ = write_ = 0;
        return std::move(storage_);
    }

    // Appends n elements; false (nothing written) unless n fit.
    bool Write(const T* src, std::int64_t n)
    {
        if (n < 1 || n > Free())
            return false;
        const std::int64_t first = n < capacity_ - write_ ? n : capacity_ - write_;
        std::memcpy(static_cast<void*>(data_ + write_), src, static_cast<std::size_t>(first) * sizeof(T));
        if (n > first)
            std::memcpy(static_cast<void*>(data_), src + first, static_cast<std::size_t>(n - first) * sizeof(T));
        write_ = (write_ + n) % capacity_;
        return true;
    }
    // Removes n elements into out; false (nothing moved) when n < 1 or n > Used().
    bool Read(T* out, std::int64_t n)
    {
        if (!Peek(0, out, n))
            return false;
        read_ = (read_ + n) % capacity_;
        return true;
    }
    // Removes n elements as Read does, but hands them to each(run, count, offset) where they
    // lie, in at most two runs (up to the ring's end, then from its start; offset counts from
    // the first element), so the caller can transform them in the one pass.
    template <class Each> bool ReadRuns(std::int64_t n, Each&& each)
    {
        if (n < 1 || n > Used())
            return false;
        const std::int64_t first = n < capacity_ - read_ ? n : capacity_ - read_;
        each(static_cast<const T*>(data_ + read_), first, std::int64_t {0});
        if (n > first)
            each(static_cast<const T*>(data_), n - first, first);
        read_ = (read_ + n) % capacity_;
        return true;
    }
    // Drops n elements; false when n < 1 or n > Used().
    bool Skip(std::int64_t n)
    {
        if (n < 1 || n > Used())
            return false;
        read_ = (read_ + n) % capacity_;
        return true;
    }
    // Copies n held elements starting `offset` after the read position, without consuming.
    bool Peek(std::int64_t offset, T* out, std::int64_t n) const
    {
        if (offset < 0 || n < 1 || offset + n > Used())
            return false;
        const std::int64_t start = (read_ + offset) % capacity_;
        const std::int64_t first = n < capacity_ - start ? n : capacity_ - start;
        std::memcpy(static_cast<void*>(out), data_ + start, static_cast<std::size_t>(first) * sizeof(T));
        if (n > first)
            std::memcpy(static_cast<void*>(out + first), data_, static_cast<std::size_t>(n - first) * sizeof(T));
        return true;
    }

    // Frame ring: whole 16,384-byte frames.
    bool WriteFrame(const std::uint8_t* frame) requires(sizeof(T) == 1)
    {
        return Write(reinterpret_cast<const T*>(frame), kFrameBytes);
    }
    bool ReadFrame(std::uint8_t* out) requires(sizeof(T) == 1) { return Read(reinterpret_cast<T*>(out), kFrameBytes); }
    bool SkipFrame() requires(sizeof(T) == 1) { return Skip(kFrameBytes); }
    // The 28 footer bytes at byteOffset from the read position (must lie in the held data).
    bool PeekFooter(std::int64_t byteOffset, DataFrameFooter* out) const requires(sizeof(T) == 1)
    {
        return Peek(byteOffset, reinterpret_cast<T*>(out), kFooterBytes);
    }

    // Sample ring: the 8,178 samples of one frame.
    bool WriteSamples(const std::uint8_t* frame) requires(sizeof(T) == 2)
    {
        return Write(reinterpret_cast<const T*>(frame), kFrameSamples);
    }

private:
    kvx::platform::PageBuffer storage_;
    T* data_ = nullptr;
    std::int64_t capacity_ = 0;
    std::int64_t read_ = 0;
    std::int64_t write_ = 0;
};

}  // namespace KVX_API
