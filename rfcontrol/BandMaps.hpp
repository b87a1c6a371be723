#pragma once
// The 500/600 family's band maps: the five preselector filter switches of the RF path for
// each band (two maps, by board revision) and the converter-board (MFC) registers for each
// converter band. Fixed data, shared by every RF control.
#include <cstdint>

namespace KVX_API {

// The filter-switch fields of the RF-path register, in this order.
struct FreqBandFilterEntry {
    bool Filter1_3InSelect3;
    bool Filter1_3OutSelect1;
    bool Filter2_4InSelect2;
    bool Filter2_4OutSelect4;
    bool FilterSelect2_4;
};

// Converter registers of one band. A non-zero band index selects a band the converter
// board knows by number; otherwise the three control-line values (and, on the 32 GHz
// module, the second LO1 band register) set it.
struct MfcBandRecord {
    std::uint32_t Engaged;  // 1 in every record; in the RF control's cache: path engaged
    std::uint32_t Preselector;  // control-line register 5
    std::uint32_t Filter;  // control-line register 6
    std::uint32_t LO1Band;  // control-line register 7
    std::uint32_t LO1Band2;  // second LO1 band register (32 GHz module)
    std::uint8_t BandIndex;
    std::uint8_t Second;  // 0 in every record

    friend constexpr bool operator==(const MfcBandRecord&, const MfcBandRecord&) = default;
};

// Bands that route through the converter board when one is fitted.
inline constexpr std::int32_t kFirstMfcBand = 10;
inline constexpr std::int32_t kLastMfcBand = 45;
// Boards from this revision on take the second filter map.
inline constexpr std::uint8_t kRevisedFilterMapRevision = 5;

// The filter switches of a band; bands without an entry take band 0's.
const FreqBandFilterEntry& FilterEntryForBand(std::uint8_t boardRevision, std::int32_t band);
// The converter record of a band; null when it has none (bands outside 10..45, 37, 38).
const MfcBandRecord* MfcBandRecordFor(std::int32_t band);

}  // namespace KVX_API
