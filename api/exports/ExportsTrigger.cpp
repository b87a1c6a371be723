// Trigger exports: mode, source, transition, IF power level, position, force and time.
#include "api/exports/ExportSupport.hpp"
#include "toolbelt/Log.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

// The setters in this group add no checks of their own beyond the connection: the value goes on
// unchanged and the connection object's status comes back to the client.
KVX_EXPORT ReturnStatus TRIG_SetTriggerSource(uint32_t source)
{
    return withConnection([&](cDataManager& d) { return d.SetTriggerSource(source); });
}
KVX_SECOND_NAME(ReturnStatus, SetTriggerSource, TRIG_SetTriggerSource, (uint32_t));

KVX_EXPORT ReturnStatus TRIG_GetTriggerSource(uint32_t* source)
{
    return withConnection([&](cDataManager& d) -> int {
        // TriggerSource() returns its value and never sees the pointer, so a null has to be
        // stopped here, before the write.
        if (source == nullptr)
            return errorParameter;
        *source = d.TriggerSource();
        // Logged after the write because it prints the value back from *source; the cast matches
        // the %d format.
        KVX_LOG(LOG_TRACE, "-cDataManager::GetTriggerSource()=%d", static_cast<int>(*source));
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetTriggerSource, TRIG_GetTriggerSource, (uint32_t*));

KVX_EXPORT ReturnStatus TRIG_SetTriggerTransition(uint32_t transition)
{
    return withConnection([&](cDataManager& d) { return d.SetTriggerTransition(transition); });
}
KVX_SECOND_NAME(ReturnStatus, SetTriggerTransition, TRIG_SetTriggerTransition, (uint32_t));

KVX_EXPORT ReturnStatus TRIG_GetTriggerTransition(uint32_t* transition)
{
    return withConnection([&](cDataManager& d) -> int {
        if (transition == nullptr)
            return errorParameter;
        *transition = d.TriggerTransition();
        KVX_LOG(LOG_TRACE, "-cDataManager::GetTriggerTransition()=%d", static_cast<int>(*transition));
        return 0;
    });
}
KVX_SECOND_NAME(ReturnStatus, GetTriggerTransition, TRIG_GetTriggerTransition, (uint32_t*));

KVX_EXPORT ReturnStatus TRIG_SetIFPowerTriggerLevel(double level)
{
    return withConnection([&](cDataManager& d) { return d.SetIFPowerTriggerLevel(level); });
}
// A plain forwarding function and not a KVX_SECOND_NAME line. The connection check happens once,
// inside the TRIG_ function.
KVX_EXPORT ReturnStatus SetIFPowerTriggerLevel(double level) { return TRIG_SetIFPowerTriggerLevel(level); }

KVX_EXPORT ReturnStatus TRIG_GetIFPowerTriggerLevel(double* level)
{
    return withConnection([&](cDataManager& d) -> int {
        if (level == nullptr)
            return errorParameter;
        *level = d.IFPowerTriggerLevel();
        // The log rounds to two decimals while the caller gets the full value: a level of -30.456
        // is logged as -30.46.
        KVX_LOG(LOG_TRACE, "-cDataManager::GetIFPowerTriggerLevel()=%1.2f", *level);
        return 0;
    });
}
KVX_EXPORT ReturnStatus GetIFPowerTriggerLevel(double* level) { return TRIG_GetIFPowerTriggerLevel(level); }

KVX_EXPORT ReturnStatus TRIG_GetTriggerPositionPercent(double* trigPosPercent)
{
    return withConnection([&](cDataManager& d) -> int {
        if (trigPosPercent == nullptr)
            return errorParameter;
        // Unlike the source, transition and level getters, this one lets the connection object
        // fill the output, so its status is passed on and not replaced by 0.
        return d.GetTriggerPositionPercent(trigPosPercent);
    });
}
KVX_EXPORT ReturnStatus GetTriggerPositionPercent(double* trigPosPercent)
{
    return TRIG_GetTriggerPositionPercent(trigPosPercent);
}

KVX_EXPORT ReturnStatus TRIG_ForceTrigger(void)
{
    return withConnection([](cDataManager& d) { return d.ForceTrigger(); });
}
KVX_EXPORT ReturnStatus ForceTrigger(void) { return TRIG_ForceTrigger(); }

KVX_EXPORT ReturnStatus TRIG_SetTriggerTime(int64_t startTimeSec, uint64_t startTimeNsec, uint64_t repeatTimeNsec)
{
    // The three parts go on as given, with no carry from nanoseconds into seconds: 1 s and
    // 1500000000 ns arrive as just those two numbers, not as 2 s and 500000000 ns.
    return withConnection(
        [&](cDataManager& d) { return d.SetTriggerTime(startTimeSec, startTimeNsec, repeatTimeNsec); });
}

KVX_EXPORT ReturnStatus TRIG_GetTriggerTime(int64_t* startTimeSec, uint64_t* startTimeNsec, uint64_t* repeatTimeNsec)
{
    return withConnection(
        [&](cDataManager& d) { return d.GetTriggerTime(startTimeSec, startTimeNsec, repeatTimeNsec); });
}

// Kept for older clients: only the connection check.
KVX_EXPORT ReturnStatus TRIG_SetTriggerEachStitch(void)
{
    // The lambda ignores the connection object and returns 0, so no trigger setting changes.
    return withConnection([](cDataManager&) { return 0; });
}

KVX_EXPORT ReturnStatus TRIG_SetTriggerMode(uint32_t mode)
{
    return withConnection([&](cDataManager& d) { return d.SetTriggerMode(mode); });
}
KVX_SECOND_NAME(ReturnStatus, SetTriggerMode, TRIG_SetTriggerMode, (uint32_t));

KVX_EXPORT ReturnStatus TRIG_GetTriggerMode(uint32_t* mode)
{
    // Works like TRIG_GetTriggerSource but writes no trace line.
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
    // There is no range check at this level: a value such as 150 is handed on, and the client gets
    // whatever status SetTriggerPositionPercent gives for it.
    return withConnection([&](cDataManager& d) { return d.SetTriggerPositionPercent(trigPosPercent); });
}
KVX_SECOND_NAME(ReturnStatus, SetTriggerPositionPercent, TRIG_SetTriggerPositionPercent, (double));
