#pragma once
// Doubles for the flash tests: a controller that records mode changes and page traffic,
// and an image device that loses power after a given number of programming steps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/flash/FlashController.hpp"
#include "api/flash/FlashDevice.hpp"

namespace kvx::test {

class FakeFlashController : public KVX_API::FlashController {
public:
    explicit FakeFlashController(std::uint32_t family = 1) : family_(family) {}

    ReturnStatus ReadFlashPage(std::uint32_t page, std::uint8_t* buffer, std::uint32_t type) override;
    ReturnStatus ReadFlashPages(std::uint32_t firstPage, std::uint32_t* buffer, std::uint32_t count) override;
    ReturnStatus WriteFlashPage(std::uint32_t page, const std::uint8_t* buffer, std::uint32_t type) override;
    ReturnStatus EraseFlashSubSectors(std::uint32_t first, std::uint32_t last, std::uint32_t type) override;
    bool ChangeControllerMode(std::uint32_t mode) override;
    bool SupportsExtendedPackets() override { return extended; }
    std::uint32_t GetProductFamily() override { return family_; }

    // Backing store per type (0 system, 1 MFC), created on first use.
    std::vector<std::uint8_t>& store(std::uint32_t type);

    bool extended = false;
    bool refuseFlashMode = false;
    bool refuseRunMode = false;
    std::vector<std::uint32_t> modes;  // every mode asked for
    std::vector<std::pair<std::uint32_t, std::uint32_t>> multiReads;  // (first, count)
    std::vector<std::uint32_t> singleReads;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> erases;  // (first, last, type)

private:
    std::uint32_t family_;
    std::vector<std::uint8_t> stores_[2];
};

// Fails every programming step (page write or erase) after the first `budget` of them,
// as if power went away.
class PowerCutFlashDevice : public KVX_API::ImageFlashDevice {
public:
    using ImageFlashDevice::ImageFlashDevice;
    void cutAfter(std::uint64_t steps) { budget_ = steps; }
    void restore() { budget_.reset(); }

protected:
    ReturnStatus writePage(std::uint32_t page, const std::uint8_t* buffer) override;
    ReturnStatus eraseSubsectors(std::uint32_t first, std::uint32_t last) override;

private:
    bool spend();
    std::optional<std::uint64_t> budget_;
};

// Local time is UTC for the lifetime of the guard.
class ScopedUtc {
public:
    ScopedUtc();
    ~ScopedUtc();

private:
    std::string previous_;
    bool had_ = false;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed);

}  // namespace kvx::test
