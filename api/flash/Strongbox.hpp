#pragma once
// Strongbox: one opaque blob (up to 65,280 bytes) and one 64-bit timestamp kept in the last
// 256 KiB of the controller flash. Each is stored in two alternating slots with a rising
// counter, so an interrupted write leaves the previous value readable.
#include <array>
#include <cstdint>

#include "api/flash/FlashController.hpp"
#include "api/flash/FlashDevice.hpp"

namespace KVX_API {

class Strongbox {
public:
    static constexpr std::uint32_t kMaxBlobLength = 65280;
    static constexpr std::uint32_t kBlobMagic = 0x5342F238;
    static constexpr std::uint32_t kTimestampEntries = 15;

    Strongbox(FlashController& controller, FlashDevice& device, std::uint32_t deviceSizeMiB);

    ReturnStatus UpdateBlob(const std::uint8_t* data, std::uint32_t length);
    // length: in the buffer's capacity (at least 65,280), out the blob's length (0 for none).
    ReturnStatus ReadBlob(std::uint8_t* buffer, std::int32_t* length);
    ReturnStatus UpdateTimestamp(std::int64_t value);
    // 0 when none was stored.
    ReturnStatus ReadTimestamp(std::int64_t* value);
    ReturnStatus Clear();

    std::uint32_t RegionSubsector(int region) const { return regionSubsector_[region]; }
    std::uint16_t RegionPage(int region) const { return regionPage_[region]; }

private:
    template <class Body> ReturnStatus inFlashMode(const char* who, Body body);

    void ResetSlotImage(int slot);
    ReturnStatus ReadBlobHeaders();
    bool ValidateBlobHeader(int slot);
    ReturnStatus ReadBlobSlot(int slot, bool& dataValid);
    ReturnStatus GetNewestBlob(int& slot);
    void PrepareBlobFlashImage(int slot, const std::uint8_t* data, std::uint32_t length, std::uint32_t counter);
    ReturnStatus WriteBlobFlashImage(int slot);
    bool ValidateTimestampEntry(int slot, std::uint32_t i);
    ReturnStatus FindNewestTimestamp(int& slot, std::int64_t& value);
    void MaxTimestampCounter(int slot, std::uint32_t& counter, std::int64_t& value);
    ReturnStatus UpdateTimestampFlashImage(int slot, std::int64_t value, std::uint32_t counter);

    std::uint16_t blobHeaderPage(int slot) const { return regionPage_[1 + slot]; }
    std::uint32_t blobSubsector(int slot) const { return regionSubsector_[1 + slot]; }
    std::uint16_t timestampPage(int slot) const { return regionPage_[slot - 1]; }
    std::uint32_t timestampSubsector(int slot) const { return regionSubsector_[slot - 1]; }

    FlashController& controller_;
    FlashDevice& device_;
    std::uint32_t productFamily_;
    std::array<std::uint32_t, 4> regionSubsector_ {};
    std::array<std::uint16_t, 4> regionPage_ {};
    std::array<std::array<std::uint8_t, kMaxBlobLength>, 2> blobData_ {};
    std::array<std::array<std::uint8_t, flash::kPageSize>, 2> blobHeader_ {};
    std::array<std::array<std::uint8_t, flash::kPageSize>, 2> timestampPage_ {};
};

}  // namespace KVX_API
