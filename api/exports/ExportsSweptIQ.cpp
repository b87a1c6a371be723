// Swept IQ (auto stepping) exports.
#include <cstddef>

#include "api/exports/ExportSupport.hpp"

using namespace KVX_API;
using namespace KVX_API::exports;

// The C record and the connection object's record are one layout.
static_assert(sizeof(SweptIQConfigRecord) == sizeof(SweptIQConfig));
// These offset checks back the cast in UseAutoStepping, which reads the caller's record in place:
// a field moved on one side alone stops the build.
static_assert(offsetof(SweptIQConfigRecord, pointCount) == offsetof(SweptIQConfig, pointCount));
static_assert(offsetof(SweptIQConfigRecord, centerFrequencies) == offsetof(SweptIQConfig, centerFrequencies));
// The two records name this field differently, but its place must agree.
static_assert(offsetof(SweptIQConfigRecord, bandwidths) == offsetof(SweptIQConfig, secondValues));

KVX_EXPORT ReturnStatus UseAutoStepping(bool enable, uint64_t config)
{
    return withConnection([&](cDataManager& d) {
        // The record's address arrives as an integer, so config 0 becomes a null record.
        auto* record = reinterpret_cast<SweptIQConfig*>(static_cast<std::uintptr_t>(config));
        // SweptIQSetConfig is reached with enable true and a non-null record; the other cases end
        // the client's swept IQ.
        return !enable || record == nullptr ? d.EndClientSweptIQ() : d.SweptIQSetConfig(enable, record);
    });
}

KVX_EXPORT ReturnStatus SetSweptIQMode(uint32_t mode)
{
    return withConnection([&](cDataManager& d) { return d.SetSweptIQMode(mode); });
}

KVX_EXPORT ReturnStatus GetSweptIQMode(uint32_t* mode)
{
    return withConnection([&](cDataManager& d) { return d.GetSweptIQMode(mode); });
}
