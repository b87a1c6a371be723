// Defaults of the VNA one-port interface.
#include "common/vna_one_port_calib_constant.hpp"

namespace Numa {

using KVX_API::Status;

iVNAOnePortCalibConstant::~iVNAOnePortCalibConstant() = default;
Status iVNAOnePortCalibConstant::ReservedSlot1(std::int32_t, std::int32_t, void*) { return errorNotSupported; }
Status iVNAOnePortCalibConstant::SetSourceLevelInfo(std::int32_t, const KVX_API::VNASourceLevelInfo*)
{
    return errorNotSupported;
}
Status iVNAOnePortCalibConstant::SetSourceLevels(std::int32_t, double, double) { return errorNotSupported; }
// Does not forward to the overload with a configuration, so a class overriding only that one still
// refuses here. Such an override also hides this overload in calls made through the derived type.
Status iVNAOnePortCalibConstant::SetSourceLevels(double, double) { return errorNotSupported; }
Status iVNAOnePortCalibConstant::SetStandardData(std::int32_t, std::int32_t, std::int32_t, const double*,
                                                 const double*, const double*)
{
    return errorNotSupported;
}
Status iVNAOnePortCalibConstant::ReservedSlot6() { return errorNotSupported; }
Status iVNAOnePortCalibConstant::ReservedSlot7() { return errorNotSupported; }
// Reports the disabled state as a success; a null pointer is tolerated and changes only that
// nothing is written.
Status iVNAOnePortCalibConstant::GetEnabled(bool* enabled)
{
    if (enabled != nullptr)
        *enabled = false;
    return noError;
}
Status iVNAOnePortCalibConstant::SetEnabled(bool) { return errorNotSupported; }
Status iVNAOnePortCalibConstant::LoadFromDevice() { return errorNotSupported; }
Status iVNAOnePortCalibConstant::StoreToDevice() { return errorNotSupported; }
Status iVNAOnePortCalibConstant::ReservedSlot12(const void*) { return errorNotSupported; }
Status iVNAOnePortCalibConstant::ReservedSlot13(const void*) { return errorNotSupported; }
// A constant that does not consult GetEnabled: a derived class overriding only GetEnabled would
// report enabled there and still answer false here, so the two need overriding together.
bool iVNAOnePortCalibConstant::OkToUse() { return false; }

}  // namespace Numa
