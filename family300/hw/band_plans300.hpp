#pragma once
// The three compiled-in band plans of the 300 family, and its reference-level table, which
// ships as a data file.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/config_file_base.hpp"
#include "common/hw_records.hpp"

namespace KVX300_API {

// One row of the reference-level table; the override file carries the same rows.
using RefLevelTableRow = KVX_API::RefLevelTableEntry;

inline constexpr std::uint32_t kDefaultPlanRows = 13;
inline constexpr std::uint32_t kAlternatePlanRows = 16;
inline constexpr std::uint32_t kEarlyBoardPlanRows = 19;
// The nominal reference-level table's file among the shipped data files, and what a table
// file may hold.
inline constexpr const char* kRefLevelTableFile = "reflevel_table300.txt";
inline constexpr std::size_t kMaxRefLevelTableRows = 1000;
inline constexpr std::size_t kMaxRefLevelTableFileBytes = 1u << 20;

const KVX_API::BandPlanEntry* DefaultBandPlan();
const KVX_API::BandPlanEntry* AlternateBandPlan();
const KVX_API::BandPlanEntry* EarlyBoardBandPlan();

// Rows of a table file: one row a line, ten whitespace-separated numbers (StartFreq,
// FilterBand, IF1Freq, InputPathLoss, TwentyDbLoss, PreampGain, RFAttenError, MEAmpGain,
// IFPathLossDelta, IFGainError); blank lines and lines starting with '#' are skipped.
// False, with no rows, at the first malformed line (its number in badLine) or past
// kMaxRefLevelTableRows rows.
bool ParseRefLevelTable(std::string_view text, std::vector<RefLevelTableRow>& rows, std::size_t* badLine = nullptr);
// The shipped nominal table; empty, after an error line in the log, when the file is missing
// or malformed.
std::vector<RefLevelTableRow> LoadRefLevelTable();

}  // namespace KVX300_API
