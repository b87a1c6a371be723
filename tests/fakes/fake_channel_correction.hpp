#pragma once
// A channel correction whose IQ correction is a convolution with taps the test chooses,
// centred on the kernel's `centre` tap (so an impulse at n comes out as the kernel with
// its centre at n). Without taps it passes samples through. Counts the calls it gets.
#include <memory>
#include <vector>

#include "common/channel_correction_base.hpp"
#include "numa/Vec.hpp"

namespace kvx::fakes {

class FakeChannelCorrection : public KVX_API::ChannelCorrectionBase {
public:
    std::vector<Numa::Cplx32> kernel;
    std::size_t centre = 0;
    int applyCalls = 0;
    double sampleRate = 0.0, bandwidth = 0.0;

    KVX_API::Status ApplyToIQ(Numa::VecCplx32& out, const Numa::VecCplx32& in) override;
    void SetSampleRateAndBandwidth(double rate, double bw) override
    {
        sampleRate = rate;
        bandwidth = bw;
    }
    void SetExternalCorrection(std::shared_ptr<KVX_API::ExternalCorrectionBase>) override {}
    void InvalidateExternalCorrection() override {}
    void SetExternalGain(double) override {}
    KVX_API::Status GetChannel(std::unique_ptr<KVX_API::ChannelCorrectionFilterBase>&) override { return 0; }
};

}  // namespace kvx::fakes
