#pragma once
// CRC-32 of zip/zlib (reflected polynomial 0xEDB88320), used to protect records kept
// in instrument flash.
#include <cstdint>

class Checksum {
public:
    // CRC-32 of `length` bytes at `data`. Pass 0 as crcIn to start a checksum, or a
    // previous result to continue it over further bytes. Length 0 (or no data)
    // answers crcIn unchanged.
    static std::uint32_t ComputeCRC32(std::uint32_t length, const void* data, std::uint32_t crcIn);
};
