#include "common/diagnostics_base.hpp"

namespace KVX_API {

DiagnosticsBase::~DiagnosticsBase() = default;

EST_TestLimits& DiagnosticsBase::LimitsOf(EST_TestId id)
{
    return limits.try_emplace(id, EST_TestLimits {}).first->second;
}

bool DiagnosticsBase::SetLimit(EST_TestId id, int index, double value)
{
    if (index < 0 || index >= EST_TestLimits::kCount)
        return false;
    LimitsOf(id).value[index] = value;
    return true;
}

bool DiagnosticsBase::GetLimit(EST_TestId id, int index, double* value)
{
    if (index < 0 || index >= EST_TestLimits::kCount || value == nullptr)
        return false;
    *value = LimitsOf(id).value[index];
    return true;
}

}  // namespace KVX_API
