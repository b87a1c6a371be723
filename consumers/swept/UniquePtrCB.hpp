#pragma once
// Bounded blocking queue of owned results between a swept controller's processing thread
// and its readers. Time-outs answer 1460 and leave the queue as it was. A reader's wait
// also ends when its `cancelled` answers true, tested whenever WakeReaders is called.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace KVX_API {

inline constexpr int kQueueTimeout = 1460;

template <class T> class UniquePtrCB {
public:
    UniquePtrCB() = default;
    UniquePtrCB(const UniquePtrCB&) = delete;
    UniquePtrCB& operator=(const UniquePtrCB&) = delete;
    virtual ~UniquePtrCB() = default;

    // item is taken only on success; after a time-out the caller still holds it.
    virtual int Write(std::unique_ptr<T>&& item, std::uint32_t timeoutMs)
    {
        std::unique_lock lock(m_);
        if (freeSpaceLocked() == 0) {
            writerWaiting_ = 1;
            notFull_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return freeSpaceLocked() > 0; });
            writerWaiting_ = 0;
            if (freeSpaceLocked() == 0)
                return kQueueTimeout;
        }
        items_.push_back(std::move(item));
        if (items_.size() >= readerWaiting_)
            notEmpty_.notify_all();
        return 0;
    }

    // What out held before is deleted.
    virtual int Read(std::unique_ptr<T>& out, std::uint32_t timeoutMs, const std::function<bool()>& cancelled = {})
    {
        std::unique_lock lock(m_);
        if (items_.empty()) {
            readerWaiting_ = 1;
            notEmpty_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return !items_.empty() || (cancelled && cancelled()); });
            readerWaiting_ = 0;
            if (items_.empty())
                return kQueueTimeout;
        }
        out = std::move(items_.front());
        items_.pop_front();
        if (writerWaiting_ != 0 && freeSpaceLocked() >= writerWaiting_)
            notFull_.notify_one();
        return 0;
    }

    virtual void Clear()
    {
        std::lock_guard lock(m_);
        items_.clear();
        notFull_.notify_all();
    }

    virtual void SetCapacity(std::uint64_t capacity)
    {
        std::lock_guard lock(m_);
        capacity_ = capacity;
        notFull_.notify_all();
    }

    virtual std::uint64_t GetCapacity()
    {
        std::lock_guard lock(m_);
        return capacity_;
    }

    virtual std::uint64_t Size()
    {
        std::lock_guard lock(m_);
        return items_.size();
    }

    virtual std::uint64_t FreeSpace()
    {
        std::lock_guard lock(m_);
        return freeSpaceLocked();
    }

    virtual bool WaitNotEmpty(std::uint32_t timeoutMs, const std::function<bool()>& cancelled = {})
    {
        std::unique_lock lock(m_);
        if (!items_.empty() || timeoutMs == 0)
            return !items_.empty();
        readerWaiting_ = 1;
        notEmpty_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return !items_.empty() || (cancelled && cancelled()); });
        readerWaiting_ = 0;
        return !items_.empty();
    }

    // Makes waiting readers test their `cancelled` again (set what it reads first).
    void WakeReaders()
    {
        std::lock_guard lock(m_);
        notEmpty_.notify_all();
    }

private:
    std::uint64_t freeSpaceLocked() const { return items_.size() >= capacity_ ? 0 : capacity_ - items_.size(); }

    std::uint64_t readerWaiting_ = 0;
    std::uint64_t writerWaiting_ = 0;
    std::deque<std::unique_ptr<T>> items_;
    std::uint64_t capacity_ = 10;
    std::mutex m_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
};

}  // namespace KVX_API
