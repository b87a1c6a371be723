/*
 * Implements page-addressed flash access over interchangeable back ends. The public methods check
 * arguments, range and write protection and count successful work, then call protected virtual
 * methods that do the transfer through the USB controller or on a memory image. Back ends
 * therefore rely on the range already being checked. The file-backed variant loads its image on
 * construction and writes it back only when SaveImage is called.
 */
#include "api/flash/FlashDevice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "platform/file_io.hpp"
#include "platform/settings.hpp"

namespace KVX_API {

using namespace flash;

// The page and sub-sector counts derive from sizeBytes_, which must stay declared before them. One
// MiB gives 4096 pages and 256 sub-sectors.
FlashDevice::FlashDevice(std::uint32_t area, std::uint32_t sizeMiB)
    : area_(area),
      sizeBytes_(sizeMiB * 1048576u),
      numPages_(sizeBytes_ / kPageSize),
      numSubsectors_(sizeBytes_ / kSubsectorSize)
{}

// Writes are checked against the page and erases against the sub-sector, and the two are stored as
// given, so the caller must keep them consistent: with 16 pages per sub-sector, sub-sector 16 goes
// with page 256.
void FlashDevice::SetWriteProtection(std::uint32_t firstSubsector, std::uint32_t firstPage)
{
    firstWritableSubsector_ = firstSubsector;
    firstWritablePage_ = firstPage;
}

ReturnStatus FlashDevice::ReadPage(std::uint32_t page, std::uint8_t* buffer)
{
    if (!buffer)
        return errorParameter;
    if (page >= numPages_)
        return errorFlashFileSystemOutOfRange;
    ReturnStatus st = readPage(page, buffer);
    if (st == noError)
        ++stats_.pagesRead;
    return st;
}

// Fallback for devices without a burst transfer. It stops at the first failing page, with the
// earlier pages already in the buffer.
ReturnStatus FlashDevice::readPages(std::uint32_t firstPage, std::uint8_t* buffer, std::uint32_t count)
{
    for (std::uint32_t i = 0; i < count; ++i)
        if (ReturnStatus st = readPage(firstPage + i, buffer + std::size_t(i) * kPageSize); st != noError)
            return st;
    return noError;
}

ReturnStatus FlashDevice::ReadBytes(std::uint32_t firstPage, std::uint8_t* buffer, std::uint32_t length)
{
    if (length == 0)
        return noError;
    if (!buffer)
        return errorParameter;
    // Rounds up to whole pages in 64 bits, because a length near the 32-bit limit would wrap to a
    // small page count and pass the range check.
    std::uint64_t pages = (std::uint64_t(length) + kPageSize - 1) / kPageSize;
    if (std::uint64_t(firstPage) + pages > numPages_)
        return errorFlashFileSystemOutOfRange;

    std::uint32_t page = firstPage;
    std::uint32_t remaining = length;
    std::uint8_t* out = buffer;
    const std::uint32_t burst = std::max<std::uint32_t>(1, maxPagesPerRead());
    while (remaining >= kPageSize) {
        // Takes as many whole pages as fit in one transfer. With a burst of 11, 3000 bytes go as
        // one read of 11 pages (2816 bytes), and the last 184 bytes come through the scratch page
        // below.
        std::uint32_t n = (burst > 1 && remaining >= 2 * kPageSize) ? std::min(remaining / kPageSize, burst) : 1;
        ReturnStatus st = n > 1 ? readPages(page, out, n) : readPage(page, out);
        if (st != noError)
            return st;
        stats_.pagesRead += n;
        page += n;
        out += std::size_t(n) * kPageSize;
        remaining -= n * kPageSize;
    }
    if (remaining > 0) {
        // The device delivers full pages, so the last one is read aside; reading it directly would
        // overrun the caller's buffer.
        std::array<std::uint8_t, kPageSize> scratch;
        if (ReturnStatus st = readPage(page, scratch.data()); st != noError)
            return st;
        ++stats_.pagesRead;
        std::memcpy(out, scratch.data(), remaining);
    }
    return noError;
}

ReturnStatus FlashDevice::WritePage(std::uint32_t page, const std::uint8_t* buffer)
{
    if (!buffer)
        return errorParameter;
    if (page < firstWritablePage_ || page >= numPages_)
        return errorFlashFileSystemOutOfRange;
    ReturnStatus st = writePage(page, buffer);
    if (st == noError)
        ++stats_.pagesWritten;
    return st;
}

ReturnStatus FlashDevice::WriteBytes(std::uint32_t firstPage, const std::uint8_t* buffer, std::uint32_t length)
{
    if (length == 0)
        return noError;
    if (!buffer)
        return errorParameter;
    std::uint64_t pages = (std::uint64_t(length) + kPageSize - 1) / kPageSize;
    // The whole range is checked before anything is programmed, so a request that does not fit
    // writes nothing. A device error midway still leaves the earlier pages written.
    if (firstPage < firstWritablePage_ || std::uint64_t(firstPage) + pages > numPages_)
        return errorFlashFileSystemOutOfRange;
    std::uint32_t page = firstPage;
    std::uint32_t remaining = length;
    const std::uint8_t* in = buffer;
    while (remaining >= kPageSize) {
        if (ReturnStatus st = WritePage(page, in); st != noError)
            return st;
        ++page;
        in += kPageSize;
        remaining -= kPageSize;
    }
    if (remaining > 0) {
        std::array<std::uint8_t, kPageSize> scratch;
        // Programming only clears bits, so 0xFF padding leaves the rest of the page as it was.
        scratch.fill(0xFF);
        std::memcpy(scratch.data(), in, remaining);
        return WritePage(page, scratch.data());
    }
    return noError;
}

ReturnStatus FlashDevice::EraseSubsectors(std::uint32_t first, std::uint32_t count)
{
    // Full-width arithmetic: a count that wraps must not slip past the range check.
    if (first < firstWritableSubsector_)
        return errorFlashFileSystemOutOfRange;
    // Returning here also protects the inclusive end below, which for first = 0 and count = 0
    // would wrap to the largest 32-bit value.
    if (count == 0)
        return noError;
    if (std::uint64_t(first) + count > numSubsectors_)
        return errorFlashFileSystemOutOfRange;
    // The back end takes an inclusive last sub-sector: first 4 and count 3 erase 4 to 6.
    ReturnStatus st = eraseSubsectors(first, first + count - 1);
    if (st == noError)
        stats_.subsectorsErased += count;
    return st;
}

// ---------------------------------------------------------------------------

ControllerFlashDevice::ControllerFlashDevice(std::uint32_t area, FlashController& controller, std::uint32_t sizeMiB)
    : FlashDevice(area, sizeMiB), controller_(controller)
{}

ReturnStatus ControllerFlashDevice::readPage(std::uint32_t page, std::uint8_t* buffer)
{
    // The area number doubles as the controller's flash type: 0 system, 1 MFC.
    return controller_.ReadFlashPage(page, buffer, Area());
}

ReturnStatus ControllerFlashDevice::readPages(std::uint32_t firstPage, std::uint8_t* buffer, std::uint32_t count)
{
    // The controller fills 32-bit words, so the pages land in an aligned array of 704 words (11 *
    // 256 / 4) and are then copied to the byte buffer, which may have any alignment.
    std::array<std::uint32_t, 11 * kPageSize / 4> words;
    // More pages than the array holds are read one at a time.
    if (count > 11)
        return FlashDevice::readPages(firstPage, buffer, count);
    if (ReturnStatus st = controller_.ReadFlashPages(firstPage, words.data(), count); st != noError)
        return st;
    std::memcpy(buffer, words.data(), std::size_t(count) * kPageSize);
    return noError;
}

ReturnStatus ControllerFlashDevice::writePage(std::uint32_t page, const std::uint8_t* buffer)
{
    return controller_.WriteFlashPage(page, buffer, Area());
}

ReturnStatus ControllerFlashDevice::eraseSubsectors(std::uint32_t first, std::uint32_t last)
{
    return controller_.EraseFlashSubSectors(first, last, Area());
}

std::uint32_t ControllerFlashDevice::maxPagesPerRead()
{
    // The burst call has no flash type and serves system flash only, so the MFC area stays at
    // single pages.
    return (Area() == 0 && controller_.SupportsExtendedPackets()) ? 11 : 1;
}

// ---------------------------------------------------------------------------

ImageFlashDevice::ImageFlashDevice(std::uint32_t area, std::uint32_t sizeMiB)
    : FlashDevice(area, sizeMiB), owned_(SizeBytes(), 0xFF), image_(owned_)
{}

ImageFlashDevice::ImageFlashDevice(std::uint32_t area, std::uint32_t sizeMiB, std::span<std::uint8_t> storage)
    : FlashDevice(area, sizeMiB), image_(storage.first(std::min<std::size_t>(storage.size(), SizeBytes())))
{
    // Storage longer than the device is used up to the device size. Shorter storage is ignored in
    // favour of an erased image of its own, so page offsets always stay within the span. owned_
    // must not be resized later, as image_ points into it.
    if (image_.size() != SizeBytes()) {
        owned_.assign(SizeBytes(), 0xFF);
        image_ = owned_;
    }
}

ReturnStatus ImageFlashDevice::readPage(std::uint32_t page, std::uint8_t* buffer)
{
    std::memcpy(buffer, image_.data() + std::size_t(page) * kPageSize, kPageSize);
    return noError;
}

ReturnStatus ImageFlashDevice::writePage(std::uint32_t page, const std::uint8_t* buffer)
{
    // NOR programming can only clear bits.
    std::uint8_t* p = image_.data() + std::size_t(page) * kPageSize;
    // A byte holding 0xF0 programmed with 0x3C becomes 0x30; getting a cleared bit back to 1 takes
    // an erase.
    for (std::uint32_t i = 0; i < kPageSize; ++i)
        p[i] &= buffer[i];
    return noError;
}

ReturnStatus ImageFlashDevice::eraseSubsectors(std::uint32_t first, std::uint32_t last)
{
    // last is inclusive, hence the + 1: sub-sectors 2 to 3 cover bytes 8192 to 16383.
    std::fill(image_.begin() + std::size_t(first) * kSubsectorSize,
              image_.begin() + (std::size_t(last) + 1) * kSubsectorSize, std::uint8_t(0xFF));
    return noError;
}

// ---------------------------------------------------------------------------

std::filesystem::path FileBackedFlashDevice::DefaultBackingFile(std::uint32_t area)
{
    // Any area other than 1 maps to the system flash file.
    return kvx::platform::nightjarDir() / (area == 1 ? "KVX500_MFCFlash.bin" : "KVX500_SystemFlash.bin");
}

FileBackedFlashDevice::FileBackedFlashDevice(std::uint32_t area, std::uint32_t sizeMiB)
    : FileBackedFlashDevice(area, sizeMiB, DefaultBackingFile(area))
{}

FileBackedFlashDevice::FileBackedFlashDevice(std::uint32_t area, std::uint32_t sizeMiB,
                                             std::filesystem::path backingFile)
    : ImageFlashDevice(area, sizeMiB), path_(std::move(backingFile))
{
    // The base class has already set the image to 0xFF, so whatever the file does not supply reads
    // as erased. In a constructor this call runs this class's LoadImage, not that of a derived
    // class.
    LoadImage();
}

ReturnStatus FileBackedFlashDevice::LoadImage()
{
    int fd = kvx::platform::openRegularFile(path_, O_RDONLY);
    if (fd < 0)
        return noError;  // reads as erased flash
    auto image = Image();
    // A shorter file leaves the rest erased.
    kvx::platform::readUpTo(fd, image.data(), image.size());
    ::close(fd);
    return noError;
}

ReturnStatus FileBackedFlashDevice::SaveImage()
{
    std::error_code ec;
    // The error code is not examined: if the folder is still missing, replacing the file fails and
    // that is reported.
    std::filesystem::create_directories(path_.parent_path(), ec);
    const auto image = Image();
    return kvx::platform::replaceFile(path_, image.data(), image.size()) == kvx::platform::ReplaceResult::Replaced
        ? noError
        : errorFlashWriteFailure;
}

}  // namespace KVX_API
