#pragma once
// Unit conversions. Powers into a resistance use 50 ohms unless told otherwise;
// volt conversions are RMS unless the name says Peak.
#include "numa/Vec.hpp"

namespace Numa {

class UnitConversion {
public:
    static constexpr double kDefaultImpedance = 50.0;

    static double Watt2dBm(double watt) noexcept;  // 10 log10(W / 1 mW)
    static double dBm2Watt(double dBm) noexcept;  // 10^(dBm/10) / 1000
    static double dB2VoltageRatio(double dB) noexcept;  // 10^(dB/20)
    static double VoltageRatio2dB(double ratio) noexcept;  // 20 log10(ratio)
    static double dB2PowerRatio(double dB) noexcept;  // 10^(dB/10)
    static double PowerRatio2dB(double ratio) noexcept;  // 10 log10(ratio)
    static double dBm2Volt(double dBm, double ohms = kDefaultImpedance) noexcept;  // RMS volts
    static double Volt2dBm(double vrms, double ohms = kDefaultImpedance) noexcept;
    static double PeakVolt2dBm(double vpeak, double ohms = kDefaultImpedance) noexcept;  // sine of that peak
    static double dBm2PeakVolt(double dBm, double ohms = kDefaultImpedance) noexcept;
    static double dBm2MicroAmp(double dBm, double ohms = kDefaultImpedance) noexcept;  // RMS current, uA
    static double dBm2dBmV(double dBm, double ohms = kDefaultImpedance) noexcept;  // 20 log10(Vrms / 1 mV)
    static double dBmV2dBm(double dBmV, double ohms = kDefaultImpedance) noexcept;
    static double Deg2Rad(double deg) noexcept;
    static double Rad2Deg(double rad) noexcept;

    // Element-wise forms (out is resized to in).
    static void Watt2dBm(VecReal64& out, const VecReal64& in);
    static void dBm2Watt(VecReal64& out, const VecReal64& in);
    static void dB2VoltageRatio(VecReal64& out, const VecReal64& in);
    static void VoltageRatio2dB(VecReal64& out, const VecReal64& in);
    static void VoltageRatio2dB(VecReal32& out, const VecReal32& in);
    static void dB2PowerRatio(VecReal64& out, const VecReal64& in);
    static void PowerRatio2dB(VecReal64& out, const VecReal64& in);
    static void Deg2Rad(VecReal64& out, const VecReal64& in);
    static void Rad2Deg(VecReal64& out, const VecReal64& in);
};

}  // namespace Numa
