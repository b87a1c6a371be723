// Tracking-generator exports (TRKGEN_ and the older names with Tg), with the TG/VNA
// selection and VNA mode switches that work without the connection check.
#include "api/exports/ExportSupport.hpp"
#include "common/chw.hpp"
#include "rfcontrol/RFControl.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

// Gives false both when there is no hardware object and when the hardware reports no generator, so
// callers need no null check of their own on GetHW().
bool tgInstalled(cDataManager& d)
{
    cHW* hw = d.GetHW();
    return hw != nullptr && hw->IsTgInstalled();
}

// Runs f on the connection object without the connection check; 101 without one.
template <class F> ReturnStatus withObject(F&& f) noexcept
{
    // withObject is noexcept, so an exception that got past guarded would end the process. That is
    // why withInstance runs inside guarded and not around it.
    return guarded([&]() -> int {
        // The null object is dealt with here, which lets f take a reference.
        return withInstance([&](cDataManager* d) -> int { return d == nullptr ? errorNotConnected : f(*d); });
    });
}

}  // namespace

KVX_EXPORT ReturnStatus TRKGEN_GetHwInstalled(bool* installed)
{
    return withConnection([&](cDataManager& d) -> int {
        // The pointer is tested inside the lambda, so the connection check comes first and its
        // failure is reported ahead of errorParameter.
        if (installed == nullptr)
            return errorParameter;
        *installed = tgInstalled(d);
        // A missing generator is a normal answer: *installed is false and the status is still 0.
        return 0;
    });
}
// The parameter list is repeated here, so a changed signature of TRKGEN_GetHwInstalled has to be
// changed in this line as well.
KVX_SECOND_NAME(ReturnStatus, GetTgInstalled, TRKGEN_GetHwInstalled, (bool* installed));

KVX_EXPORT ReturnStatus TRKGEN_SetEnable(bool enable)
{
    return withConnection([&](cDataManager& d) { return d.SetTgEnable(enable); });
}
KVX_SECOND_NAME(ReturnStatus, SetTgEnable, TRKGEN_SetEnable, (bool enable));

KVX_EXPORT ReturnStatus TRKGEN_GetEnable(bool* enabled)
{
    return withConnection([&](cDataManager& d) { return d.GetTgEnable(enabled); });
}
KVX_SECOND_NAME(ReturnStatus, GetTgEnable, TRKGEN_GetEnable, (bool* enabled));

KVX_EXPORT ReturnStatus TRKGEN_SetOutputLevel(double level)
{
    return withConnection([&](cDataManager& d) { return d.SetTgOutputLevel(level); });
}
KVX_SECOND_NAME(ReturnStatus, SetTgOutputLevel, TRKGEN_SetOutputLevel, (double level));

KVX_EXPORT ReturnStatus TRKGEN_GetOutputLevel(double* level)
{
    return withConnection([&](cDataManager& d) { return d.GetTgOutputLevel(level); });
}
KVX_SECOND_NAME(ReturnStatus, GetTgOutputLevel, TRKGEN_GetOutputLevel, (double* level));

KVX_EXPORT ReturnStatus TRKGEN_SetBridgeSelect(uint32_t path)
{
    return withConnection([&](cDataManager& d) { return d.SetTgBridgeSelect(path); });
}
KVX_SECOND_NAME(ReturnStatus, SetTgBridgeSelect, TRKGEN_SetBridgeSelect, (uint32_t path));

KVX_EXPORT ReturnStatus TRKGEN_GetBridgeSelect(uint32_t* path)
{
    return withConnection([&](cDataManager& d) { return d.GetTgBridgeSelect(path); });
}
KVX_SECOND_NAME(ReturnStatus, GetTgBridgeSelect, TRKGEN_GetBridgeSelect, (uint32_t * path));

KVX_EXPORT ReturnStatus SetTgEnableChangeCallback(TRKGEN_EnableChangeCallback callback)
{
    return withConnection([&](cDataManager& d) { return d.SetTgEnableChangeCallback(callback); });
}

