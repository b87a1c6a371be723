#pragma once
// The three compiled-in band plans and the reference-level table of the 300 family.
#include <cstdint>

#include "common/config_file_base.hpp"
#include "common/hw_records.hpp"

namespace KVX300_API {

// One row of the reference-level table; the override file carries the same rows.
using RefLevelTableRow = KVX_API::RefLevelTableEntry;

inline constexpr std::uint32_t kDefaultPlanRows = 13;
inline constexpr std::uint32_t kAlternatePlanRows = 16;
inline constexpr std::uint32_t kEarlyBoardPlanRows = 19;
inline constexpr std::uint32_t kRefLevelTableRows = 157;

const KVX_API::BandPlanEntry* DefaultBandPlan();
const KVX_API::BandPlanEntry* AlternateBandPlan();
const KVX_API::BandPlanEntry* EarlyBoardBandPlan();
const RefLevelTableRow* NominalRefLevelTable();

}  // namespace KVX300_API
