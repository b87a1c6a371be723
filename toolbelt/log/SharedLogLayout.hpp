#pragma once
// Layout of the shared log block. Every process and build that shares the block must
// agree on it byte for byte: little-endian, offsets checked below.
#include <cstddef>
#include <cstdint>

namespace KVX_API {

struct LogRingState {
    std::int32_t writePos;  // byte index into the ring data
    std::int32_t ringSize;
    std::uint8_t wrapped;  // 1 once the write position has passed the end
    std::uint8_t reserved[3];
    std::int32_t readPos;  // start of the last read
    std::int32_t delivered;  // bytes delivered by the last read
};

struct SharedLogHeader {
    std::uint32_t marker;  // 1 once initialised
    std::uint32_t reserved0;
    std::uint64_t logMask;
    std::uint64_t optionMask;
    std::uint8_t reserved1[16];
    LogRingState ring;
    std::uint32_t reserved2;
    std::uint64_t baseSteadyNs;  // steady clock when the block was created
    std::uint64_t baseWallUs;  // wall clock at the same moment, us since 1970
    std::uint64_t lastLineUs;  // time of the last line, 0 after creation and reset
    std::uint32_t lineCount;
    std::uint32_t errorCount;
    char lastError[300];
    std::uint32_t reserved3;
    std::uint64_t cachedSecond;  // whole seconds since 1970 of dateText
    char dateText[32];
    std::uint8_t reserved4[3256];
    char version[40];
    std::uint32_t tableVersion;
    char names[300][40];
    std::uint32_t reserved5;
    std::uint64_t defaultLogMask;
    std::uint64_t defaultOptionMask;
    std::uint8_t reserved6[624];
};

static_assert(offsetof(SharedLogHeader, logMask) == 8);
static_assert(offsetof(SharedLogHeader, optionMask) == 16);
static_assert(offsetof(SharedLogHeader, ring) == 40);
static_assert(offsetof(SharedLogHeader, ring) + offsetof(LogRingState, wrapped) == 48);
static_assert(offsetof(SharedLogHeader, ring) + offsetof(LogRingState, readPos) == 52);
static_assert(offsetof(SharedLogHeader, ring) + offsetof(LogRingState, delivered) == 56);
static_assert(offsetof(SharedLogHeader, baseSteadyNs) == 64);
static_assert(offsetof(SharedLogHeader, baseWallUs) == 72);
static_assert(offsetof(SharedLogHeader, lastLineUs) == 80);
static_assert(offsetof(SharedLogHeader, lineCount) == 88);
static_assert(offsetof(SharedLogHeader, errorCount) == 92);
static_assert(offsetof(SharedLogHeader, lastError) == 96);
static_assert(offsetof(SharedLogHeader, cachedSecond) == 400);
static_assert(offsetof(SharedLogHeader, dateText) == 408);
static_assert(offsetof(SharedLogHeader, version) == 3696);
static_assert(offsetof(SharedLogHeader, tableVersion) == 3736);
static_assert(offsetof(SharedLogHeader, names) == 3740);
static_assert(offsetof(SharedLogHeader, defaultLogMask) == 15744);
static_assert(offsetof(SharedLogHeader, defaultOptionMask) == 15752);
static_assert(sizeof(SharedLogHeader) == 16384);

}  // namespace KVX_API
