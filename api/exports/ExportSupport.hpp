#pragma once
// Shared plumbing of the C exports: the connection object, the check every instrument
// export starts with, and the guard that turns any escaping exception into a status.
#include <cstring>
#include <new>
#include <stdexcept>

#include "connection/cDataManager.hpp"
#include "kvx_api.h"
#include "measurement/MeasurementManager.hpp"

#define KVX_EXPORT extern "C" __attribute__((visibility("default")))
// A second exported name for the same function (must be in the defining file).
#define KVX_SECOND_NAME(type, name, target, params) \
    extern "C" __attribute__((visibility("default"), alias(#target))) type name params

namespace KVX_API::exports {

inline cDataManager* dm() { return cDataManager::Instance(); }

// The connection's measurement manager; a connection always has one.
inline MeasurementManager& measurements(cDataManager& d)
{
    MeasurementManager* m = d.GetMeasurementManager();
    if (m == nullptr)
        throw std::logic_error("no measurement manager");
    return *m;
}

template <class F>
ReturnStatus guarded(F&& f) noexcept
{
    try {
        return static_cast<ReturnStatus>(f());
    } catch (const std::bad_alloc&) {
        return errorBufferAllocFailed;
    } catch (...) {
        return errorFailed;
    }
}

// Runs f on the connection object after the connection check; 101 without one.
template <class F>
ReturnStatus withConnection(F&& f) noexcept
{
    return guarded([&]() -> int {
        if (const int st = cDataManager::CheckConnection(); st != 0)
            return st;
        cDataManager* d = dm();
        if (d == nullptr)
            return errorNotConnected;
        return f(*d);
    });
}

// Copies text into a caller buffer of `size` bytes, cut and terminated inside it.
inline void copyText(char* out, std::size_t size, const char* text)
{
    if (size == 0)
        return;
    std::size_t n = std::strlen(text);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace KVX_API::exports
