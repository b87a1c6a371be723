#pragma once
// The IQ block consumer as the back-ends see it: raw ADC samples of the last record,
// their power, and the record's acquisition information, for alignment and self tests.
#include <cstddef>
#include <cstdint>

#include "common/family_types.hpp"

namespace KVX_API {

// Acquisition information of one IQ block record.
struct IQHeader {
    double centreFrequency;  // filled by the connection object, 0 from the consumer
    double iqBandwidth;  // filled by the connection object, 0 from the consumer
    std::uint16_t statusWord;  // OR of the status words of the record's frames
    std::uint64_t firstSampleTimestamp;
    std::uint32_t firstFrameCounter;
    std::uint16_t triggerIndex16;
    std::uint16_t event8Index16;
    std::uint16_t event6Index16;
};
static_assert(offsetof(IQHeader, statusWord) == 16);
static_assert(offsetof(IQHeader, firstSampleTimestamp) == 24);
static_assert(offsetof(IQHeader, firstFrameCounter) == 32);
static_assert(offsetof(IQHeader, triggerIndex16) == 36);
static_assert(offsetof(IQHeader, event6Index16) == 40);
static_assert(sizeof(IQHeader) == 48);

// Status bits of IQHeader::statusWord that the calibration code reads.
inline constexpr std::uint16_t kIQStatusAdcOverrange = 0x0001;
inline constexpr std::uint16_t kIQStatusOscUnlockMask = 0x080E;  // bits 1, 2, 3 and 11

class IQConsumerInterface {
public:
    IQConsumerInterface() = default;
    IQConsumerInterface(const IQConsumerInterface&) = delete;
    IQConsumerInterface& operator=(const IQConsumerInterface&) = delete;

    virtual ~IQConsumerInterface();
    // Kept for its place in the interface; nothing calls it.
    virtual Status ReservedOperation();
    // Refreshes and copies the acquisition information of the last record; 0.
    virtual Status GetAcqInfo(IQHeader* out) = 0;
    // Power of the samples in dBm (mean removed, mean square over 50 ohm); 0.
    virtual Status GetPowerdBm(double* out, const Numa::VecReal32& samples) = 0;
    // count raw ADC samples of the completed record, each times scale, into out (sized
    // by the caller); the first frame's time stamp when firstTimestamp is not null.
    // 303 while no record is complete.
    virtual Status GetADCData(Numa::VecReal32& out, int count, float scale, std::uint64_t* firstTimestamp) = 0;
    // The consumer's frame-id continuity check (the self tests switch it off while the
    // converter streams a test pattern); a stand-in without frames ignores it.
    virtual void SetFrameIdCheck(bool on);
    // ADC samples of every frame the instrument has handed the consumer so far, whether a
    // record took them or not: how far the instrument's data has come. A stand-in without
    // frames answers 0.
    virtual std::uint64_t SamplesOffered() const;
};

}  // namespace KVX_API
