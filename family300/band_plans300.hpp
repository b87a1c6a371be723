#pragma once
// The three compiled-in band plans and the reference-level table of the 300 family.
#include <cstdint>

#include "hw_records.hpp"

namespace KVX300_API {

// One row of the reference-level table; losses and gains in dB.
struct RefLevelTableRow {
    double StartFreq;
    std::int32_t FilterBand;
    double IF1Freq;
    double InputPathLoss;
    double TwentyDbLoss;
    double PreampGain;
    double RFAttenError;
    double MEAmpGain;
    double IFPathLossDelta;
    double IFGainError;
};

inline constexpr std::uint32_t kDefaultPlanRows = 13;
inline constexpr std::uint32_t kAlternatePlanRows = 16;
inline constexpr std::uint32_t kEarlyBoardPlanRows = 19;
inline constexpr std::uint32_t kRefLevelTableRows = 157;

const KVX_API::BandPlanEntry* DefaultBandPlan();
const KVX_API::BandPlanEntry* AlternateBandPlan();
const KVX_API::BandPlanEntry* EarlyBoardBandPlan();
const RefLevelTableRow* NominalRefLevelTable();

}  // namespace KVX300_API
