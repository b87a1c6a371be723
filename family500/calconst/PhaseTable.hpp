#pragma once
// The rows of a PRBS-comb table (factory IF normalisation, high-band phase, HDR set):
// per row a record of where and how the comb was measured, and the level (dB) and phase
// (rad) of every line. The tables share this code and their payload layout: version, N,
// then offsets of the row record, the levels and the phases, then those blocks (row 0).
#include <cstdint>
#include <vector>

#include "common/family_types.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

struct PhaseRowRecord {
    double measurementFreq = 0.0;  // Hz
    double firstFreq = 0.0;        // Hz, the first line
    double freqStep = 0.0;         // Hz, line spacing
    double fourthValue = 0.0;      // carried along
    std::uint8_t LO1HighSide = 0;  // inverted spectrum at the measurement
};

class PhaseTable {
public:
    static constexpr std::uint32_t kHeadBytes = 20;    // version, N, three offsets
    static constexpr std::uint32_t kRecordBytes = 40;  // four f64, one u8, seven padding

    // rows x points, nothing else changes; 302 for a size no payload could hold.
    KVX_API::Status Init(std::uint32_t rows, std::uint32_t points);
    // One row; 302 (nothing written) for a row beyond the rows or more values than points.
    KVX_API::Status Set(std::uint32_t row, const Numa::VecReal32& levels, const Numa::VecReal32& phases,
                        const PhaseRowRecord& record);
    // 302 for a row outside or a null pointer; 3004 when not in force; else new arrays.
    KVX_API::Status Get(std::int32_t row, bool inForce, std::int32_t* points, double** freqs, float** levels,
                        float** phases, PhaseRowRecord* record) const;
    // Row 0 with the given version word.
    KVX_API::Status Serialize(std::uint32_t version, std::uint8_t** data, std::int32_t* size) const;
    // The payload's row replaces the table (one row); 3307 for a payload that does not hold
    // what its header says. The version word is the caller's to check first.
    KVX_API::Status Deserialize(const std::uint8_t* data, std::int32_t size);

    std::uint32_t Rows() const { return static_cast<std::uint32_t>(rows_.size()); }
    std::uint32_t Points() const { return static_cast<std::uint32_t>(levels_.GetCols()); }

private:
    std::vector<PhaseRowRecord> rows_;
    Numa::MatReal32 levels_, phases_;
};

}  // namespace KVX500_API