KVX_EXPORT ReturnStatus SetTgFreq(double freq)
{
    return withConnection([&](cDataManager& d) { return d.SetTgFreq(freq); });
}

KVX_EXPORT ReturnStatus GetTgFreq(double* freq)
{
    return withConnection([&](cDataManager& d) { return d.GetTgFreq(freq); });
}

KVX_EXPORT ReturnStatus GetTgLoLocked(bool* locked)
{
    return withConnection([&](cDataManager& d) -> int {
        if (locked == nullptr)
            return errorParameter;
        // Without an RF control object the lock reads as false with status 0, so false means
        // either not locked or nothing there to lock.
        RFControl* rf = d.RF();
        *locked = rf != nullptr && rf->TGLocked();
        return 0;
    });
}

KVX_EXPORT ReturnStatus SetTgBridgeEnable(bool enable)
{
    return withConnection([&](cDataManager& d) { return d.SetTgBridgeEnable(enable); });
}

KVX_EXPORT ReturnStatus GetTgBridgeEnable(bool* enabled)
{
    return withConnection([&](cDataManager& d) { return d.GetTgBridgeEnable(enabled); });
}

KVX_EXPORT ReturnStatus SetTgOutputLevelInternal(double level)
{
    return withConnection([&](cDataManager& d) { return d.SetTgOutputLevelInternal(level); });
}

// Hands over the sweep's settings without starting it. TgSweepRun takes no arguments, so the
// settings have to be given here before it is called.
KVX_EXPORT ReturnStatus SetTgSweepParams(double start, double stop, uint32_t points, uint32_t dwellUs)
{
    return withConnection([&](cDataManager& d) { return d.SetTgSweepParams(start, stop, points, dwellUs); });
}

KVX_EXPORT ReturnStatus TgSweepRun(void)
{
    return withConnection([&](cDataManager& d) { return d.TgSweepRun(); });
}

KVX_EXPORT ReturnStatus TgSweepStop(void)
{
    return withConnection([&](cDataManager& d) { return d.TgSweepStop(); });
}

KVX_EXPORT ReturnStatus SetTGVNASelect(bool select)
{
    return withObject([&](cDataManager& d) -> int {
        RFControl* rf = d.RF();
        // Without a generator or RF control the request is dropped with status 0, so a 0 does not
        // prove that the selection was made.
        if (!tgInstalled(d) || rf == nullptr)
            return 0;
        rf->SetTGVNASelect(select);
        return 0;
    });
}

// The selection goes to the output; the status is 0 (not the selection).
KVX_EXPORT ReturnStatus GetTGVNASelect(bool* selected)
{
    return withObject([&](cDataManager& d) -> int {
        // Tested before the hardware, so a null output gives errorParameter even on an instrument
        // without a generator.
        if (selected == nullptr)
            return errorParameter;
        RFControl* rf = d.RF();
        // Here the status is 0 and *selected keeps what the caller had in it, so the caller should
        // give it a value beforehand.
        if (!tgInstalled(d) || rf == nullptr)
            return 0;
        *selected = rf->GetTGVNASelect();
        return 0;
    });
}

KVX_EXPORT ReturnStatus SetEnableVnaMode(bool enable)
{
    // The same quiet skip as in SetTGVNASelect, but with no test of RF(), because the call goes to
    // the connection object itself.
    return withObject([&](cDataManager& d) -> int { return tgInstalled(d) ? d.SetEnableVnaMode(enable) : 0; });
}

// Returns the mode itself and not a status, so guarded does not fit and the function has its own
// try block. False covers four cases: mode off, no connection object, no generator, or an
// exception.
KVX_EXPORT bool GetEnableVnaMode(void)
{
    try {
        return withInstance([](cDataManager* d) {
            // The status of GetEnableVnaMode is not looked at; if that call fails without writing,
            // the starting value makes the answer false.
            bool on = false;
            if (d != nullptr && tgInstalled(*d))
                d->GetEnableVnaMode(&on);
            return on;
        });
    } catch (...) {
        return false;
    }
}
