/*
 * Converts between power, voltage, current, decibel and angle units. The scalar functions hold the
 * formulas, and the level conversions that involve a resistance go through watts using Watt2dBm
 * and dBm2Watt. The vector overloads apply the matching scalar function to the elements through
 * one shared helper. Nothing is checked: a logarithm of zero gives minus infinity and of a
 * negative value NaN.
 */
#include "numa/UnitConversion.hpp"
#include "numa/MathUtils.hpp"

#include <cmath>

namespace Numa {

namespace {
// The callbacks below take and return double, so the VecReal32 overload also computes in double
// and narrows once, when the result is stored.
template <typename T, typename F> void each(Vec<T>& out, const Vec<T>& in, F f)
{
    out.Resize(in.GetSize());
    for (std::size_t k = 0; k < in.GetSize(); ++k)
        out[k] = static_cast<T>(f(in[k]));
}
}  // namespace

// The factor 1000 turns watts into milliwatts, the dBm reference: 1 W gives 30 dBm.
double UnitConversion::Watt2dBm(double w) noexcept { return 10.0 * std::log10(w * 1000.0); }
double UnitConversion::dBm2Watt(double dBm) noexcept { return std::pow(10.0, dBm / 10.0) / 1000.0; }
// Voltage ratios use 20 per decade and power ratios 10, since power goes with voltage squared: 20
// dB is a voltage ratio of 10 but a power ratio of 100.
double UnitConversion::dB2VoltageRatio(double dB) noexcept { return std::pow(10.0, dB / 20.0); }
double UnitConversion::VoltageRatio2dB(double r) noexcept { return 20.0 * std::log10(r); }
double UnitConversion::dB2PowerRatio(double dB) noexcept { return std::pow(10.0, dB / 10.0); }
double UnitConversion::PowerRatio2dB(double r) noexcept { return 10.0 * std::log10(r); }
// The result is an RMS voltage: 0 dBm in 50 ohms is sqrt(0.001 * 50), about 0.224 V.
double UnitConversion::dBm2Volt(double dBm, double ohms) noexcept { return std::sqrt(dBm2Watt(dBm) * ohms); }
double UnitConversion::Volt2dBm(double v, double ohms) noexcept { return Watt2dBm(v * v / ohms); }
// A sine of peak vp delivers vp * vp / (2 * ohms), hence the 2: 1 V peak in 50 ohms is 0.01 W or
// 10 dBm, while 1 V RMS gives about 13 dBm.
double UnitConversion::PeakVolt2dBm(double vp, double ohms) noexcept { return Watt2dBm(vp * vp / (2.0 * ohms)); }
double UnitConversion::dBm2PeakVolt(double dBm, double ohms) noexcept { return std::sqrt(2.0 * ohms * dBm2Watt(dBm)); }
double UnitConversion::dBm2MicroAmp(double dBm, double ohms) noexcept { return std::sqrt(dBm2Watt(dBm) / ohms) * 1e6; }
double UnitConversion::dBm2dBmV(double dBm, double ohms) noexcept
{
    return 20.0 * std::log10(dBm2Volt(dBm, ohms) * 1000.0);
}
// Inverse of dBm2dBmV for the same resistance: 0 dBmV is 1 mV RMS, which in 75 ohms gives about
// -48.75 dBm.
double UnitConversion::dBmV2dBm(double dBmV, double ohms) noexcept
{
    return Volt2dBm(std::pow(10.0, dBmV / 20.0) / 1000.0, ohms);
}
double UnitConversion::Deg2Rad(double deg) noexcept { return deg * (kPi / 180.0); }
double UnitConversion::Rad2Deg(double rad) noexcept { return rad * (180.0 / kPi); }

void UnitConversion::Watt2dBm(VecReal64& o, const VecReal64& i)
{
    each(o, i, [](double v) { return Watt2dBm(v); });
}
void UnitConversion::dBm2Watt(VecReal64& o, const VecReal64& i)
{
    each(o, i, [](double v) { return dBm2Watt(v); });
}
void UnitConversion::dB2VoltageRatio(VecReal64& o, const VecReal64& i)
{
    each(o, i, [](double v) { return dB2VoltageRatio(v); });
}
void UnitConversion::VoltageRatio2dB(VecReal64& o, const VecReal64& i)
{
    each(o, i, [](double v) { return VoltageRatio2dB(v); });
}
void UnitConversion::VoltageRatio2dB(VecReal32& o, const VecReal32& i)
{
    each(o, i, [](double v) { return VoltageRatio2dB(v); });
}
void UnitConversion::dB2PowerRatio(VecReal64& o, const VecReal64& i)
{
    each(o, i, [](double v) { return dB2PowerRatio(v); });
}
void UnitConversion::PowerRatio2dB(VecReal64& o, const VecReal64& i)
{
    each(o, i, [](double v) { return PowerRatio2dB(v); });
}
void UnitConversion::Deg2Rad(VecReal64& o, const VecReal64& i)
{
    each(o, i, [](double v) { return Deg2Rad(v); });
}
void UnitConversion::Rad2Deg(VecReal64& o, const VecReal64& i)
{
    each(o, i, [](double v) { return Rad2Deg(v); });
}

}  // namespace Numa
