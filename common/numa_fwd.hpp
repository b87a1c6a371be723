#pragma once
// Names of the DSP layer that appear in the family interfaces. Only pointers and
// references to them cross the interfaces, so the declarations keep the heavy DSP
// headers out of everything that includes the interfaces.

#include <complex>

namespace Numa {

// Declared as the DSP layer declares them (include/numa/Vec.hpp, Mat.hpp).
template <typename T>
class Vec;
template <typename T>
class Mat;
using Cplx32 = std::complex<float>;
using Cplx64 = std::complex<double>;
using VecReal32 = Vec<float>;
using VecReal64 = Vec<double>;
using VecCplx32 = Vec<Cplx32>;
using VecCplx64 = Vec<Cplx64>;
using MatReal32 = Mat<float>;
using MatReal64 = Mat<double>;
class SFIRFilter;

// Interfaces through which the calibration tables are read.
class iRFPathGainCalibConstant;
class iRFPathIFVGACalibConstant;
class iRFPathIFAttenCalibConstant;
class iRefOscCalibConstant;
class iRFPathRFAttenCalibConstant;
class iRFPathRF1dBAttenCalibConstant;
class iRFPathRF20dBAttenCalibConstant;
class iRFPathRF10dBAttenCalibConstant;
class iIFChanRespCalibConstant;
class iRFChanRespCalibConstant;
class iLFPathGainCalibConstant;
class iRFPathGainNormCalibConstant;
class iIFChanRespNormCalibConstant;
class iPRBSNormCalibConstant;
class iHDRNormConstant;
class iHighPhaseCalibConstant;
class iTGFlatnessCalibConstant;
class iVcoCalibConstant;
class iVNAOnePortCalibConstant;
class iLo1OutputPowerCalibConstant;
class iLo1MFCOutputPowerCalibConstant;
class iLo1VcoFreqOverrideCalibConstant;

}  // namespace Numa
