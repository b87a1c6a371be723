// Defaults of the calibration-table interfaces: what a family's table does not have
// answers 9901 ("not supported by this instrument"), 0.0 or false.
#include "common/calib_constant_interfaces.hpp"

namespace Numa {

using KVX_API::Status;

// Defaulted here and not in the class body, so the destructor's code is emitted with this file,
// and a library that derives a table from the interface has to link it.
iRefOscCalibConstant::~iRefOscCalibConstant() = default;
Status iRefOscCalibConstant::SetDACValue(std::int32_t) { return errorNotSupported; }
// The pointer is left unwritten, so the caller's variable keeps what it held before; test the
// status before using it.
Status iRefOscCalibConstant::GetDACValue(std::int32_t*) { return errorNotSupported; }

iLFPathGainCalibConstant::~iLFPathGainCalibConstant() = default;
// The number in a reserved name is the function's place among its class's definitions here,
// counted from 1 after the destructor. ReservedSlot7 below is likewise seventh, so inserting or
// reordering functions breaks the numbering.
Status iLFPathGainCalibConstant::ReservedSlot1(std::int32_t, std::int32_t, double) { return errorNotSupported; }
// There is no status beside the number: a table without this gain looks the same as one whose gain
// really is 0.0.
double iLFPathGainCalibConstant::GetVGARelativeGain(double) { return 0.0; }
double iLFPathGainCalibConstant::RFAttn1_dB(bool, float, double) { return 0.0; }
// Read as decibels, 0.0 is a ratio of 1, so adding it to a sum of gains changes nothing.
double iLFPathGainCalibConstant::RFAttn10_dB(bool, bool, double) { return 0.0; }
double iLFPathGainCalibConstant::RFAttn20_dB(bool, bool, double) { return 0.0; }
double iLFPathGainCalibConstant::GetLFPathGain(double, double) { return 0.0; }
double iLFPathGainCalibConstant::ReservedSlot7(std::int32_t, double) { return 0.0; }
Status iLFPathGainCalibConstant::ReservedSlot8(void*) { return errorNotSupported; }
Status iLFPathGainCalibConstant::GetCalibRefLevel(std::int32_t, std::int32_t, float*) { return errorNotSupported; }
Status iLFPathGainCalibConstant::SetVGAGains(std::int32_t, const float*) { return errorNotSupported; }
// Neither array is read and nothing is stored, so the caller keeps both buffers and can release
// them as usual.
Status iLFPathGainCalibConstant::SetCalibData(std::int32_t, std::int32_t, std::int32_t, const float*, const double*)
{
    return errorNotSupported;
}
// The count and the three array pointers stay unset. A caller that ignores the status would index
// through whatever its own pointers held.
Status iLFPathGainCalibConstant::GetCalibDataForPreamp(std::int32_t, bool, std::int32_t, std::int32_t*, float**,
                                                       double**, double**)
{
    return errorNotSupported;
}
Status iLFPathGainCalibConstant::GetCalibData(std::int32_t, std::int32_t, std::int32_t*, float**, double**, double**)
{
    return errorNotSupported;
}
Status iLFPathGainCalibConstant::SetGainRow(std::int32_t, std::int32_t, const float*) { return errorNotSupported; }
Status iLFPathGainCalibConstant::GetRowKeys(std::int32_t*, std::int32_t**) { return errorNotSupported; }
Status iLFPathGainCalibConstant::GetGainRowByKey(std::int32_t, std::int32_t*, float**, double**)
{
    return errorNotSupported;
}
Status iLFPathGainCalibConstant::GetGainRow(bool, std::int32_t*, float**, double**) { return errorNotSupported; }
// False here lets a caller tell an absent table from a real gain of 0.0, which the gain functions
// above cannot show.
bool iLFPathGainCalibConstant::IsLoaded() const { return false; }

iRFPathIFVGACalibConstant::~iRFPathIFVGACalibConstant() = default;
double iRFPathIFVGACalibConstant::GetRelativeGain(double) { return 0.0; }
Status iRFPathIFVGACalibConstant::Invalidate(std::int32_t) { return errorNotSupported; }
Status iRFPathIFVGACalibConstant::SetGains(std::int32_t, const float*) { return errorNotSupported; }
Status iRFPathIFVGACalibConstant::GetGains(std::int32_t*, float**) { return errorNotSupported; }
// None of the four flags is written, so false must not be read into them after a failure.
Status iRFPathIFVGACalibConstant::GetPathSettings(std::int32_t, bool*, bool*, bool*, bool*)
{
    return errorNotSupported;
}
Status iRFPathIFVGACalibConstant::ReservedSlot6(std::int32_t) { return errorNotSupported; }
// Every setting is refused, negative or not, which agrees with GetPathSettings having none to
// describe.
bool iRFPathIFVGACalibConstant::IsValidSetting(std::int32_t) { return false; }

iRFPathRFAttenCalibConstant::~iRFPathRFAttenCalibConstant() = default;
double iRFPathRFAttenCalibConstant::GetAttenuatorGain(double, double) { return 0.0; }

iRFPathGainCalibConstant::~iRFPathGainCalibConstant() = default;
double iRFPathGainCalibConstant::GetPathGainByIndex(std::int32_t, double) { return 0.0; }
// The flags and the frequency argument are ignored: all eight flag combinations give the same 0.0.
double iRFPathGainCalibConstant::GetPathGain(bool, bool, bool, double) { return 0.0; }
double iRFPathGainCalibConstant::GetFirstIFPathOffset() { return 0.0; }
bool iRFPathGainCalibConstant::IsVersion0Payload() { return false; }
// Does nothing, so the default GetFirstIFPathOffset still gives 0.0 afterwards, and no status
// tells the caller so.
void iRFPathGainCalibConstant::UpdateFirstIFPathOffset() {}
Status iRFPathGainCalibConstant::SetFrequencies(std::int32_t, const double*) { return errorNotSupported; }
Status iRFPathGainCalibConstant::SetGainTable(std::int32_t, std::int32_t, const float*) { return errorNotSupported; }
Status iRFPathGainCalibConstant::GetGainTable(std::int32_t, std::int32_t*, float**, double**)
{
    return errorNotSupported;
}
// Zero is an ordinary index and not an error mark: all eight flag combinations map to 0, yet the
// default GetPathSettings rejects index 0 too. Use a status or IsLoaded to learn whether a table
// exists.
std::int32_t iRFPathGainCalibConstant::GetPathIndex(bool, bool, bool) { return 0; }
Status iRFPathGainCalibConstant::ReservedSlot10() { return errorNotSupported; }
Status iRFPathGainCalibConstant::GetPathSettings(std::int32_t, bool*, bool*, bool*) { return errorNotSupported; }
bool iRFPathGainCalibConstant::ReservedSlot12() { return false; }
Status iRFPathGainCalibConstant::GetRefLevel(std::int32_t, float*) { return errorNotSupported; }
bool iRFPathGainCalibConstant::IsLoaded() const { return false; }
// Both edges stay unwritten on false, so they may be read only after a true result.
bool iRFPathGainCalibConstant::GetBandEdges(double, double*, double*) { return false; }

iRFPathGainNormCalibConstant::~iRFPathGainNormCalibConstant() = default;
float iRFPathGainNormCalibConstant::GetNormValue(std::int32_t) { return 0.0f; }
// Zero is not a neutral value on an absolute scale: 0 dBm is 1 mW, a plausible level that a caller
// could mistake for a measured one.
float iRFPathGainNormCalibConstant::GetInternalAlignmentAbsoluteLevel_dBm(bool, bool) { return 0.0f; }
Status iRFPathGainNormCalibConstant::PrepareCalibration(std::int32_t) { return errorNotSupported; }
Status iRFPathGainNormCalibConstant::GetCalibData(std::int32_t, double*, float*, float*, float*)
{
    return errorNotSupported;
}
// The values are dropped, so a later GetCalibData at its default fails as well and does not return
// them.
Status iRFPathGainNormCalibConstant::SetCalibData(std::int32_t, double, float, float, float)
{
    return errorNotSupported;
}
Status iRFPathGainNormCalibConstant::GetPathSettings(std::int32_t, bool*, bool*, bool*, bool*)
{
    return errorNotSupported;
}
Status iRFPathGainNormCalibConstant::ReservedSlot7() { return errorNotSupported; }
Status iRFPathGainNormCalibConstant::SetAlignmentData(std::int32_t, const float*) { return errorNotSupported; }
Status iRFPathGainNormCalibConstant::SetHeadroom(float, float) { return errorNotSupported; }
Status iRFPathGainNormCalibConstant::GetHeadroom(float*, float*) { return errorNotSupported; }
// With no return value the argument is discarded silently, unlike SetHeadroom, whose status
// reports the refusal.
void iRFPathGainNormCalibConstant::SetAuxValue(double) {}
void iRFPathGainNormCalibConstant::SetAlignmentTemperature(double) {}

iIFChanRespCalibConstant::~iIFChanRespCalibConstant() = default;
Status iIFChanRespCalibConstant::SetTableSize(std::int32_t, std::int32_t) { return errorNotSupported; }
Status iIFChanRespCalibConstant::SetRow(std::int32_t, double, double, double, std::int32_t, const float*)
{
    return errorNotSupported;
}
// Seven outputs stay untouched, the trailing flag included, so the status is the only result to
// rely on.
Status iIFChanRespCalibConstant::GetRow(std::int32_t, double*, double*, double*, std::int32_t*, float**, double*, bool*)
{
    return errorNotSupported;
}
Status iIFChanRespCalibConstant::GetRowBySide(bool, double*, double*, double*, std::int32_t*, float**, double*, bool*)
{
    return errorNotSupported;
}
// The difference comes back through the pointer and not as the result, so its absence can be told
// apart from a difference of 0.0.
Status iIFChanRespCalibConstant::GetIFChRespCalDiffMaxToCenter(std::int32_t, double*) { return errorNotSupported; }
bool iIFChanRespCalibConstant::IsLoaded() const { return false; }

iIFChanRespNormCalibConstant::~iIFChanRespNormCalibConstant() = default;
Status iIFChanRespNormCalibConstant::SetTableSize(std::int32_t, std::int32_t) { return errorNotSupported; }
// The vector is taken by reference and not looked at, so an empty one gets the same answer as a
// full row.
Status iIFChanRespNormCalibConstant::SetRow(std::int32_t, const VecReal32&, double, double, double, double, bool)
{
    return errorNotSupported;
}
Status iIFChanRespNormCalibConstant::ReservedSlot3() { return errorNotSupported; }
Status iIFChanRespNormCalibConstant::GetRow(std::int32_t, std::int32_t*, double**, float**)
{
    return errorNotSupported;
}
Status iIFChanRespNormCalibConstant::ReservedSlot5() { return errorNotSupported; }
Status iIFChanRespNormCalibConstant::ReservedSlot6() { return errorNotSupported; }
// The one reserved function of this class that returns bool, so it has no way to give the status
// its neighbours return.
bool iIFChanRespNormCalibConstant::ReservedSlot7() { return false; }

}  // namespace Numa
