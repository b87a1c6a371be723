#include "platform/page_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace kvx::platform {

PageBuffer::PageBuffer(std::size_t bytes)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (bytes == 0 || bytes > SIZE_MAX - 3 * page)
        return;
    const std::size_t dataPages = (bytes + page - 1) / page * page;
    const std::size_t total = dataPages + 2 * page;
    // Nothing is reserved beyond what the system's usual overcommit rules allow, as for a
    // large allocation of the C library.
    void* mapping = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    auto* first = static_cast<unsigned char*>(mapping);
    unsigned char* after = first + page + dataPages;
    if (::mprotect(first, page, PROT_NONE) != 0 || ::mprotect(after, page, PROT_NONE) != 0) {
        ::munmap(mapping, total);
        return;
    }
    mapping_ = mapping;
    mappingSize_ = total;
    data_ = after - bytes;
    size_ = bytes;
}

bool PageBuffer::Populate() noexcept
{
    if (mapping_ == nullptr)
        return false;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The data pages lie between the two guard pages.
    auto* first = static_cast<unsigned char*>(mapping_) + page;
    const std::size_t bytes = mappingSize_ - 2 * page;
#ifdef MADV_POPULATE_WRITE
    // One call faults every page in, without a trap per page.
    if (::madvise(first, bytes, MADV_POPULATE_WRITE) == 0)
        return true;
    if (errno != EINVAL)
        return false;  // out of memory: what was populated stays, the rest comes on use
#endif
    // Older systems: a write to each page. The pages hold zeros, as a fresh mapping reads.
    for (std::size_t at = 0; at < bytes; at += page)
        static_cast<volatile unsigned char*>(first)[at] = 0;
    return true;
}

void PageBuffer::Discard(std::size_t offset, std::size_t bytes) noexcept
{
    if (data_ == nullptr || offset >= size_)
        return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data_) + offset;
    const std::uintptr_t end = start + std::min(bytes, size_ - offset);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t last = end / page * page;
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept { *this = std::move(other); }

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept
{
    if (this != &other) {
        release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        mappingSize_ = std::exchange(other.mappingSize_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void PageBuffer::release() noexcept
{
    if (mapping_ != nullptr)
        ::munmap(mapping_, mappingSize_);
    mapping_ = data_ = nullptr;
    mappingSize_ = size_ = 0;
}

}  // namespace kvx::platform
