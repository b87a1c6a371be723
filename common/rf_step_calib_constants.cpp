// Defaults of the step-table interfaces: what a table does not have answers 9901 ("not
// supported by this instrument"), the nominal 0.0 or false.
#include "common/rf_step_calib_constants.hpp"

namespace Numa {

using KVX_API::Status;

// Being the first virtual function that is neither inline nor pure, this out-of-line destructor
// also fixes where the Itanium C++ ABI emits the vtable: in this translation unit. The class stays
// abstract all the same, because its four storage operations are pure virtual.
iRFPathIFAttenCalibConstant::~iRFPathIFAttenCalibConstant() = default;
// The setting is ignored, so any input gives 0.0, NaN included. As a relative gain in dB that
// means no change: added to a sum of -12.5 dB it leaves -12.5 dB. The result alone cannot tell an
// absent table from a step that really measures 0 dB.
double iRFPathIFAttenCalibConstant::GetRelativeGain(double) { return 0.0; }
double iRFPathIFAttenCalibConstant::GetStepRelativeGain(double) { return 0.0; }
Status iRFPathIFAttenCalibConstant::SetNormData(std::int32_t, const float*) { return errorNotSupported; }
// Neither pointer is written, so the caller's count and array pointer keep their earlier contents
// and nothing is allocated for delete[]. Check the status before using either.
Status iRFPathIFAttenCalibConstant::GetNormData(std::int32_t*, float**) { return errorNotSupported; }
Status iRFPathIFAttenCalibConstant::GetPathSettings(std::int32_t, bool*, bool*, bool*, bool*)
{
    return errorNotSupported;
}
Status iRFPathIFAttenCalibConstant::ReservedSlot6(std::int32_t) { return errorNotSupported; }

iRFPathRF1dBAttenCalibConstant::~iRFPathRF1dBAttenCalibConstant() = default;
// Unlike the relative gains above, this is a gain of the path itself, so 0.0 reads as a path that
// neither amplifies nor attenuates, whatever the attenuation asked for.
double iRFPathRF1dBAttenCalibConstant::Gain_dB(bool, double, double) { return 0.0; }
Status iRFPathRF1dBAttenCalibConstant::InitCalibData(bool, std::int32_t, const double*) { return errorNotSupported; }
Status iRFPathRF1dBAttenCalibConstant::GetCalibRefLevel(std::int32_t, float*) { return errorNotSupported; }
Status iRFPathRF1dBAttenCalibConstant::SetCalibData(std::int32_t, std::int32_t, const float*, const double*)
{
    return errorNotSupported;
}
Status iRFPathRF1dBAttenCalibConstant::GetCalibDataForPreamp(std::int32_t, bool, std::int32_t*, float**, double**,
                                                             double**)
{
    return errorNotSupported;
}
Status iRFPathRF1dBAttenCalibConstant::GetCalibData(std::int32_t, std::int32_t*, float**, double**, double**)
{
    return errorNotSupported;
}
Status iRFPathRF1dBAttenCalibConstant::GetPathSettings(std::int32_t, bool*, bool*, bool*, bool*)
{
    return errorNotSupported;
}
Status iRFPathRF1dBAttenCalibConstant::ReservedSlot8() { return errorNotSupported; }
// Refuses every row, 0 included, so a loop that skips invalid rows does nothing until a derived
// class overrides this.
bool iRFPathRF1dBAttenCalibConstant::IsValidRow(std::int32_t) { return false; }
bool iRFPathRF1dBAttenCalibConstant::IsEnabled() { return false; }

iRFPathRF10dBAttenCalibConstant::~iRFPathRF10dBAttenCalibConstant() = default;
double iRFPathRF10dBAttenCalibConstant::Gain_dB(bool, bool, double) { return 0.0; }
Status iRFPathRF10dBAttenCalibConstant::InitCalibData(bool, std::int32_t, const double*) { return errorNotSupported; }
Status iRFPathRF10dBAttenCalibConstant::GetCalibRefLevel(std::int32_t, float*) { return errorNotSupported; }
Status iRFPathRF10dBAttenCalibConstant::SetCalibData(std::int32_t, std::int32_t, const float*, const double*)
{
    return errorNotSupported;
}
Status iRFPathRF10dBAttenCalibConstant::GetCalibData(std::int32_t, std::int32_t*, float**, double**, double**)
{
    return errorNotSupported;
}
Status iRFPathRF10dBAttenCalibConstant::GetPathSettings(std::int32_t, bool*, bool*, bool*, bool*)
{
    return errorNotSupported;
}
Status iRFPathRF10dBAttenCalibConstant::ReservedSlot7() { return errorNotSupported; }
bool iRFPathRF10dBAttenCalibConstant::IsValidRow(std::int32_t) { return false; }

iRFPathRF20dBAttenCalibConstant::~iRFPathRF20dBAttenCalibConstant() = default;
// Here the value is a change of gain, so 0.0 says that switching the attenuator in alters nothing;
// both states of the flag get the same answer.
double iRFPathRF20dBAttenCalibConstant::Gain_dB(bool, bool, double) { return 0.0; }
Status iRFPathRF20dBAttenCalibConstant::InitCalibData(bool, std::int32_t, const double*) { return errorNotSupported; }
Status iRFPathRF20dBAttenCalibConstant::GetCalibRefLevel(std::int32_t, float*) { return errorNotSupported; }
Status iRFPathRF20dBAttenCalibConstant::SetCalibData(std::int32_t, std::int32_t, const float*, const double*)
{
    return errorNotSupported;
}
Status iRFPathRF20dBAttenCalibConstant::GetCalibData(std::int32_t, std::int32_t*, float**, double**, double**)
{
    return errorNotSupported;
}
// The four flags are left as they were, so on this status they must not be used to set switches.
Status iRFPathRF20dBAttenCalibConstant::GetPathSettings(std::int32_t, bool*, bool*, bool*, bool*)
{
    return errorNotSupported;
}
Status iRFPathRF20dBAttenCalibConstant::ReservedSlot7() { return errorNotSupported; }
bool iRFPathRF20dBAttenCalibConstant::IsValidRow(std::int32_t) { return false; }

}  // namespace Numa
