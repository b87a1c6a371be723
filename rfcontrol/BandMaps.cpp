/*
 * Answers two lookups from tables fixed at compile time: which preselector filter switches a band
 * needs, and which converter registers it loads. Both hand out references or pointers into the
 * tables, so a result stays valid for the whole run and must not be freed. The filter lookup has
 * an answer for any band number, while the converter lookup can answer null and its callers must
 * test for that.
 */
#include "rfcontrol/BandMaps.hpp"

#include <array>

namespace KVX_API {

namespace {

constexpr std::int32_t kFilterBands = 5;

// The band number is the index, so the order of the entries is the order of the bands.
constexpr FreqBandFilterEntry kFilterMapEarly[kFilterBands] = {
    {true, true, true, true, true},   {false, true, true, true, false}, {true, true, true, false, true},
    {true, false, true, true, false}, {true, true, false, true, true},
};

constexpr FreqBandFilterEntry kFilterMapRevised[kFilterBands] = {
    {true, true, true, true, false}, {false, true, false, false, false}, {true, false, true, true, false},
    {true, true, true, false, true}, {true, true, false, true, true},
};

// The band number is stored with its record because the list skips 37 and 38, so a position in the
// list does not give the band.
struct MfcBandRow {
    std::int32_t band;
    MfcBandRecord record;
};

constexpr MfcBandRow row(std::int32_t band, std::uint32_t r5, std::uint32_t r6, std::uint32_t r7, std::uint32_t lo1b,
                         std::uint8_t index)
{
    // Engaged and Second are the same for each row and are filled in here: row(22, 3, 3, 48, 3, 0)
    // gives band 22 the record {1, 3, 3, 48, 3, 0, 0}.
    return {band, {1, r5, r6, r7, lo1b, index, 0}};
}

constexpr std::array kMfcBands = {
    row(10, 3, 3, 963, 12, 1),        row(11, 3, 12, 963, 12, 2),         row(12, 3, 12, 3084, 12, 3),
    row(13, 12, 48, 3084, 12, 4),     row(14, 12, 48, 28720, 12, 5),      row(15, 12, 192, 28720, 12, 6),
    row(16, 48, 768, 963, 12, 7),     row(17, 48, 768, 3084, 12, 8),      row(18, 48, 3072, 3084, 12, 9),
    row(19, 48, 3072, 28720, 12, 10), row(20, 192, 12288, 28720, 12, 11), row(21, 192, 49152, 28720, 12, 12),
    row(22, 3, 3, 48, 3, 0),          row(23, 3, 3, 771, 12, 0),          row(24, 3, 12, 771, 12, 0),
    row(25, 3, 12, 3075, 12, 0),      row(26, 3, 12, 3084, 12, 0),        row(27, 12, 96, 3084, 12, 0),
    row(28, 12, 96, 12300, 12, 0),    row(29, 12, 384, 12300, 12, 0),     row(30, 12, 384, 12336, 12, 0),
    row(31, 48, 1536, 771, 12, 0),    row(32, 48, 1536, 3075, 12, 0),     row(33, 48, 1536, 3084, 12, 0),
    row(34, 48, 6144, 3084, 12, 0),   row(35, 48, 6144, 12300, 12, 0),    row(36, 48, 6144, 12336, 12, 0),
    row(39, 3, 3075, 195, 0, 1),      row(40, 3, 3084, 195, 0, 2),        row(41, 3, 3084, 3084, 0, 3),
    row(42, 3, 12336, 3084, 0, 4),    row(43, 12, 12480, 3084, 0, 5),     row(44, 12, 12480, 12336, 0, 6),
    row(45, 12, 49920, 12336, 0, 7),
};
// Bands 10 to 45 are 36 numbers, less 37 and 38; a row lost or added in an edit stops the build.
static_assert(kMfcBands.size() == 34);

}  // namespace

const FreqBandFilterEntry& FilterEntryForBand(std::uint8_t boardRevision, std::int32_t band)
{
    const FreqBandFilterEntry* map = boardRevision < kRevisedFilterMapRevision ? kFilterMapEarly : kFilterMapRevised;
    // The range test keeps the index inside the array: -1 and 7 both end at entry 0.
    return band >= 0 && band < kFilterBands ? map[band] : map[0];
}

const MfcBandRecord* MfcBandRecordFor(std::int32_t band)
{
    if (band < kFirstMfcBand || band > kLastMfcBand)
        return nullptr;
    for (const MfcBandRow& r : kMfcBands)
        if (r.band == band)
            return &r.record;
    // Bands 37 and 38 pass the range test above and end here.
    return nullptr;
}

}  // namespace KVX_API
