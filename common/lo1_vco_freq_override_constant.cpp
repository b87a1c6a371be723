/*
 * Supplies the answers of an LO1 override table that is disabled and has no entries. A caller that
 * loops up to the count never asks for an entry, and transfers or switching answer
 * errorNotSupported.
 */
#include "common/lo1_vco_freq_override_constant.hpp"

namespace Numa {

using KVX_API::Status;

iLo1VcoFreqOverrideCalibConstant::~iLo1VcoFreqOverrideCalibConstant() = default;
Status iLo1VcoFreqOverrideCalibConstant::ExportCSV(std::string) { return errorNotSupported; }
Status iLo1VcoFreqOverrideCalibConstant::ImportCSV(std::string) { return errorNotSupported; }
Status iLo1VcoFreqOverrideCalibConstant::ReservedSlot3() { return errorNotSupported; }
Status iLo1VcoFreqOverrideCalibConstant::ReservedSlot4() { return errorNotSupported; }
Status iLo1VcoFreqOverrideCalibConstant::GetEnabled(bool* enabled)
{
    // Asks the virtual IsEnabled(), so overriding that is enough; a null pointer skips the write
    // and still returns 0.
    if (enabled != nullptr)
        *enabled = IsEnabled();
    return 0;
}
Status iLo1VcoFreqOverrideCalibConstant::SetEnabled(bool) { return errorNotSupported; }
Status iLo1VcoFreqOverrideCalibConstant::LoadFromDevice() { return errorNotSupported; }
Status iLo1VcoFreqOverrideCalibConstant::StoreToDevice() { return errorNotSupported; }
Status iLo1VcoFreqOverrideCalibConstant::ImportFromFile(const char*) { return errorNotSupported; }
Status iLo1VcoFreqOverrideCalibConstant::ExportToFile(const char*) { return errorNotSupported; }
bool iLo1VcoFreqOverrideCalibConstant::IsEnabled() { return false; }
int iLo1VcoFreqOverrideCalibConstant::GetCount() { return 0; }
// With a count of 0 every index is out of range, hence the parameter error instead of
// errorNotSupported.
Status iLo1VcoFreqOverrideCalibConstant::GetEntry(int, double*, double*, double*, int*) { return errorParameter; }

}  // namespace Numa
