/*
 * Runs sample vectors through first-order filters, one set by three taps and one by a coefficient
 * derived from a time constant; Apply passes samples to Step in index order.
 */
#include "numa/IIRFilter.hpp"

#include <cmath>

namespace Numa {

void FirstOrderIIRFilter::SetTaps(double b0, double b1, double a1) noexcept
{
    b0_ = b0;
    b1_ = b1;
    a1_ = a1;
}

void FirstOrderIIRFilter::Apply(VecReal32& out, const VecReal32& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = static_cast<float>(Step(in[k]));
}
void FirstOrderIIRFilter::Apply(VecReal64& out, const VecReal64& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = Step(in[k]);
}

void FirstOrderRCLowPass::SetTimeConstant(double tau, double fs)
{
    // NaN already fails the comparisons; isfinite adds the rejection of infinities.
    NUMA_REQUIRE(tau > 0 && fs > 0 && std::isfinite(tau) && std::isfinite(fs), NUMA_ERR_ARGUMENT,
                 "FirstOrderRCLowPass: time constant and sample rate must be positive");
    // tau * fs is the time constant in samples: tau 0.01 at fs 100 gives 1, so alpha_ is about
    // 0.632; longer constants bring it towards 0.
    alpha_ = 1.0 - std::exp(-1.0 / (tau * fs));
}
void FirstOrderRCLowPass::Apply(VecReal32& out, const VecReal32& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = static_cast<float>(Step(in[k]));
}
void FirstOrderRCLowPass::Apply(VecReal64& out, const VecReal64& in)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = Step(in[k]);
}

}  // namespace Numa
