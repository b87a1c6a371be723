/*
 * Supplies the fallback behaviour of two parallel LO1 output-power table interfaces, so that an
 * implementing class overrides just the operations it supports. Operations that set, look up or
 * transfer data answer errorNotSupported and leave their output arguments unwritten. The enabled
 * query is the exception: in both classes it goes through one shared helper and succeeds.
 */
#include "common/lo1_output_power_constant.hpp"

namespace Numa {

using KVX_API::Status;

namespace {

// A null out drops the answer and still returns 0, so the status does not tell whether a value was
// written.
Status lo1OutputPowerEnabledAnswer(bool* out, bool value)
{
    if (out != nullptr)
        *out = value;
    return 0;
}

}  // namespace

iLo1OutputPowerCalibConstant::~iLo1OutputPowerCalibConstant() = default;
Status iLo1OutputPowerCalibConstant::ReservedSlot1() { return errorNotSupported; }
Status iLo1OutputPowerCalibConstant::SetCalibData(int, const double*, const int*, const int*) { return errorNotSupported; }
Status iLo1OutputPowerCalibConstant::ReservedSlot3() { return errorNotSupported; }
Status iLo1OutputPowerCalibConstant::ReservedSlot4() { return errorNotSupported; }
// IsEnabled() is a virtual call, so a derived class that overrides it alone also changes what this
// reports.
Status iLo1OutputPowerCalibConstant::GetEnabled(bool* enabled) { return lo1OutputPowerEnabledAnswer(enabled, IsEnabled()); }
Status iLo1OutputPowerCalibConstant::SetEnabled(bool) { return errorNotSupported; }
// Neither output is written here; a caller has to check the status before using the level or the
// current selection.
Status iLo1OutputPowerCalibConstant::GetOutputLevel(double, int*, int*) { return errorNotSupported; }
Status iLo1OutputPowerCalibConstant::LoadFromDevice() { return errorNotSupported; }
Status iLo1OutputPowerCalibConstant::StoreToDevice() { return errorNotSupported; }
Status iLo1OutputPowerCalibConstant::ImportFromFile(const char*) { return errorNotSupported; }
Status iLo1OutputPowerCalibConstant::ExportToFile(const char*) { return errorNotSupported; }
bool iLo1OutputPowerCalibConstant::IsEnabled() { return false; }

iLo1MFCOutputPowerCalibConstant::~iLo1MFCOutputPowerCalibConstant() = default;
Status iLo1MFCOutputPowerCalibConstant::ReservedSlot1() { return errorNotSupported; }
Status iLo1MFCOutputPowerCalibConstant::SetCalibData(int, const double*, const int*, const int*)
{
    return errorNotSupported;
}
Status iLo1MFCOutputPowerCalibConstant::ReservedSlot3() { return errorNotSupported; }
Status iLo1MFCOutputPowerCalibConstant::ReservedSlot4() { return errorNotSupported; }
Status iLo1MFCOutputPowerCalibConstant::GetEnabled(bool* enabled)
{
    // Dispatches to this class's own IsEnabled(); the two interfaces are unrelated types and share
    // no state.
    return lo1OutputPowerEnabledAnswer(enabled, IsEnabled());
}
Status iLo1MFCOutputPowerCalibConstant::SetEnabled(bool) { return errorNotSupported; }
Status iLo1MFCOutputPowerCalibConstant::GetOutputLevel(double, int*, int*) { return errorNotSupported; }
Status iLo1MFCOutputPowerCalibConstant::LoadFromDevice() { return errorNotSupported; }
Status iLo1MFCOutputPowerCalibConstant::StoreToDevice() { return errorNotSupported; }
Status iLo1MFCOutputPowerCalibConstant::ImportFromFile(const char*) { return errorNotSupported; }
Status iLo1MFCOutputPowerCalibConstant::ExportToFile(const char*) { return errorNotSupported; }
bool iLo1MFCOutputPowerCalibConstant::IsEnabled() { return false; }

}  // namespace Numa
