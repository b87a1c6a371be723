/*
 * Gives the fallback answers of the calibration container: a null pointer for a table,
 * errorNotSupported for a status query and fixed numbers for the gain and headroom queries. A
 * family overrides the calls it can serve and inherits the rest, so a caller can ask for a table
 * without knowing the family, but must test the pointer before using it. No body here touches the
 * data manager or keeps state.
 */
#include "common/calibration_base_constants.hpp"

namespace KVX_API {

// The destructor is virtual, so deleting through a base pointer also runs the family's own
// clean-up. The data manager is held by reference and is not released here.
CalibrationBaseConstants::~CalibrationBaseConstants() = default;

Numa::iRFPathGainCalibConstant* CalibrationBaseConstants::GetRFPathGainCalibConstant() { return nullptr; }
Numa::iRFPathIFVGACalibConstant* CalibrationBaseConstants::GetRFPathIFVGACalibConstant() { return nullptr; }
Numa::iRFPathIFAttenCalibConstant* CalibrationBaseConstants::GetRFPathIFAttenCalibConstant() { return nullptr; }
Numa::iRefOscCalibConstant* CalibrationBaseConstants::GetRefOscCalibConstant() { return nullptr; }
Numa::iRFPathRFAttenCalibConstant* CalibrationBaseConstants::GetRFPathRFAttenCalibConstant() { return nullptr; }
Numa::iRFPathRF1dBAttenCalibConstant* CalibrationBaseConstants::GetRFPathRF1dBAttenCalibConstant() { return nullptr; }
Numa::iRFPathRF20dBAttenCalibConstant* CalibrationBaseConstants::GetRFPathRF20dBAttenCalibConstant() { return nullptr; }
Numa::iRFPathRF10dBAttenCalibConstant* CalibrationBaseConstants::GetRFPathRF10dBAttenCalibConstant() { return nullptr; }
Numa::iIFChanRespCalibConstant* CalibrationBaseConstants::GetIFChanRespCalibConstant() { return nullptr; }
Numa::iRFChanRespCalibConstant* CalibrationBaseConstants::GetRFChanRespCalibConstant() { return nullptr; }
Numa::iLFPathGainCalibConstant* CalibrationBaseConstants::GetLFPathGainCalibConstant() { return nullptr; }
Numa::iRFPathGainNormCalibConstant* CalibrationBaseConstants::GetRFPathGainNormCalibConstant() { return nullptr; }
Numa::iIFChanRespNormCalibConstant* CalibrationBaseConstants::GetIFChanRespNormCalibConstant() { return nullptr; }
Numa::iPRBSNormCalibConstant* CalibrationBaseConstants::GetPRBSNormCalibConstant() { return nullptr; }
Numa::iHDRNormConstant* CalibrationBaseConstants::GetHDRNormConstant() { return nullptr; }
Numa::iHighPhaseCalibConstant* CalibrationBaseConstants::GetHighPhaseCalibConstant() { return nullptr; }
Numa::iTGFlatnessCalibConstant* CalibrationBaseConstants::GetTGFlatnessCalibConstant() { return nullptr; }
Numa::iVcoCalibConstant* CalibrationBaseConstants::GetLo1VcoCalibConstant() { return nullptr; }
Numa::iVcoCalibConstant* CalibrationBaseConstants::GetTgVcoCalibConstant() { return nullptr; }
Numa::iVNAOnePortCalibConstant* CalibrationBaseConstants::GetVNAOnePortCalibConstant() { return nullptr; }
Numa::iLo1OutputPowerCalibConstant* CalibrationBaseConstants::GetLo1OutputPowerCalibConstant() { return nullptr; }
Numa::iLo1MFCOutputPowerCalibConstant* CalibrationBaseConstants::GetLo1MFCOutputPowerCalibConstant() { return nullptr; }
Numa::iLo1VcoFreqOverrideCalibConstant* CalibrationBaseConstants::GetLo1VcoFreqOverrideCalibConstant()
{
    return nullptr;
}

// The buffer is left as it was, without even a terminator, so check the status before reading the
// text.
Status CalibrationBaseConstants::GetCalibConstantFilesErrorString(char*, std::int32_t) { return errorNotSupported; }
// 0.0 dB is a factor of one: adding it to a level changes nothing.
double CalibrationBaseConstants::GetPathGainNormalization() { return 0.0; }
Status CalibrationBaseConstants::GetTGFlatnessGain(double, double, int*, int*, int*) { return errorNotSupported; }
// The value is dropped: after SetRFPathHeadroom(6.0), GetPathHeadroom(false) still returns 10.0. A
// family that stores headroom must override the getter together with both setters.
void CalibrationBaseConstants::SetRFPathHeadroom(double) {}
void CalibrationBaseConstants::SetLFPathHeadroom(double) {}
// The same 10 dB answers for both paths; the flag is ignored.
double CalibrationBaseConstants::GetPathHeadroom(bool) { return 10.0; }

}  // namespace KVX_API
