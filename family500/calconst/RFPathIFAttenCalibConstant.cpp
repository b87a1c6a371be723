/*
 * Sets up the IF attenuator's step table and answers step gains from it, or from the nominal rule
 * while it is not valid.
 */
#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"

namespace KVX500_API {

RFPathIFAttenCalibConstant::RFPathIFAttenCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw)
    : IFStepCalibConstant(dataManager, hw, "RF signal path IF-Atten calibration constants",
                          "c:\\temp\\_nightjar\\nj_rfspIFAttenCC.bin", 0.0, kReferenceSetting, 1.0, -1.0, 12.0, 0.0)
{
}

RFPathIFAttenCalibConstant::~RFPathIFAttenCalibConstant() = default;

// Without a valid table the 20 dB step answers 17 - 20 = -3 dB.
double RFPathIFAttenCalibConstant::GetStepRelativeGain(double setting)
{
    return IsValid() ? table.StepRelativeGain(setting) : table.NominalGain(setting);
}

}  // namespace KVX500_API
