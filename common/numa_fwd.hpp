#pragma once
// The DSP layer's names that appear in the family interfaces (its own forward
// declarations), and the calibration-table interfaces.
// Only pointers and references cross the interfaces, so the heavy DSP headers stay out.
#include "numa/NumaFwd.hpp"

namespace Numa {

// Interfaces through which the calibration tables are read (those of the reference
// oscillator, LF path, IF VGA and RF attenuator are declared in calib_constant_interfaces.hpp,
// the 500/600 family's IF attenuator and RF 1, 10 and 20 dB attenuators in
// rf_step_calib_constants.hpp).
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
