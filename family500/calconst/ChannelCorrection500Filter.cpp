// Correction filter design and the level, IQ and trace corrections of the 500/600
// channel correction. Placeholder bodies: without a design the correction passes data
// through unchanged.
#include "family500/calconst/ChannelCorrection500.hpp"

namespace KVX500_API {

using KVX_API::Status;

Status ChannelCorrection::UpdateCorrectionFilter() { return errorNotSupported; }

void ChannelCorrection::PrepareRFPathDesign() {}

Status ChannelCorrection::DesignRFPathFilter() { return errorNotSupported; }

Status ChannelCorrection::PrepareLFPathDesign() { return errorNotSupported; }

Status ChannelCorrection::DesignLFPathFilter() { return errorNotSupported; }

double ChannelCorrection::MinimumSpacing(const Numa::VecReal64&) { return 1e9; }

void ChannelCorrection::FindBandIndices(const Numa::VecReal64&, double, double, std::int32_t& first,
                                        std::int32_t& last)
{
    first = -1;
    last = -1;
}

void ChannelCorrection::ExtendBeyondBand(Numa::VecReal64& out, const Numa::VecReal64&, const Numa::VecReal64&,
                                         const Numa::VecReal64& x, std::int32_t, std::int32_t)
{
    out = Numa::VecReal64(x.GetSize(), 0.0);
}

Status ChannelCorrection::ComputeTraceCorrection() { return errorNotSupported; }

std::uint32_t ChannelCorrection::GetFilterLength() { return 2 * GetFilterDelay(); }

std::uint32_t ChannelCorrection::GetFilterDelay() { return 0; }

Status ChannelCorrection::ApplyToIQ(Numa::VecCplx32& out, const Numa::VecCplx32& in)
{
    out = in;
    return noError;
}

Status ChannelCorrection::GetChannel(std::unique_ptr<KVX_API::ChannelCorrectionFilterBase>&)
{
    return errorNotSupported;
}

void ChannelCorrection::SetTraceFrequencies(double, double, std::uint32_t) {}

Status ChannelCorrection::GetTraceCorrection(Numa::VecReal64&) { return errorNotSupported; }

}  // namespace KVX500_API
