/*
 * Supplies the neutral behaviour of a channel correction: setters discard their arguments, plain
 * getters answer false or zero, and operations that must deliver data answer errorNotSupported. No
 * state is kept here, so a value given to a setter reaches the matching getter only if a derived
 * class overrides both. The external-correction operations and GetChannel have no default and must
 * come from the derived class.
 */
#include "common/channel_correction_base.hpp"

#include "common/channel_correction_filter_base.hpp"
#include "common/norm_correction_base.hpp"

namespace KVX_API {

ChannelCorrectionBase::~ChannelCorrectionBase() = default;

// The three vectors keep whatever the caller had in them, so the status has to be checked before
// they are used.
Status ChannelCorrectionBase::GetChannelResponse(Numa::VecReal32&, Numa::VecReal32&, Numa::VecReal32&)
{
    return errorNotSupported;
}
void ChannelCorrectionBase::SetSampleRateAndBandwidth(double, double) {}
std::uint32_t ChannelCorrectionBase::GetFilterLength() { return 0; }
std::uint32_t ChannelCorrectionBase::GetFilterDelay() { return 0; }
void ChannelCorrectionBase::SetTuningOffset(double) {}
void ChannelCorrectionBase::SetCenterFreqFlag(std::uint8_t) {}
void ChannelCorrectionBase::SetSidebandFlag(std::uint8_t) {}
void ChannelCorrectionBase::SetTunedCenterFreq(double) {}
void ChannelCorrectionBase::SetPreampEnable(std::uint32_t) {}
void ChannelCorrectionBase::SetIFNormCorrection(IFNormCorrectionBase*) {}
bool ChannelCorrectionBase::GetIFNormEnable() { return false; }
void ChannelCorrectionBase::SetIFNormEnable(bool) {}
void ChannelCorrectionBase::SetTraceFrequencies(double, double, std::uint32_t) {}
bool ChannelCorrectionBase::IsCorrectionEnabled() { return false; }
void ChannelCorrectionBase::SetCorrectionEnabled(bool) {}
bool ChannelCorrectionBase::GetBandEdgeEnable() { return false; }
void ChannelCorrectionBase::SetBandEdgeEnable(bool) {}
bool ChannelCorrectionBase::GetPRBSNormAvailable() { return false; }
void ChannelCorrectionBase::SetPRBSNormAvailable(bool) {}
bool ChannelCorrectionBase::GetHDRPath() { return false; }
void ChannelCorrectionBase::SetHDRPath(bool) {}
bool ChannelCorrectionBase::GetHDRCorrectionEnable() { return false; }
void ChannelCorrectionBase::SetHDRCorrectionEnable(bool) {}
void ChannelCorrectionBase::SetHDRNormCorrection(HDRNormCorrectionBase*) {}
void ChannelCorrectionBase::SetBandEdges(double, double) {}
double ChannelCorrectionBase::GetSecondBandFreq() { return 0.0; }
void ChannelCorrectionBase::SetSecondBandEdges(double, double) {}
void ChannelCorrectionBase::SetBandIndices(std::int32_t, std::int32_t) {}
Status ChannelCorrectionBase::GetTraceCorrection(Numa::VecReal64&) { return errorNotSupported; }
// On this status out is left as it was, not filled with a copy of in; a caller that wants the
// uncorrected samples must take them from in.
Status ChannelCorrectionBase::ApplyToIQ(Numa::VecCplx32&, const Numa::VecCplx32&) { return errorNotSupported; }
void ChannelCorrectionBase::SetIFNormUpdated() {}

// The destructor needs a body even though the interface is otherwise pure, because every derived
// destructor calls it.
ChannelCorrectionFilterBase::~ChannelCorrectionFilterBase() = default;
IFNormCorrectionBase::~IFNormCorrectionBase() = default;
HDRNormCorrectionBase::~HDRNormCorrectionBase() = default;

}  // namespace KVX_API
