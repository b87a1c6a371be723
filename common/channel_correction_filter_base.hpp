#pragma once
// A channel-correction filter: complex FIR taps, a level gain and the samples to drop
// at each end of a record, handed to a caller who corrects a stream of records with
// its own streaming FIR object.
#include <cstdint>
#include <memory>

#include "common/family_types.hpp"

namespace KVX_API {

class ChannelCorrectionFilterBase {
public:
    ChannelCorrectionFilterBase() = default;
    virtual ~ChannelCorrectionFilterBase();
    // A new heap copy; the caller owns it.
    virtual ChannelCorrectionFilterBase* Clone() = 0;
    // Corrects one record: in must hold the requested length plus GetFilterLength()
    // samples; out receives the requested length. fir is created on first use and
    // reloaded with this filter's taps afterwards.
    virtual Status Apply(Numa::VecCplx32& out, const Numa::VecCplx32& in, std::unique_ptr<Numa::SFIRFilter>& fir) = 0;
    virtual bool IsEnabled() = 0;
    // Extra input samples a record needs: twice the delay.
    virtual std::uint32_t GetFilterLength() = 0;
    // Samples between the start of the input record and the start of the corrected one.
    virtual std::uint32_t GetFilterDelay() = 0;

protected:
    ChannelCorrectionFilterBase(const ChannelCorrectionFilterBase&) = default;
    ChannelCorrectionFilterBase& operator=(const ChannelCorrectionFilterBase&) = default;
};

}  // namespace KVX_API
