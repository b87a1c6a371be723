// Defaults of the control channel: a stand-in without a cal-config store, auxiliary data,
// time stamps or capture answers 9901. Defined beside the interface so that every library
// calling through it (the back-ends read and write cal-config blocks) finds its type here.
#include "common/cUSBControlBase.hpp"

#include "kvx_status.h"

namespace KVX_API {

std::int32_t cUSBControlBase::CalConfigWrite(std::uint32_t, int, const std::uint8_t*) { return errorNotSupported; }
std::int32_t cUSBControlBase::CalConfigRead(std::uint32_t, std::uint32_t*, std::uint8_t**) { return errorNotSupported; }
int cUSBControlBase::ReadAuxilliaryData(std::uint16_t, std::uint16_t, std::vector<std::uint16_t>&)
{
    return errorNotSupported;
}
std::int32_t cUSBControlBase::ReadInlineTimestamps(std::vector<std::uint64_t>&) { return errorNotSupported; }
std::int32_t cUSBControlBase::GetCaptureADCData(std::int16_t*, int, std::uint16_t*, bool, bool)
{
    return errorNotSupported;
}
bool cUSBControlBase::GetLog() { return false; }

}  // namespace KVX_API
