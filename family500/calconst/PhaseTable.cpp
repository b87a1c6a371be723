/*
 * Holds the rows of a comb table and converts row 0 to and from payload bytes. Init sets the
 * dimensions that Set and Get check against, while Deserialize replaces them with those of the
 * payload. Line frequencies are not stored; Get rebuilds them from the row's first frequency and
 * step. Whether the data may be used is the caller's decision, passed to Get as a flag.
 */
#include "family500/calconst/PhaseTable.hpp"

#include <algorithm>

#include "family500/calconst/CalibConstantBase.hpp"

namespace KVX500_API {

using KVX_API::Status;

// A point costs 8 bytes, an f32 level and an f32 phase, so one row of 915 points counts as 8 * 915
// + 40 = 7360 bytes. A refused size leaves the table as it was.
Status PhaseTable::Init(std::uint32_t rows, std::uint32_t points)
{
    // Both matrices of f32 and a record per row must fit a payload's worth of memory.
    if (static_cast<std::int64_t>(rows) * (8 * static_cast<std::int64_t>(points) + kRecordBytes) > kMaxCalPayloadBytes)
        return errorParameter;
    rows_.resize(rows);
    levels_.Resize(rows, points);
    phases_.Resize(rows, points);
    return noError;
}

Status PhaseTable::Set(std::uint32_t row, const Numa::VecReal32& levels, const Numa::VecReal32& phases,
                       const PhaseRowRecord& record)
{
    // Both lengths are tested before the first write, so a row cannot end up with a new record
    // beside old levels.
    if (row >= rows_.size() || levels.GetSize() > levels_.GetCols() || phases.GetSize() > phases_.GetCols())
        return errorParameter;
    rows_[row] = record;
    levels_.Import(row, levels);
    phases_.Import(row, phases);
    return noError;
}

Status PhaseTable::Get(std::int32_t row, bool inForce, std::int32_t* points, double** freqs, float** levels,
                       float** phases, PhaseRowRecord* record) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size() || points == nullptr || freqs == nullptr ||
        levels == nullptr || phases == nullptr)
        return errorParameter;
    // Comes after the argument test, so a bad row is reported as such even when the table is not
    // in force.
    if (!inForce)
        return errorFailed;
    const std::size_t n = levels_.GetCols();
    const PhaseRowRecord& r = rows_[static_cast<std::size_t>(row)];
    // The caller takes ownership of this array. An empty table still allocates one element.
    auto* f = new double[n == 0 ? 1 : n];
    // Multiplying by the index keeps rounding errors from adding up along the comb. A first line
    // at 100 Hz and a step of 10 Hz give 100, 110, 120.
    for (std::size_t i = 0; i < n; ++i)
        f[i] = r.firstFreq + static_cast<double>(i) * r.freqStep;
    *points = static_cast<std::int32_t>(n);
    *freqs = f;
    *levels = NewArrayCopy(levels_[static_cast<std::size_t>(row)], n);
    *phases = NewArrayCopy(phases_[static_cast<std::size_t>(row)], n);
    if (record != nullptr)
        *record = r;
    return noError;
}

Status PhaseTable::Serialize(std::uint32_t version, std::uint8_t** data, std::int32_t* size) const
{
    const auto n = static_cast<std::uint32_t>(levels_.GetCols());
    const PhaseRowRecord r = rows_.empty() ? PhaseRowRecord {} : rows_[0];
    PayloadWriter w;
    w.Put<std::uint32_t>(version);
    w.Put<std::uint32_t>(n);
    // The offsets must match the order of the writes below. For 915 points the record is at 20,
    // the levels at 60 and the phases at 60 + 3660 = 3720.
    w.Put<std::uint32_t>(kHeadBytes);
    w.Put<std::uint32_t>(kHeadBytes + kRecordBytes);
    w.Put<std::uint32_t>(kHeadBytes + kRecordBytes + 4 * n);
    w.Put(r.measurementFreq);
    w.Put(r.firstFreq);
    w.Put(r.freqStep);
    w.Put(r.fourthValue);
    w.PutByte(r.LO1HighSide);
    // Pads the 33 record bytes to kRecordBytes, where the levels offset points.
    w.PutZeros(7);
    if (rows_.empty() || levels_.GetRows() == 0) {
        // Without a row the blocks are still written, as zeros, so the offsets above stay true.
        w.PutZeros(8 * static_cast<std::size_t>(n));
    } else {
        w.PutAll(levels_[0], n);
        w.PutAll(phases_[0], n);
    }
    return w.Release(data, size);
}

Status PhaseTable::Deserialize(const std::uint8_t* data, std::int32_t size)
{
    const PayloadReader r(data, size);
    std::int32_t n = 0, recordAt = 0, levelsAt = 0, phasesAt = 0;
    PhaseRowRecord rec;
    std::vector<float> lv, ph;
    // Everything is read into locals first, so a bad payload leaves the table unchanged. The
    // record needs 33 bytes, four doubles and a byte; its padding is not demanded.
    if (!r.Word(4, n) || !r.Word(8, recordAt) || !r.Word(12, levelsAt) || !r.Word(16, phasesAt) ||
        !r.Fits(recordAt, 1, 33) || !r.Field(recordAt, rec.measurementFreq) || !r.Field(recordAt + 8, rec.firstFreq) ||
        !r.Field(recordAt + 16, rec.freqStep) || !r.Field(recordAt + 24, rec.fourthValue) ||
        !r.Field(recordAt + 32, rec.LO1HighSide) || !r.Array(levelsAt, n, lv) || !r.Array(phasesAt, n, ph))
        return errorInvalidCalibConstantFileFormat;
    rows_.assign(1, rec);
    levels_.Import(lv.data(), 1, lv.size());
    phases_.Import(ph.data(), 1, ph.size());
    return noError;
}

}  // namespace KVX500_API
