#pragma once
// Attenuation and gain requests end in an integer chip code: a NaN or infinite request
// would pass every clamp into that conversion, so setters refuse it and keep their code.
#include <cmath>

#include "toolbelt/Log.hpp"

namespace KVX_API {

inline bool FiniteRequest(double value, const char* setter)
{
    if (std::isfinite(value))
        return true;
    KVX_LOG(LOG_ERROR, "%s(%f) - not a number of dB; setting kept", setter, value);
    return false;
}

}  // namespace KVX_API
