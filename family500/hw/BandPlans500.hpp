#pragma once
// The three band plans of the 500/600 family. Rows up to 7.5 GHz are the same in all
// three; above it the converter's bands differ by the converter board: 21 rows (bands 10
// to 21), 23 rows for converter board revision 0 (bands 22 to 36) and 15 rows, up to
// 18 GHz, for converter board revision 10 (bands 39 to 45).
#include <cstdint>
#include <span>

#include "common/hw_records.hpp"

namespace KVX500_API {

std::span<const KVX_API::BandPlanEntry> BandPlan21();
std::span<const KVX_API::BandPlanEntry> BandPlan23();
std::span<const KVX_API::BandPlanEntry> BandPlan15();

// The plan of a board: by converter presence and the converter board's revision.
std::span<const KVX_API::BandPlanEntry> BandPlanFor(bool converterInstalled, std::int32_t converterRevision);

}  // namespace KVX500_API
