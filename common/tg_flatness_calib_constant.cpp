// Defaults of the tracking-generator flatness interface.
#include "common/tg_flatness_calib_constant.hpp"

namespace Numa {

using KVX_API::Status;

iTGFlatnessCalibConstant::~iTGFlatnessCalibConstant() = default;
// Despite the name the result is a status, not a gain. The three outputs stay unwritten, so they
// hold usable settings only when an override reports success.
Status iTGFlatnessCalibConstant::Gain_dB(double, double, std::int32_t*, std::int32_t*, std::int32_t*)
{
    return errorNotSupported;
}
Status iTGFlatnessCalibConstant::ReservedSlot2(double, double, double) { return errorNotSupported; }
Status iTGFlatnessCalibConstant::ReservedSlot3(void*, void*, void*) { return errorNotSupported; }
Status iTGFlatnessCalibConstant::ReservedSlot4(std::int32_t, void*) { return errorNotSupported; }
Status iTGFlatnessCalibConstant::GetAttenDacTable(std::int32_t, std::int32_t*, std::int32_t**)
{
    return errorNotSupported;
}
Status iTGFlatnessCalibConstant::SetAttenDacTable(std::int32_t, std::int32_t, const std::int32_t*)
{
    return errorNotSupported;
}
Status iTGFlatnessCalibConstant::ReservedSlot7() { return errorNotSupported; }
Status iTGFlatnessCalibConstant::ReservedSlot8() { return errorNotSupported; }
Status iTGFlatnessCalibConstant::ReservedSlot9(void*) { return errorNotSupported; }
Status iTGFlatnessCalibConstant::ReservedSlot10() { return errorNotSupported; }
// Succeeds where its neighbours refuse, since disabled is a complete answer for an absent table. A
// null pointer is skipped and still yields noError.
Status iTGFlatnessCalibConstant::GetEnabled(bool* enabled)
{
    if (enabled != nullptr)
        *enabled = false;
    return noError;
}
// Refuses false as well as true, so even requesting the state GetEnabled already reports returns
// an error.
Status iTGFlatnessCalibConstant::SetEnabled(bool) { return errorNotSupported; }

}  // namespace Numa
