/*
 * Sets up the IF VGA's step table by handing the shared base its description, debug path, 12 dB
 * reference and numeric parameters.
 */
#include "family500/calconst/RFPathIFVGACalibConstant.hpp"

namespace KVX500_API {

RFPathIFVGACalibConstant::RFPathIFVGACalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw)
    : IFStepCalibConstant(dataManager, hw, "RF signal path IF-VGA calibration constants",
                          "c:\\temp\\_nightjar\\nj_rfspIFVGACC.bin", -11.0, kReferenceSetting, -1.0, 1.0, -11.0, 17.0)
{
}

RFPathIFVGACalibConstant::~RFPathIFVGACalibConstant() = default;

}  // namespace KVX500_API
