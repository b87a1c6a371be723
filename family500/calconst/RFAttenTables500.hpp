#pragma once
// What the three RF attenuator constants share: the frequency bracket of their lookups,
// reading and writing their row-by-row tables, the measured rows of a calibration, the
// value check of a load and the engineering dumps of the loaded tables.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/RFPathPayload500.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

// Largest calibration grid: four rows of gains and temperatures over it still fit a
// payload of kMaxCalPayloadBytes.
inline constexpr std::int32_t kRFAttenMaxGrid = 65536;

// Largest magnitude of a measured gain a load accepts, dB (compared in f32).
inline constexpr float kRFAttenMaxGain = 100.0f;

// The grid segment (lo, hi) whose line answers frequency f: the segment below f, the
// first one below freqs[1], the last one at or above the last point. False for a grid of
// fewer than two frequencies.
bool RFAttenFrequencyBracket(const Numa::VecReal64& freqs, double f, std::size_t& lo, std::size_t& hi);

// rows x cols elements stored row by row at byte offset `at`; false when they leave the
// payload or the counts are negative.
template <typename T>
bool ReadRFAttenMatrix(const PayloadReader& rd, std::int32_t at, std::int32_t rows, std::int32_t cols,
                       Numa::Mat<T>& out)
{
    if (rows < 0 || cols < 0)
        return false;
    std::vector<T> v;
    if (!rd.Array(at, static_cast<std::int64_t>(rows) * cols, v))
        return false;
    out.Import(v.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    return true;
}

// count elements at byte offset `at`; false when they leave the payload or the count is
// negative.
template <typename T>
bool ReadRFAttenVector(const PayloadReader& rd, std::int32_t at, std::int32_t count, Numa::Vec<T>& out)
{
    std::vector<T> v;
    if (count < 0 || !rd.Array(at, count, v))
        return false;
    out.Import(v.data(), v.size());
    return true;
}

template <typename T> void WriteRFAttenMatrix(PayloadWriter& w, const Numa::Mat<T>& m)
{
    w.PutAll(m.GetPtr(), m.GetSize());
}

// The value check of a load, columns outer and rows inner: `each`(MHz, column, row,
// value, bad) sees every value; a value whose magnitude exceeds 100 dB (or that is not a
// number) is bad. Answers the count of bad values.
template <typename Each> int CheckRFAttenGains(const Numa::VecReal64& freqs, const Numa::MatReal32& t, Each&& each)
{
    int errors = 0;
    const std::size_t cols = std::min(t.GetCols(), freqs.GetSize());
    for (std::size_t c = 0; c < cols; ++c)
        for (std::size_t r = 0; r < t.GetRows(); ++r) {
            const float v = t(r, c);
            const bool bad = !(std::fabs(v) <= kRFAttenMaxGain);
            each(freqs[c] / 1e6, static_cast<int>(c), static_cast<int>(r), v, bad);
            errors += bad ? 1 : 0;
        }
    return errors;
}

// The engineering dump of a table in the nightjar folder, created anew: an optional first
// line of the row settings (",", then each setting), then one line per frequency column
// (the frequency in Hz, then the value of each row). False when the file cannot be
// written or the table's columns are not the frequencies.
bool DumpRFAttenTable(const char* fileName, const Numa::VecReal32* rowSettings, const Numa::VecReal64& freqs,
                      const Numa::MatReal32& table);
bool DumpRFAttenTable(const char* fileName, const Numa::VecReal32* rowSettings, const Numa::VecReal64& freqs,
                      const Numa::MatReal64& table);

// Whether row `row` of both measured tables exists and takes `count` values.
bool RFAttenRowFits(const Numa::MatReal32& gains, const Numa::MatReal64& temps, std::int32_t row,
                    std::int32_t count);
// count gains and temperatures into row `row` (which RFAttenRowFits accepted); with
// zeroRest the rest of the row up to the gains' width is set to 0.0.
void StoreRFAttenRow(Numa::MatReal32& gains, Numa::MatReal64& temps, std::int32_t row, std::int32_t count,
                     const float* gainsIn, const double* tempsIn, bool zeroRest);
// Copies of one measured row and of the grid, in arrays the caller frees with delete[];
// 302 for a row outside the tables or a missing pointer.
KVX_API::Status CopyRFAttenRow(const Numa::MatReal32& gains, const Numa::MatReal64& temps,
                               const Numa::VecReal64& freqs, std::int32_t row, std::int32_t* count, float** gainsOut,
                               double** freqsOut, double** tempsOut);

// The tables of the two-row attenuators (the converter's 10 dB step and the 20 dB
// attenuator): row 0 attenuator out, row 1 in, per preamplifier state, with the
// temperature of every measured point.
struct RFTwoRowAttenTables {
    static constexpr std::int32_t kRows = 2;
    static constexpr std::int32_t kHeaderBytes = 32;

    RFTwoRowAttenTables();

    Numa::MatReal32& Gains(bool preamp) { return preamp ? gainOn : gainOff; }
    const Numa::MatReal32& Gains(bool preamp) const { return preamp ? gainOn : gainOff; }
    Numa::MatReal64& Temps(bool preamp) { return preamp ? tempOn : tempOff; }
    const Numa::MatReal64& Temps(bool preamp) const { return preamp ? tempOn : tempOff; }
    // Every table sized rows x the grid (a new calibration's grid).
    void Resize(std::int32_t count, const double* grid);
    // Whether the lookups can read rows 0 and 1 of a state over a grid of two points or more.
    bool Readable(bool preamp) const;
    // The payload: version, the tables' row count, the grid size, the five block offsets,
    // then the grid and the four tables in header order. 3308 when the tables disagree.
    KVX_API::Status Encode(std::int32_t version, std::uint8_t** data, std::int32_t* size) const;

    Numa::VecReal64 freqs;
    Numa::MatReal32 gainOff;
    Numa::MatReal32 gainOn;
    Numa::MatReal64 tempOff;
    Numa::MatReal64 tempOn;
};

// The header words of a two-row attenuator payload.
struct RFTwoRowAttenHeader {
    std::int32_t version = 0, rows = 0, count = 0, offFreqs = 0, offGainOff = 0, offGainOn = 0, offTempOff = 0,
                 offTempOn = 0;
    bool Read(const PayloadReader& rd);
};

// The set-up every RF attenuator calibration measures with.
template <typename Info> void SetRFAttenCalibSetup(Info& info)
{
    info.span = 40e6;
    info.samples = 8000;
    info.ifvga = 12.0;
    info.ifAtten = 17.0;
}

// The measurement set-up of a two-row attenuator's factory calibration.
struct RFTwoRowAttenCalibInfo {
    double span;  // Hz
    std::int32_t samples;
    double rfAttn;   // dB, the 1 dB-step attenuator for both rows
    double ifvga;    // dB
    double ifAtten;  // dB
    std::uint8_t preamp;
    double refLevel[2];  // dBm per row, set by InitCalibData
};

// A two-row attenuator constant behind the interface Iface: its tables, their payload
// (version 0), the selected preamplifier state and the answers both constants give alike.
template <typename Iface> class RFTwoRowAttenCalibConstant : public CalibConstantBase, public Iface {
public:
    bool IsValidRow(std::int32_t row) override { return row >= 0 && row < RFTwoRowAttenTables::kRows; }
    KVX_API::Status GetCalibRefLevel(std::int32_t row, float* level) override
    {
        if (!IsValidRow(row) || level == nullptr)
            return errorParameter;
        *level = static_cast<float>(info.refLevel[row]) - (preampState != 0 ? 30.0f : 0.0f);
        return noError;
    }
    KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* count, float** gains, double** freqs,
                                 double** temps) override
    {
        if (!IsValidRow(row))
            return errorParameter;
        const bool on = preampState != 0;
        return CopyRFAttenRow(tables.Gains(on), tables.Temps(on), tables.freqs, row, count, gains, freqs, temps);
    }

    void GetCalibInfo(RFTwoRowAttenCalibInfo* out)
    {
        info.preamp = preampState;
        if (out != nullptr)
            *out = info;
    }
    bool GetPreampState() const { return preampState != 0; }
    const RFTwoRowAttenTables& Tables() const { return tables; }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override
    {
        return EnableOnSuccess(*this, tables.Encode(expectedVersion, data, size));
    }

protected:
    RFTwoRowAttenCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw, const char* what,
                               const char* debugPath)
        : CalibConstantBase(dataManager, hw)
    {
        expectedVersion = 0;
        description = what;
        SetDebugPath(debugPath);
        SetRFAttenCalibSetup(info);
        info.rfAttn = 0.0;
    }

    // A new grid for both states' tables: the start temperature now, the reference level
    // of row 0 the 112 MHz alignment value, row 1 rowStep dB above it.
    void StartGrid(std::int32_t count, const double* freqs, float rowStep)
    {
        CaptureStartTemperature();
        tables.Resize(count, freqs);
        float a = 0.0f;
        GetAlignmentValue(112e6, &a);
        info.refLevel[0] = a;
        info.refLevel[1] = a + rowStep;
    }
    // One measured row of the selected state (zeroRest as StoreRFAttenRow's); 302 for a
    // row outside the tables or a missing array.
    KVX_API::Status StoreRow(std::int32_t row, std::int32_t count, const float* gains, const double* temps,
                             bool zeroRest)
    {
        const bool on = preampState != 0;
        Numa::MatReal32& g = tables.Gains(on);
        Numa::MatReal64& t = tables.Temps(on);
        if (!IsValidRow(row) || gains == nullptr || temps == nullptr || !RFAttenRowFits(g, t, row, count))
            return errorParameter;
        RefreshHeader();
        StoreRFAttenRow(g, t, row, count, gains, temps, zeroRest);
        return noError;
    }

    std::uint8_t preampState = 0;
    RFTwoRowAttenTables tables;
    RFTwoRowAttenCalibInfo info {};
};

}  // namespace KVX500_API
