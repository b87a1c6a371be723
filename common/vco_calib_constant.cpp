/*
 * Gives the writing and storage operations bodies that ignore their arguments and refuse, which
 * leaves a derived class only the three pure virtual reading methods to supply before it can be
 * instantiated.
 */
#include "common/vco_calib_constant.hpp"

namespace Numa {

using KVX_API::Status;

iVcoCalibConstant::~iVcoCalibConstant() = default;
Status iVcoCalibConstant::SetFrequencies(int, const double*) { return errorNotSupported; }
Status iVcoCalibConstant::SetValues(int, const float*) { return errorNotSupported; }
Status iVcoCalibConstant::LoadFromDevice() { return errorNotSupported; }
Status iVcoCalibConstant::StoreToDevice() { return errorNotSupported; }
Status iVcoCalibConstant::ImportFromFile(const char*) { return errorNotSupported; }
Status iVcoCalibConstant::ExportToFile(const char*) { return errorNotSupported; }

}  // namespace Numa
