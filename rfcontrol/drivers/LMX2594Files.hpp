#pragma once
// The LMX2594 first LO's two engineering files of the nightjar folder: the VCO calibration
// file, which pins VCO core, capacitor code and amplitude for exact LO frequencies, and the
// PFD table override file, which replaces the planner's built-in PFD tables. The parsers
// take the file's bytes; the driver opens the files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "rfcontrol/drivers/LMX2594Planner.hpp"

namespace KVX_API::lmx2594 {

struct VcoCalEntry {
    std::uint8_t vcoSel = 0;
    std::uint8_t vcoCapCtrl = 0;
    std::uint16_t vcoDacIset = 0;
    bool operator==(const VcoCalEntry&) const = default;
};
// VCO settings by LO frequency in Hz.
using VcoCalTable = std::map<double, VcoCalEntry>;

inline constexpr const char* kVcoCalFileName = "nj_lmx2594_vcoCal.csv";
inline constexpr const char* kPfdOverrideFileName = "nj_LO1PfdTableOverride.txt";
// Files larger than this are not read.
inline constexpr std::size_t kMaxEngineeringFileBytes = 1u << 20;
// Ids of the secondary table start here.
inline constexpr int kSecondaryIdBase = 100;

// Fills `table` (emptied first) from the VCO calibration file's text. False on a syntax
// error, which leaves the table empty. `dataLines` out: the data lines taken.
bool parseVcoCalibration(std::string_view text, VcoCalTable& table, int* dataLines = nullptr);

// Fills both tables (emptied first) from the PFD override file's text. False after a
// syntax error or when no entry was read; both tables are then empty.
bool parsePfdTableOverride(std::string_view text, PfdTable& primary, PfdTable& secondary);

}  // namespace KVX_API::lmx2594
