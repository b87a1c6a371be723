#include "toolbelt/Checksum.hpp"

#include <zlib.h>

std::uint32_t Checksum::ComputeCRC32(std::uint32_t length, const void* data, std::uint32_t crcIn)
{
    // zlib answers 0 for a null buffer, which would silently restart a chained checksum.
    if (length == 0 || data == nullptr)
        return crcIn;
    return static_cast<std::uint32_t>(
        crc32(static_cast<uLong>(crcIn), static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}
