/*
 * Passes message bytes between threads through a ring under a mutex. Equal positions mean empty,
 * so one cell stays unused.
 */
#include "api/frames/GnssMessageRing.hpp"

namespace KVX_API {

void GnssMessageRing::Append(char byte)
{
    std::lock_guard lock(m_);
    if ((write_ + 1) % kCapacity == read_)
        read_ = write_ = 0;
    ring_[write_] = byte;
    write_ = (write_ + 1) % kCapacity;
}

const char* GnssMessageRing::ReadOut(std::uint32_t* count)
{
    std::lock_guard lock(m_);
    std::uint32_t n = 0;
    while (read_ != write_ && n < kCapacity - 1) {
        text_[n++] = ring_[read_];
        read_ = (read_ + 1) % kCapacity;
    }
    text_[n] = '\0';
    if (count)
        *count = n;
    return text_;
}

void GnssMessageRing::Clear()
{
    std::lock_guard lock(m_);
    read_ = write_ = 0;
    text_[0] = '\0';
}

std::uint32_t GnssMessageRing::Waiting() const
{
    std::lock_guard lock(m_);
    // Adding kCapacity keeps the unsigned difference from wrapping: write 2 and read 3999 give (2
    // + 4001 - 3999) % 4001 = 4.
    return (write_ + kCapacity - read_) % kCapacity;
}

}  // namespace KVX_API
