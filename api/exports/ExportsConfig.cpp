// Configuration and trigger exports.
#include <cmath>

#include "ExportSupport.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

// The preset values come from the family's limits.
KVX_EXPORT ReturnStatus CONFIG_Preset(void)
{
    return withConnection([](cDataManager& d) -> int {
        const HardwareLimits& l = d.Limits();
        Status st = d.SetTriggerMode(0);
        if (const Status s = d.SetCenterFreq(l.PresetCenterFreq); st == 0)
            st = s;
        if (const Status s = d.SetReferenceLevel(l.PresetRefLevel); st == 0)
            st = s;
        if (const Status s = d.SetIQBandwidth(l.PresetIQBandwidth); st == 0)
            st = s;
        if (const Status s = d.SetIQRecordLength(l.PresetRecordLength); st == 0)
            st = s;
        return st;
    });
}
KVX_SECOND_NAME(ReturnStatus, Preset, CONFIG_Preset, (void));

KVX_EXPORT ReturnStatus CONFIG_SetReferenceLevel(double refLevel)
{
    return withConnection([&](cDataManager& d) { return d.SetReferenceLevel(refLevel); });
}
KVX_SECOND_NAME(ReturnStatus, SetReferenceLevel, CONFIG_SetReferenceLevel, (double));

KVX_EXPORT ReturnStatus CONFIG_GetReferenceLevel(double* refLevel)
{
    return withConnection([&](cDataManager& d) { return d.GetReferenceLevel(refLevel); });
}
KVX_SECOND_NAME(ReturnStatus, GetReferenceLevel, CONFIG_GetReferenceLevel, (double*));

KVX_EXPORT ReturnStatus CONFIG_GetMaxCenterFreq(double* maxCF)
{
    return withConnection([&](cDataManager& d) -> int {
        if (maxCF == nullptr)
            return errorParameter;
        *maxCF = d.Limits().MaxCenterFreq;
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetMaxCenterFreq, CONFIG_GetMaxCenterFreq, (double*));

KVX_EXPORT ReturnStatus CONFIG_GetMinCenterFreq(double* minCF)
{
    return withConnection([&](cDataManager& d) -> int {
        if (minCF == nullptr)
            return errorParameter;
        *minCF = d.Limits().MinCenterFreq;
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetMinCenterFreq, CONFIG_GetMinCenterFreq, (double*));

KVX_EXPORT ReturnStatus CONFIG_SetCenterFreq(double cf)
{
    return withConnection([&](cDataManager& d) -> int {
        if (!std::isfinite(cf))
            return errorParameter;
        return d.SetCenterFreq(cf);
    });
}
KVX_SECOND_NAME(ReturnStatus, SetCenterFreq, CONFIG_SetCenterFreq, (double));

KVX_EXPORT ReturnStatus CONFIG_GetCenterFreq(double* cf)
{
    return withConnection([&](cDataManager& d) { return d.GetCenterFreq(cf); });
}
KVX_SECOND_NAME(ReturnStatus, GetCenterFreq, CONFIG_GetCenterFreq, (double*));

KVX_EXPORT ReturnStatus CONFIG_SetExternalRefEnable(bool exRefEn)
{
    return withConnection([&](cDataManager& d) { return d.SetExternalRefEnable(exRefEn); });
}
KVX_SECOND_NAME(ReturnStatus, SetExternalRefEnable, CONFIG_SetExternalRefEnable, (bool));

KVX_EXPORT ReturnStatus CONFIG_GetExternalRefEnable(bool* exRefEn)
{
    return withConnection([&](cDataManager& d) { return d.GetExternalRefEnable(exRefEn); });
}
KVX_SECOND_NAME(ReturnStatus, GetExternalRefEnable, CONFIG_GetExternalRefEnable, (bool*));

KVX_EXPORT ReturnStatus CONFIG_GetAutoAttenuationEnable(bool* enable)
{
    return withConnection([&](cDataManager& d) { return d.GetAutoAttenuationMode(enable); });
}
KVX_SECOND_NAME(ReturnStatus, GetAutoAttenuationMode, CONFIG_GetAutoAttenuationEnable, (bool*));

KVX_EXPORT ReturnStatus CONFIG_SetAutoAttenuationEnable(bool enable)
{
    return withConnection([&](cDataManager& d) { return d.SetAutoAttenuationMode(enable); });
}
KVX_SECOND_NAME(ReturnStatus, SetAutoAttenuationMode, CONFIG_SetAutoAttenuationEnable, (bool));

KVX_EXPORT ReturnStatus CONFIG_GetRFPreampEnable(bool* enable)
{
    return withConnection([&](cDataManager& d) { return d.GetPreampEnable(enable); });
}
KVX_SECOND_NAME(ReturnStatus, GetPreampEnable, CONFIG_GetRFPreampEnable, (bool*));

KVX_EXPORT ReturnStatus CONFIG_SetRFPreampEnable(bool enable)
{
    return withConnection([&](cDataManager& d) { return d.SetPreampEnable(enable); });
}
KVX_SECOND_NAME(ReturnStatus, SetPreampEnable, CONFIG_SetRFPreampEnable, (bool));

KVX_EXPORT ReturnStatus CONFIG_GetRFInputEnable(bool* enable)
{
    return withConnection([&](cDataManager& d) { return d.GetInputEnable(enable); });
}
KVX_SECOND_NAME(ReturnStatus, GetInputEnable, CONFIG_GetRFInputEnable, (bool*));

KVX_EXPORT ReturnStatus CONFIG_SetRFInputEnable(bool enable)
{
    return withConnection([&](cDataManager& d) { return d.SetInputEnable(enable); });
}
KVX_SECOND_NAME(ReturnStatus, SetInputEnable, CONFIG_SetRFInputEnable, (bool));

KVX_EXPORT ReturnStatus CONFIG_GetRFAttenuator(double* value)
{
    return withConnection([&](cDataManager& d) { return d.GetRFAttenuator(value); });
}
KVX_SECOND_NAME(ReturnStatus, GetRFAttenuator, CONFIG_GetRFAttenuator, (double*));

KVX_EXPORT ReturnStatus CONFIG_SetRFAttenuator(double value)
{
    return withConnection([&](cDataManager& d) { return d.SetRFAttenuator(value); });
}
KVX_SECOND_NAME(ReturnStatus, SetRFAttenuator, CONFIG_SetRFAttenuator, (double));

KVX_EXPORT ReturnStatus TRIG_SetTriggerMode(uint32_t mode)
{
    return withConnection([&](cDataManager& d) { return d.SetTriggerMode(mode); });
}
KVX_SECOND_NAME(ReturnStatus, SetTriggerMode, TRIG_SetTriggerMode, (uint32_t));

KVX_EXPORT ReturnStatus TRIG_GetTriggerMode(uint32_t* mode)
{
    return withConnection([&](cDataManager& d) -> int {
        if (mode == nullptr)
            return errorParameter;
        *mode = d.TriggerMode();
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetTriggerMode, TRIG_GetTriggerMode, (uint32_t*));

KVX_EXPORT ReturnStatus TRIG_SetTriggerPositionPercent(double trigPosPercent)
{
    return withConnection([&](cDataManager& d) { return d.SetTriggerPositionPercent(trigPosPercent); });
}
KVX_SECOND_NAME(ReturnStatus, SetTriggerPositionPercent, TRIG_SetTriggerPositionPercent, (double));
