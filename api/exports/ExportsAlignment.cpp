// Alignment state and run, the calibration warm-up sweep and the LO1 VCO table derivation.
#include "api/exports/ExportSupport.hpp"
#include "common/calibration_base.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

namespace {

// Runs f on the family's calibration object after the connection check; 302 without one
// (simulation has none).
template <class F> ReturnStatus withCalibration(F&& f) noexcept
{
    // The hold taken by withConnection lasts until f returns, so the connection object can't be
    // deleted while f uses cal. f must not store the reference for later, as nothing holds the
    // object after the call.
    return withConnection([&](cDataManager& d) -> int {
        CalibrationBase* cal = d.GetCalibration();
        if (cal == nullptr)
            return errorParameter;
        return f(*cal);
    });
}

}  // namespace

KVX_EXPORT ReturnStatus ALIGN_RunAlignment()
{
    // The hold is a count, not a lock: other exports may run beside an alignment, while a
    // disconnect or connect waits until this call has returned.
    return withConnection([](cDataManager& d) { return d.RunAlignment(); });
}
// An alias of the same function body, so both names share one check and one result. The parameter
// list is written out again and has to follow the target's when that changes.
KVX_SECOND_NAME(ReturnStatus, RunAlignment, ALIGN_RunAlignment, ());

KVX_EXPORT ReturnStatus ALIGN_GetAlignmentNeeded(bool* needed)
{
    return withConnection([&](cDataManager& d) { return d.IsAlignmentNeeded(needed); });
}
KVX_SECOND_NAME(ReturnStatus, IsAlignmentNeeded, ALIGN_GetAlignmentNeeded, (bool* needed));

KVX_EXPORT ReturnStatus ALIGN_GetWarmupStatus(bool* warmedUp)
{
    return withConnection([&](cDataManager& d) { return d.IsWarmedUp(warmedUp); });
}
KVX_SECOND_NAME(ReturnStatus, IsWarmedUp, ALIGN_GetWarmupStatus, (bool* warmedUp));

KVX_EXPORT ReturnStatus IsAligned(bool* aligned)
{
    return withConnection([&](cDataManager& d) { return d.IsAligned(aligned); });
}

KVX_EXPORT ReturnStatus GetMinutesForFirstAlignment(uint32_t* minutes)
{
    // The pointer is tested inside the lambda, after the connection check: a null pointer without
    // a connection answers 101, with one 302.
    return withCalibration([&](CalibrationBase& c) -> int {
        if (minutes == nullptr)
            return errorParameter;
        // The calibration object reports through a signed integer, so a local takes the value and
        // the caller's variable is written only on noError; on another status it keeps its old
        // content.
        std::int32_t m = 0;
        const Status st = c.GetMinutesForFirstAlignment(&m);
        if (st == noError)
            *minutes = static_cast<uint32_t>(m);
        return st;
    });
}

KVX_EXPORT ReturnStatus GetMinutesForOtherAlignment(uint32_t* minutes)
{
    return withCalibration([&](CalibrationBase& c) -> int {
        if (minutes == nullptr)
            return errorParameter;
        std::int32_t m = 0;
        const Status st = c.GetMinutesForOtherAlignment(&m);
        if (st == noError)
            *minutes = static_cast<uint32_t>(m);
        return st;
    });
}

KVX_EXPORT ReturnStatus Get_CAL_Warmup(bool* on)
{
    return withCalibration([&](CalibrationBase& c) -> int {
        if (on == nullptr)
            return errorParameter;
        return c.GetCalWarmup(on);
    });
}

KVX_EXPORT ReturnStatus Set_CAL_Warmup(bool on)
{
    return withCalibration([&](CalibrationBase& c) { return c.SetCalWarmup(on); });
}

KVX_EXPORT ReturnStatus CAL_LO1VCO_DeriveTuningTable()
{
    return withCalibration([](CalibrationBase& c) { return c.CAL_LO1VCO_DeriveTuningTable(); });
}
