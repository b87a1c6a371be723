// Defaults of the PRBS-comb and RF channel-response interfaces: not supported.
#include "common/phase_calib_constants.hpp"

namespace Numa {

using KVX_API::Status;

// Virtual, so an implementation can be deleted through a pointer to this interface.
iPRBSNormCalibConstant::~iPRBSNormCalibConstant() = default;
// The sizes are ignored and nothing is kept: 0 x 0 gets the same answer as any other size.
Status iPRBSNormCalibConstant::InitCalibData(std::uint32_t, std::uint32_t) { return errorNotSupported; }
Status iPRBSNormCalibConstant::SetCalibData(std::uint32_t, const VecReal32&, const VecReal32&, double, double, double,
                                            double, std::uint8_t)
{
    return errorNotSupported;
}
Status iPRBSNormCalibConstant::ReservedSlot4() { return errorNotSupported; }
// No output is written or checked, so even null pointers get the not-supported status here. A
// caller must test the status before it reads the arrays or passes them to delete[].
Status iPRBSNormCalibConstant::GetCalibData(std::int32_t, std::int32_t*, double**, float**, float**)
{
    return errorNotSupported;
}
Status iPRBSNormCalibConstant::ReservedSlot6() { return errorNotSupported; }
// Agrees with GetCalibData above: a table that overrides neither reports itself unusable and hands
// out no rows.
bool iPRBSNormCalibConstant::OkToUse() { return false; }
Status iPRBSNormCalibConstant::ReservedSlot8() { return errorNotSupported; }
Status iPRBSNormCalibConstant::ReservedSlot9() { return errorNotSupported; }
// A bool slot has no room for a status, so false stands for "not supported" and cannot be told
// apart from an ordinary false.
bool iPRBSNormCalibConstant::ReservedSlot10() { return false; }
Status iPRBSNormCalibConstant::LoadFromDevice() { return errorNotSupported; }
Status iPRBSNormCalibConstant::StoreToDevice() { return errorNotSupported; }
// The path is not looked at and no file is opened, so a null path is answered like any other.
Status iPRBSNormCalibConstant::ImportFromFile(const char*) { return errorNotSupported; }
Status iPRBSNormCalibConstant::ExportToFile(const char*) { return errorNotSupported; }

iHDRNormConstant::~iHDRNormConstant() = default;
Status iHDRNormConstant::InitCalibData(std::uint32_t, std::uint32_t) { return errorNotSupported; }
Status iHDRNormConstant::SetCalibData(std::uint32_t, const VecReal32&, const VecReal32&, double, double, double, double,
                                      std::uint8_t)
{
    return errorNotSupported;
}
Status iHDRNormConstant::ReservedSlot4() { return errorNotSupported; }
// As with the PRBS table, the five arguments stay untouched; pointers the caller left
// uninitialised are still uninitialised afterwards.
Status iHDRNormConstant::GetCalibData(std::int32_t, std::int32_t*, double**, float**, float**)
{
    return errorNotSupported;
}
Status iHDRNormConstant::ReservedSlot6() { return errorNotSupported; }
bool iHDRNormConstant::OkToUse() { return false; }
bool iHDRNormConstant::ReservedSlot8() { return false; }

iHighPhaseCalibConstant::~iHighPhaseCalibConstant() = default;
Status iHighPhaseCalibConstant::InitCalibData(std::uint32_t, std::uint32_t) { return errorNotSupported; }
Status iHighPhaseCalibConstant::SetCalibData(std::uint32_t, const VecReal32&, const VecReal32&, double, double, double,
                                             double, std::uint8_t)
{
    return errorNotSupported;
}
Status iHighPhaseCalibConstant::ReservedSlot4() { return errorNotSupported; }
// Allocates nothing, so after this status the caller has no arrays to release.
Status iHighPhaseCalibConstant::GetCalibData(std::int32_t, std::int32_t*, double**, float**, float**)
{
    return errorNotSupported;
}
Status iHighPhaseCalibConstant::ReservedSlot6() { return errorNotSupported; }
// The frequency is dropped, not stored; a table that measures at a chosen frequency has to
// override this and keep the value itself.
Status iHighPhaseCalibConstant::SetMeasurementFrequency(double) { return errorNotSupported; }
bool iHighPhaseCalibConstant::OkToUse() { return false; }
Status iHighPhaseCalibConstant::ReservedSlot9() { return errorNotSupported; }
Status iHighPhaseCalibConstant::ReservedSlot10() { return errorNotSupported; }
bool iHighPhaseCalibConstant::ReservedSlot11() { return false; }
Status iHighPhaseCalibConstant::LoadFromDevice() { return errorNotSupported; }
Status iHighPhaseCalibConstant::StoreToDevice() { return errorNotSupported; }
Status iHighPhaseCalibConstant::ImportFromFile(const char*) { return errorNotSupported; }
Status iHighPhaseCalibConstant::ExportToFile(const char*) { return errorNotSupported; }

iRFChanRespCalibConstant::~iRFChanRespCalibConstant() = default;
// Neither array is read, so a null pointer with a nonzero count does no harm at this level; an
// override has to do its own checks.
Status iRFChanRespCalibConstant::InitCalibData(std::uint8_t, std::uint32_t, const double*, std::uint32_t,
                                               const double*)
{
    return errorNotSupported;
}
Status iRFChanRespCalibConstant::SetCalibData(std::int32_t, std::int32_t, const float*) { return errorNotSupported; }
// The containers come by reference and are not cleared: whatever they held before the call is
// still there, so the status, not their size, tells whether data arrived.
Status iRFChanRespCalibConstant::GetCalibData(VecReal64&, VecReal64&, MatReal32&, MatReal32&)
{
    return errorNotSupported;
}
bool iRFChanRespCalibConstant::OkToUse() { return false; }
Status iRFChanRespCalibConstant::LoadFromDevice() { return errorNotSupported; }
Status iRFChanRespCalibConstant::StoreToDevice() { return errorNotSupported; }
Status iRFChanRespCalibConstant::ImportFromFile(const char*) { return errorNotSupported; }
Status iRFChanRespCalibConstant::ExportToFile(const char*) { return errorNotSupported; }
// Leaves the list as it was; a caller looping over it without testing the status would run over
// its old entries.
Status iRFChanRespCalibConstant::GetCalibFrequencies(VecReal64&) { return errorNotSupported; }

}  // namespace Numa
