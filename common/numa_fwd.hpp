#pragma once
// Names of the DSP layer that appear in the family interfaces. Only pointers and
// references to them cross the interfaces, so the declarations keep the heavy DSP
// headers out of everything that includes the interfaces.

namespace Numa {

class VecReal32;
class VecReal64;
class VecCplx32;
class VecCplx64;
class MatReal32;
class MatReal64;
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
