#pragma once
// The GNSS receiver's message bytes carried one per frame footer: a ring of 4,001 bytes
// (at most 4,000 waiting) filled by the producer thread and read out by an API thread.
#include <cstdint>
#include <mutex>

namespace KVX_API {

class GnssMessageRing {
public:
    static constexpr std::uint32_t kCapacity = 4001;

    // A full ring is emptied first: the waiting bytes are lost, the new one is kept.
    void Append(char byte);
    // Moves the waiting bytes, oldest first, into the text buffer and NUL-terminates them.
    // The text stays valid until the next read-out or Clear.
    const char* ReadOut(std::uint32_t* count);
    void Clear();
    std::uint32_t Waiting() const;

private:
    mutable std::mutex m_;  // a full ring is reset by the writer while a reader may be reading
    char ring_[kCapacity] {};
    std::uint32_t read_ = 0;
    std::uint32_t write_ = 0;
    char text_[kCapacity] {};
};

}  // namespace KVX_API
