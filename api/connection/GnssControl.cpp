#include "api/connection/GnssControl.hpp"

namespace KVX_API {

Status GnssControl::GetEnable(bool* enabled) const
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = false;
    return noError;
}

Status GnssControl::SetEnable(bool) { return errorNotSupported; }

Status GnssControl::GetAntennaPower(bool* on) const
{
    if (on == nullptr)
        return errorParameter;
    *on = false;
    return noError;
}

Status GnssControl::SetAntennaPower(bool) { return errorNotSupported; }
Status GnssControl::SendControlMessage(const char*, std::uint32_t) { return errorNotSupported; }
Status GnssControl::RetrieveDataMessage(char*, std::int32_t, std::uint32_t) { return errorNotSupported; }
Status GnssControl::ResetIO(bool) { return errorNotSupported; }

Status GnssControl::GetFreqRefCorrectionStatus(std::uint32_t* state, std::uint32_t* value) const
{
    if (state == nullptr || value == nullptr)
        return errorParameter;
    *state = 0;
    *value = 0;
    return errorGNSSNotEnabled;
}

}  // namespace KVX_API
