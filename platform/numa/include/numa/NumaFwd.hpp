#pragma once
// Forward declarations of the Numa types, for headers that only pass them by
// reference or pointer and should not pull in the DSP layer.
#include <complex>
#include <cstdint>

namespace Numa {

template <typename T> class Vec;
template <typename T> class Mat;
using Cplx32 = std::complex<float>;
using Cplx64 = std::complex<double>;
using VecReal32 = Vec<float>;
using VecReal64 = Vec<double>;
using VecCplx32 = Vec<Cplx32>;
using VecCplx64 = Vec<Cplx64>;
using VecInt16 = Vec<std::int16_t>;
using VecInt32 = Vec<std::int32_t>;
using VecUInt8 = Vec<std::uint8_t>;
using MatReal32 = Mat<float>;
using MatReal64 = Mat<double>;

class NumaException;
class FFT;
class FT;
class ChirpZ;
class Spectrum;
class Window;
class WindowFactory;
class FIRFilter;
class SFIRFilter;
class SFIRFilterDec;
class FirstOrderIIRFilter;
class FirstOrderRCLowPass;
class Interpolation;
class Spline;
class CubicHermiteInterpolation;
class LeastSqrFit;
class MinimumPhase;
class DigitalSource;
class MLAccess;
class CWPhasorEstimator;
class VNACoaxCalKitCorrection;
class VnaOnePortCorrection;

}  // namespace Numa
