#pragma once
// The channel-correction filter both families hand out from GetChannel: complex FIR
// taps centred on the middle tap, a linear level gain, and the samples dropped at each
// end of a record. A value object; the streaming FIR that runs it belongs to the caller.
#include <cstdint>
#include <memory>

#include "common/channel_correction_filter_base.hpp"
#include "numa/Vec.hpp"

namespace KVX_API {

class ChannelCorrectionFilter : public ChannelCorrectionFilterBase {
public:
    // An enabled filter without taps is logged as an error and then only copies and scales.
    ChannelCorrectionFilter(bool enabled, std::uint32_t delay, float gain, const Numa::VecCplx32& taps);
    ChannelCorrectionFilter(bool enabled, std::uint32_t delay, float gain);
    ChannelCorrectionFilter(const ChannelCorrectionFilter& other);
    ChannelCorrectionFilter& operator=(const ChannelCorrectionFilter&) = delete;
    ~ChannelCorrectionFilter() override;

    ChannelCorrectionFilterBase* Clone() override;
    // in holds the wanted length plus GetFilterLength() samples; out gets the wanted
    // length, starting at input sample delay. An input shorter than that answers 302
    // with an empty out.
    Status Apply(Numa::VecCplx32& out, const Numa::VecCplx32& in, std::unique_ptr<Numa::SFIRFilter>& fir) override;
    bool IsEnabled() override { return enabled_; }
    std::uint32_t GetFilterLength() override { return 2 * delay_; }
    std::uint32_t GetFilterDelay() override { return delay_; }

    float GetGain() const { return gain_; }
    const Numa::VecCplx32& GetTaps() const { return taps_; }

private:
    void checkTaps() const;

    bool enabled_;
    std::uint32_t delay_;
    float gain_;
    Numa::VecCplx32 taps_;
};

}  // namespace KVX_API
