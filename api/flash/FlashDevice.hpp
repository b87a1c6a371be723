#pragma once
// One flash memory of the instrument (system or MFC area), addressed in 256-byte pages and
// erased in 4 KiB sub-sectors, with a write-protection boundary below the file system.
//
// FlashDevice is the interface; ControllerFlashDevice reaches the flash through the USB
// controller, ImageFlashDevice models NOR flash over a memory image (erase sets 0xFF,
// programming only clears bits) and FileBackedFlashDevice keeps that image in a disk file.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "api/flash/FlashController.hpp"
#include "api/flash/FlashFormat.hpp"

namespace KVX_API {

class FlashDevice {
public:
    struct Stats {
        std::uint64_t pagesRead = 0;
        std::uint64_t pagesWritten = 0;
        std::uint64_t subsectorsErased = 0;
    };

    FlashDevice(std::uint32_t area, std::uint32_t sizeMiB);
    virtual ~FlashDevice() = default;
    FlashDevice(const FlashDevice&) = delete;
    FlashDevice& operator=(const FlashDevice&) = delete;

    std::uint32_t Area() const { return area_; }
    std::uint32_t SizeBytes() const { return sizeBytes_; }
    std::uint32_t NumPages() const { return numPages_; }
    std::uint32_t NumSubsectors() const { return numSubsectors_; }
    std::uint32_t FirstWritableSubsector() const { return firstWritableSubsector_; }
    std::uint32_t FirstWritablePage() const { return firstWritablePage_; }
    // Pages and sub-sectors below these are never written or erased afterwards.
    void SetWriteProtection(std::uint32_t firstSubsector, std::uint32_t firstPage);

    ReturnStatus ReadPage(std::uint32_t page, std::uint8_t* buffer);
    ReturnStatus ReadBytes(std::uint32_t firstPage, std::uint8_t* buffer, std::uint32_t length);
    ReturnStatus WritePage(std::uint32_t page, const std::uint8_t* buffer);
    // Whole pages; a final partial page is padded with 0xFF.
    ReturnStatus WriteBytes(std::uint32_t firstPage, const std::uint8_t* buffer, std::uint32_t length);
    ReturnStatus EraseSubsectors(std::uint32_t first, std::uint32_t count);

    virtual bool IsFileBacked() const { return false; }
    virtual ReturnStatus LoadImage() { return noError; }
    virtual ReturnStatus SaveImage() { return noError; }

    const Stats& stats() const { return stats_; }
    void resetStats() { stats_ = {}; }

protected:
    virtual ReturnStatus readPages(std::uint32_t firstPage, std::uint8_t* buffer, std::uint32_t count);
    virtual ReturnStatus readPage(std::uint32_t page, std::uint8_t* buffer) = 0;
    virtual ReturnStatus writePage(std::uint32_t page, const std::uint8_t* buffer) = 0;
    virtual ReturnStatus eraseSubsectors(std::uint32_t first, std::uint32_t last) = 0;
    // How many pages one read transfer may carry.
    virtual std::uint32_t maxPagesPerRead() { return 1; }

private:
    std::uint32_t area_;
    std::uint32_t sizeBytes_;
    std::uint32_t numPages_;
    std::uint32_t numSubsectors_;
    std::uint32_t firstWritableSubsector_ = 0;
    std::uint32_t firstWritablePage_ = 0;
    Stats stats_;
};

class ControllerFlashDevice : public FlashDevice {
public:
    ControllerFlashDevice(std::uint32_t area, FlashController& controller, std::uint32_t sizeMiB);
    FlashController& Controller() { return controller_; }

protected:
    ReturnStatus readPages(std::uint32_t firstPage, std::uint8_t* buffer, std::uint32_t count) override;
    ReturnStatus readPage(std::uint32_t page, std::uint8_t* buffer) override;
    ReturnStatus writePage(std::uint32_t page, const std::uint8_t* buffer) override;
    ReturnStatus eraseSubsectors(std::uint32_t first, std::uint32_t last) override;
    std::uint32_t maxPagesPerRead() override;

private:
    FlashController& controller_;
};

class ImageFlashDevice : public FlashDevice {
public:
    // Over an image owned by the device, all 0xFF.
    ImageFlashDevice(std::uint32_t area, std::uint32_t sizeMiB);
    // Over storage of exactly the device size owned by the caller (e.g. memory shared
    // between processes); its contents are kept.
    ImageFlashDevice(std::uint32_t area, std::uint32_t sizeMiB, std::span<std::uint8_t> storage);

    std::span<std::uint8_t> Image() { return image_; }
    std::span<const std::uint8_t> Image() const { return image_; }

protected:
    ReturnStatus readPage(std::uint32_t page, std::uint8_t* buffer) override;
    ReturnStatus writePage(std::uint32_t page, const std::uint8_t* buffer) override;
    ReturnStatus eraseSubsectors(std::uint32_t first, std::uint32_t last) override;

private:
    std::vector<std::uint8_t> owned_;
    std::span<std::uint8_t> image_;
};

class FileBackedFlashDevice : public ImageFlashDevice {
public:
    // Backing file in the engineering folder, named after the area; it is loaded now.
    FileBackedFlashDevice(std::uint32_t area, std::uint32_t sizeMiB);
    FileBackedFlashDevice(std::uint32_t area, std::uint32_t sizeMiB, std::filesystem::path backingFile);

    static std::filesystem::path DefaultBackingFile(std::uint32_t area);
    const std::filesystem::path& BackingFile() const { return path_; }

    bool IsFileBacked() const override { return true; }
    // A missing or short file leaves the rest of the image as it was.
    ReturnStatus LoadImage() override;
    // Replaces the file atomically, so a failed save keeps the previous image.
    ReturnStatus SaveImage() override;

private:
    std::filesystem::path path_;
};

}  // namespace KVX_API
