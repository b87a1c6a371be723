#include "platform/page_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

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
