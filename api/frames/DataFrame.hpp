#pragma once
// The data frame of the instrument's bulk stream: 8,178 little-endian ADC samples and a
// 28-byte footer, 16,384 bytes in all. Frames are read in place, so the footer is a packed
// view over the frame's last bytes.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace KVX_API {

static_assert(std::endian::native == std::endian::little, "frames are read in place as little-endian");

inline constexpr std::size_t kFrameBytes = 16384;
inline constexpr std::size_t kFrameSamples = 8178;
inline constexpr std::size_t kFooterOffset = kFrameSamples * 2;  // 16,356
inline constexpr std::size_t kFooterBytes = 28;
inline constexpr double kAdcSampleRate = 112e6;
inline constexpr double kFrameSeconds = static_cast<double>(kFrameSamples) / kAdcSampleRate;

// One USB transfer carries 16 frames; 64 transfers stay queued (about 75 ms of signal).
inline constexpr std::size_t kFramesPerTransfer = 16;
inline constexpr std::size_t kTransferBytes = kFramesPerTransfer * kFrameBytes;  // 262,144
inline constexpr std::size_t kTransfersInFlight = 64;
// Frames the instrument keeps for a late host; further behind, frames are lost.
inline constexpr std::size_t kQueuedFrames = kFramesPerTransfer * kTransfersInFlight;

// Footer status bits the host gives a meaning to.
inline constexpr std::uint16_t kStatusEvent0 = 1u << 0;
inline constexpr std::uint16_t kStatusDiscontinuity = 1u << 5;  // frames were skipped before this one
inline constexpr std::uint16_t kStatusTrigger = 1u << 6;  // index at footer offset 16
inline constexpr std::uint16_t kStatusTimeTrigger = 1u << 7;  // time or forced trigger, offset 14
inline constexpr std::uint16_t kStatusEvent8 = 1u << 8;  // index at offset 12
inline constexpr std::uint16_t kStatusGnssByte = 1u << 9;  // footer byte 4 is a GNSS byte

#pragma pack(push, 1)
struct DataFrameFooter {
    std::uint8_t reserved0[4];
    std::uint8_t gnssByte;
    std::uint8_t reserved5;
    std::uint16_t frameDescriptor;
    std::uint32_t frameId;
    std::uint16_t event8Index;
    std::uint16_t timeTriggerIndex;
    std::uint16_t triggerIndex;
    std::uint16_t status;
    std::uint64_t timeStamp;  // 112 MHz sample counter of the frame's first sample
};
#pragma pack(pop)

static_assert(sizeof(DataFrameFooter) == kFooterBytes);
static_assert(offsetof(DataFrameFooter, gnssByte) == 4);
static_assert(offsetof(DataFrameFooter, frameDescriptor) == 6);
static_assert(offsetof(DataFrameFooter, frameId) == 8);
static_assert(offsetof(DataFrameFooter, event8Index) == 12);
static_assert(offsetof(DataFrameFooter, timeTriggerIndex) == 14);
static_assert(offsetof(DataFrameFooter, triggerIndex) == 16);
static_assert(offsetof(DataFrameFooter, status) == 18);
static_assert(offsetof(DataFrameFooter, timeStamp) == 20);
static_assert(kFooterOffset + kFooterBytes == kFrameBytes);

inline DataFrameFooter* FooterOf(std::uint8_t* frame)
{
    return reinterpret_cast<DataFrameFooter*>(frame + kFooterOffset);
}
inline const DataFrameFooter* FooterOf(const std::uint8_t* frame)
{
    return reinterpret_cast<const DataFrameFooter*>(frame + kFooterOffset);
}

// An event's index in a record's 16-bit header: ADC samples from the record's first sample,
// so that its stamp plus the index is the event's; 0 for an event before it, at most 65535.
inline std::uint16_t HeaderIndexFromFirstSample(std::uint64_t eventStamp, std::uint64_t firstSampleStamp)
{
    const auto index = static_cast<std::int64_t>(eventStamp - firstSampleStamp);
    return static_cast<std::uint16_t>(index < 0 ? 0 : (index > 65535 ? 65535 : index));
}

}  // namespace KVX_API
