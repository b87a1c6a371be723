#pragma once
// A channel correction: equalises the receive channel for the current tuning and
// supplies its level factor. The instrument API drives the active correction through
// this interface; the base answers every operation a family leaves out.
#include <cstdint>
#include <memory>

#include "common/family_types.hpp"

namespace KVX_API {

class ChannelCorrectionBase {
public:
    ChannelCorrectionBase() = default;
    ChannelCorrectionBase(const ChannelCorrectionBase&) = delete;
    ChannelCorrectionBase& operator=(const ChannelCorrectionBase&) = delete;

    virtual ~ChannelCorrectionBase();
    virtual Status GetChannelResponse(Numa::VecReal32& freqs, Numa::VecReal32& magnitudes, Numa::VecReal32& phases);
    virtual void SetSampleRateAndBandwidth(double sampleRate, double bandwidth);
    virtual std::uint32_t GetFilterLength();
    virtual std::uint32_t GetFilterDelay();
    virtual void SetTuningOffset(double hz);
    virtual void SetCenterFreqFlag(std::uint8_t flag);
    virtual void SetSidebandFlag(std::uint8_t flag);
    virtual void SetTunedCenterFreq(double hz);
    virtual void SetPreampEnable(std::uint32_t state);
    virtual void SetIFNormCorrection(IFNormCorrectionBase* correction);
    virtual bool GetIFNormEnable();
    virtual void SetIFNormEnable(bool enable);
    virtual void SetTraceFrequencies(double first, double step, std::uint32_t count);
    virtual bool IsCorrectionEnabled();
    virtual void SetCorrectionEnabled(bool enable);
    virtual bool GetBandEdgeEnable();
    virtual void SetBandEdgeEnable(bool enable);
    virtual bool GetPRBSNormAvailable();
    virtual void SetPRBSNormAvailable(bool available);
    virtual bool GetHDRPath();
    virtual void SetHDRPath(bool hdrPath);
    virtual bool GetHDRCorrectionEnable();
    virtual void SetHDRCorrectionEnable(bool enable);
    virtual void SetHDRNormCorrection(HDRNormCorrectionBase* correction);
    virtual void SetExternalCorrection(std::shared_ptr<ExternalCorrectionBase> correction) = 0;
    virtual void InvalidateExternalCorrection() = 0;
    virtual void SetExternalGain(double dB) = 0;
    virtual void SetBandEdges(double low, double high);
    virtual double GetSecondBandFreq();
    virtual void SetSecondBandEdges(double low, double high);
    virtual void SetBandIndices(std::int32_t first, std::int32_t second);
    // The power ratio each GLW trace point's power is multiplied by (channel response
    // relative to the trace centre, external response and gain), for the trace points
    // last given to SetTraceFrequencies.
    virtual Status GetTraceCorrection(Numa::VecReal64& powerRatios);
    virtual Status ApplyToIQ(Numa::VecCplx32& out, const Numa::VecCplx32& in);
    // A filter for the current tuning and rates, into the caller's owning pointer.
    virtual Status GetChannel(std::unique_ptr<ChannelCorrectionFilterBase>& out) = 0;
    virtual void SetIFNormUpdated();
};

}  // namespace KVX_API
