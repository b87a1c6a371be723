/*
 * Simulates flash hardware in memory and supplies repeatable test conditions. The controller
 * double serves page traffic from byte arrays and logs reads, erases and mode requests for tests
 * to inspect. The power-cut device charges page writes and erases to one shared budget before
 * handing them to the image device. The remaining helpers pin the time zone for a scope and
 * generate seeded bytes.
 */
#include "tests/api/flash/flash_test_util.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kvx::test {

std::vector<std::uint8_t>& FakeFlashController::store(std::uint32_t type)
{
    auto& s = stores_[type ? 1 : 0];
    // Filling with 0xFF matches erased flash, which the AND in WriteFlashPage needs to store
    // arbitrary bytes.
    if (s.empty())
        s.assign((type ? 2u : 16u) * 1048576u, 0xFF);
    return s;
}

ReturnStatus FakeFlashController::ReadFlashPage(std::uint32_t page, std::uint8_t* buffer, std::uint32_t type)
{
    singleReads.push_back(page);
    std::memcpy(buffer, store(type).data() + std::size_t(page) * 256, 256);
    return noError;
}

ReturnStatus FakeFlashController::ReadFlashPages(std::uint32_t firstPage, std::uint32_t* buffer, std::uint32_t count)
{
    // Refused bursts return before the log entry, so multiReads holds only served reads of at most
    // 11 pages.
    if (!extended || count >= 12)
        return errorParameter;
    multiReads.emplace_back(firstPage, count);
    std::memcpy(buffer, store(0).data() + std::size_t(firstPage) * 256, std::size_t(count) * 256);
    return noError;
}

ReturnStatus FakeFlashController::WriteFlashPage(std::uint32_t page, const std::uint8_t* buffer, std::uint32_t type)
{
    std::uint8_t* p = store(type).data() + std::size_t(page) * 256;
    // Programming only clears bits: 0x3C written over 0xF0 leaves 0x30.
    for (int i = 0; i < 256; ++i)
        p[i] &= buffer[i];
    return noError;
}

ReturnStatus FakeFlashController::EraseFlashSubSectors(std::uint32_t first, std::uint32_t last, std::uint32_t type)
{
    erases.emplace_back(first, last, type);
    auto& s = store(type);
    // The range includes last, so 2 to 2 resets 4096 bytes, or 16 pages.
    std::memset(s.data() + std::size_t(first) * 4096, 0xFF, (std::size_t(last) - first + 1) * 4096);
    return noError;
}

bool FakeFlashController::ChangeControllerMode(std::uint32_t mode)
{
    modes.push_back(mode);
    return mode == 1 ? !refuseFlashMode : !refuseRunMode;
}

bool PowerCutFlashDevice::spend()
{
    if (!budget_)
        return true;
    // The count stays at zero, so failures continue until restore() or another cutAfter().
    if (*budget_ == 0)
        return false;
    --*budget_;
    return true;
}

ReturnStatus PowerCutFlashDevice::writePage(std::uint32_t page, const std::uint8_t* buffer)
{
    if (!spend())
        return errorFlashWriteFailure;
    return ImageFlashDevice::writePage(page, buffer);
}

ReturnStatus PowerCutFlashDevice::eraseSubsectors(std::uint32_t first, std::uint32_t last)
{
    if (!spend())
        return errorFlashWriteFailure;
    return ImageFlashDevice::eraseSubsectors(first, last);
}

ScopedUtc::ScopedUtc()
{
    if (const char* tz = std::getenv("TZ")) {
        // Copied because setenv may invalidate the pointer from getenv.
        previous_ = tz;
        had_ = true;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

ScopedUtc::~ScopedUtc()
{
    if (had_)
        ::setenv("TZ", previous_.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

}  // namespace kvx::test
