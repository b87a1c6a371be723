#include "numa/VNACoaxCalKitCorrection.hpp"
#include "numa/MathUtils.hpp"

#include <cmath>

namespace Numa {

namespace {

constexpr double kPico = 1e-12;
constexpr double kGiga = 1e9;

struct Offset {
    double delay;  // s
    double z0;  // ohm
    double loss;  // ohm/s
};

double effectiveZ0(double z0) { return z0 > 0.0 ? z0 : VNACoaxCalKitCorrection::kSystemZ0; }

// Reflection of a standard: its terminating element (a capacitance for the open, an
// inductance for the short) seen through the offset line, referred to the system impedance.
Cplx64 standardReflection(const Offset& o, double f, bool open, double element)
{
    if (!(f > 0.0))
        f = 0.0;
    const double w = kTwoPi * f;
    Cplx64 zc(o.z0, 0.0);
    double attenuation = 0.0;
    if (f > 0.0) {
        const double skin = std::sqrt(f / 1e9);
        const double r = o.loss / (2.0 * w) * skin;
        zc += Cplx64(r, -r);
        attenuation = o.loss * o.delay / (2.0 * o.z0) * skin;
    }
    // The element referred to the line: Z = 1 / (j w C) gives (1 - j w C Zc) / (1 + j w C Zc),
    // which stays finite for C = 0; Z = j w L gives (Z - Zc) / (Z + Zc).
    Cplx64 terminal;
    if (open) {
        const Cplx64 jwcz = Cplx64(0.0, w * element) * zc;
        terminal = (1.0 - jwcz) / (1.0 + jwcz);
    } else {
        const Cplx64 zl(0.0, w * element);
        terminal = (zl - zc) / (zl + zc);
    }
    // Two passes through the line, then the line's own mismatch to the system.
    const double phase = w * o.delay + attenuation;
    const Cplx64 atInput = terminal * std::exp(Cplx64(-2.0 * attenuation, -2.0 * phase));
    const Cplx64 g0 = (zc - VNACoaxCalKitCorrection::kSystemZ0) / (zc + VNACoaxCalKitCorrection::kSystemZ0);
    return (g0 + atInput) / (1.0 + g0 * atInput);
}

}  // namespace

void VNACoaxCalKitCorrection::Init(const VNACoaxCalKitInfo& kit)
{
    const double v[14] = {kit.shortOffsetDelay, kit.shortOffsetZ0,  kit.shortOffsetLoss, kit.shortL0,
                          kit.shortL1,          kit.shortL2,        kit.shortL3,         kit.openOffsetDelay,
                          kit.openOffsetZ0,     kit.openOffsetLoss, kit.openC0,          kit.openC1,
                          kit.openC2,           kit.openC3};
    for (double x : v)
        NUMA_REQUIRE(std::isfinite(x), NUMA_ERR_ARGUMENT, "VNACoaxCalKitCorrection: kit value not a number");
    kit_ = kit;
}

Cplx64 VNACoaxCalKitCorrection::OpenReflectionCoefficient(double f) const
{
    const Offset o {kit_.openOffsetDelay * kPico, effectiveZ0(kit_.openOffsetZ0), kit_.openOffsetLoss * kGiga};
    const double fp = f > 0.0 ? f : 0.0;
    const double c =
        kit_.openC0 * 1e-15 + fp * (kit_.openC1 * 1e-27 + fp * (kit_.openC2 * 1e-36 + fp * kit_.openC3 * 1e-45));
    return standardReflection(o, f, true, c);
}

Cplx64 VNACoaxCalKitCorrection::ShortReflectionCoefficient(double f) const
{
    const Offset o {kit_.shortOffsetDelay * kPico, effectiveZ0(kit_.shortOffsetZ0), kit_.shortOffsetLoss * kGiga};
    const double fp = f > 0.0 ? f : 0.0;
    const double l =
        kit_.shortL0 * 1e-12 + fp * (kit_.shortL1 * 1e-24 + fp * (kit_.shortL2 * 1e-33 + fp * kit_.shortL3 * 1e-42));
    return standardReflection(o, f, false, l);
}

void VNACoaxCalKitCorrection::ComputeOpenReflectionCoefficient(VecCplx64& out, const VecReal64& frequencies) const
{
    VecCplx64 r(frequencies.GetSize());
    for (std::size_t k = 0; k < frequencies.GetSize(); ++k)
        r[k] = OpenReflectionCoefficient(frequencies[k]);
    out = std::move(r);
}

void VNACoaxCalKitCorrection::ComputeShortReflectionCoefficient(VecCplx64& out, const VecReal64& frequencies) const
{
    VecCplx64 r(frequencies.GetSize());
    for (std::size_t k = 0; k < frequencies.GetSize(); ++k)
        r[k] = ShortReflectionCoefficient(frequencies[k]);
    out = std::move(r);
}

}  // namespace Numa
