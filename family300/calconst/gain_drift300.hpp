#pragma once
// Temperature drift of the RF path gain, per board variant: a temperature axis of five
// points, a list of bands and, for each path index and band, the gain at those five
// temperatures relative to the middle one (dB). The axes are fixed; the values ship as
// a data file beside the library, read at run time.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace KVX300_API {

inline constexpr const char* kGainDriftFile = "gain_drift300.txt";
inline constexpr std::size_t kMaxGainDriftFileBytes = 1u << 16;

// A: board revision above 6; B: older board on the split band plan; C: older board.
enum DriftVariant { kDriftA = 0, kDriftB = 1, kDriftC = 2, kDriftVariants = 3 };

struct GainDriftTable {
    static constexpr int kPaths = 4;
    std::array<double, 5> temps {};  // deg C
    std::vector<double> bandTops;  // upper band edges, Hz; the first band starts at 22 MHz
    std::vector<std::array<double, 5>> rows;  // path * bands + band

    const std::array<double, 5>& Row(int path, std::size_t band) const
    {
        return rows[static_cast<std::size_t>(path) * bandTops.size() + band];
    }
};

using GainDriftTables = std::array<GainDriftTable, kDriftVariants>;

// The fixed axes with every value 0 (no drift correction).
GainDriftTables ZeroGainDriftTables();

// Parses the file's text: one row a line, "<variant A|B|C> <path 0..3> <band> <five values>";
// '#' starts a comment line. Every row of every variant must appear exactly once. On
// failure `out` holds zero rows and badLine the first line at fault (0: a row is missing).
bool ParseGainDriftTables(std::string_view text, GainDriftTables& out, std::size_t* badLine);

// The shipped file (KVX_DATA_DIR may point elsewhere); a missing or malformed file logs an
// error line and gives zero rows.
GainDriftTables LoadGainDriftTables();

}  // namespace KVX300_API
