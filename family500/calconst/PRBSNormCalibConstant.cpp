/*
 * Wraps a PhaseTable three times: two calibration constants with a stored payload, and one
 * settings holder without. Measured rows enter through SetCalibData and payload bytes through
 * DeserializePayload; success in either puts the constant in force, and the getters hand out data
 * only while it is. Each DeserializePayload checks the version word itself before the table parses
 * the rest, because the table ignores that word. The constructors size the table for one row of
 * the default point count, so InitCalibData has to run before SetCalibData is given a second row
 * or a longer one.
 */
#include "family500/calconst/PRBSNormCalibConstant.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

// The initialisation is positional, so the arguments must stay in the order in which
// PhaseRowRecord declares its fields. Four of them are doubles, and swapping two would still
// compile.
PhaseRowRecord prbsNormRecord(double measurementFreq, double firstFreq, double freqStep, double fourthValue,
                              std::uint8_t lo1HighSide)
{
    return PhaseRowRecord {measurementFreq, firstFreq, freqStep, fourthValue, lo1HighSide};
}

// The version word of a PRBS-comb payload; false when there is none.
bool prbsNormVersion(const std::uint8_t* data, std::int32_t size, std::int32_t& version)
{
    // The version is the word at byte 0; PhaseTable::Deserialize starts reading at byte 4.
    return PayloadReader(data, size).Word(0, version);
}

}  // namespace

// --- factory PRBS normalisation --------------------------------------------------------

PRBSNormCalibConstant::PRBSNormCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware)
    : CalibConstantBase(dataManager, hardware)
{
    // DeserializePayload tests against kFormatVersion and not this field, which is how payloads of
    // versions 0 and 1 still load.
    expectedVersion = static_cast<std::int32_t>(kFormatVersion);
    description = "PRBS normalization calibration constants";
    SetDebugPath(kDebugPath);
    (void)table.Init(1, info.points);
}

PRBSNormCalibConstant::~PRBSNormCalibConstant() = default;

Status PRBSNormCalibConstant::InitCalibData(std::uint32_t rows, std::uint32_t points)
{
    // Resizes the table alone. The enabled flag and info.points keep their values, so a constant
    // already in force stays in force after a resize.
    return table.Init(rows, points);
}

Status PRBSNormCalibConstant::SetCalibData(std::uint32_t row, const Numa::VecReal32& levels,
                                           const Numa::VecReal32& phases, double measurementFreq, double firstFreq,
                                           double freqStep, double fourthValue, std::uint8_t lo1HighSide)
{
    // PhaseTable::Set makes the same test, but here it must come first: a rejected call then
    // leaves the start temperature and the header as they were. With 915 points, 916 levels are
    // refused and 900 are accepted.
    if (row >= table.Rows() || levels.GetSize() > table.Points() || phases.GetSize() > table.Points())
        return errorParameter;
    CaptureStartTemperature();
    RefreshHeader();
    const Status st =
        table.Set(row, levels, phases, prbsNormRecord(measurementFreq, firstFreq, freqStep, fourthValue, lo1HighSide));
    // One stored row puts the whole table in force, even if other rows have not been set yet. A
    // failure leaves the flag as it was.
    if (st == noError)
        SetEnabled(true);
    return st;
}

Status PRBSNormCalibConstant::GetCalibData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                           float** phases)
{
    // The null record tells the table that the caller does not want the row's settings;
    // GetPhaseData is the same call with them.
    return table.Get(row, CalibConstantBase::IsEnabled(), points, freqs, levels, phases, nullptr);
}

Status PRBSNormCalibConstant::GetPhaseData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                           float** phases, PhaseRowRecord* record)
{
    return table.Get(row, CalibConstantBase::IsEnabled(), points, freqs, levels, phases, record);
}

void PRBSNormCalibConstant::GetCalibInfo(PhaseCalibInfo* out) const
{
    if (out != nullptr)
        *out = info;
}

Status PRBSNormCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    // Writes kFormatVersion whatever version was loaded, so a table read from a version 0 payload
    // goes out as version 2.
    return table.Serialize(kFormatVersion, data, size);
}

Status PRBSNormCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    // Switched off first, so that the early returns below leave the constant disabled even though
    // the table may still hold its former rows.
    SetEnabled(false);
    std::int32_t version = 0;
    if (!prbsNormVersion(data, size, version))
        return errorInvalidCalibConstantFileFormat;
    // Recorded ahead of the range test, so loadedVersion also shows a version that was refused.
    loadedVersion = version;
    // The cast turns negative versions into large ones: -1 becomes 4294967295 and is refused just
    // as 3 is, while 0, 1 and 2 pass.
    if (static_cast<std::uint32_t>(version) > kFormatVersion)
        return errorInvalidCalibConstantFileFormat;
    // Updated once the version is accepted, even if the table then fails to parse.
    info.version = static_cast<std::uint32_t>(version);
    const Status st = table.Deserialize(data, size);
    if (st == noError)
        SetEnabled(true);
    return st;
}

// --- high-band phase -------------------------------------------------------------------

HighPhaseCalibConstant::HighPhaseCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware)
    : CalibConstantBase(dataManager, hardware)
{
    expectedVersion = 0;
    description = "Highband phase calibration constants";
    SetDebugPath(kDebugPath);
    (void)table.Init(1, info.points);
}

HighPhaseCalibConstant::~HighPhaseCalibConstant() = default;

Status HighPhaseCalibConstant::InitCalibData(std::uint32_t rows, std::uint32_t points)
{
    return table.Init(rows, points);
}

Status HighPhaseCalibConstant::SetCalibData(std::uint32_t row, const Numa::VecReal32& levels,
                                            const Numa::VecReal32& phases, double measurementFreq, double firstFreq,
                                            double freqStep, double fourthValue, std::uint8_t lo1HighSide)
{
    if (row >= table.Rows() || levels.GetSize() > table.Points() || phases.GetSize() > table.Points())
        return errorParameter;
    // Runs after the size test, so a refused row does not touch the header.
    CaptureStartTemperature();
    RefreshHeader();
    const Status st =
        table.Set(row, levels, phases, prbsNormRecord(measurementFreq, firstFreq, freqStep, fourthValue, lo1HighSide));
    if (st == noError)
        SetEnabled(true);
    return st;
}

Status HighPhaseCalibConstant::GetCalibData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                            float** phases)
{
    return table.Get(row, CalibConstantBase::IsEnabled(), points, freqs, levels, phases, nullptr);
}

Status HighPhaseCalibConstant::GetPhaseData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                            float** phases, PhaseRowRecord* record)
{
    return table.Get(row, CalibConstantBase::IsEnabled(), points, freqs, levels, phases, record);
}

Status HighPhaseCalibConstant::SetMeasurementFrequency(double freq)
{
    // Changes the plan only. Rows already in the table keep the measurement frequency that was
    // passed to SetCalibData with them.
    info.measurementFreq = freq;
    return noError;
}

void HighPhaseCalibConstant::GetCalibInfo(HighPhaseCalibInfo* out) const
{
    if (out != nullptr)
        *out = info;
}

Status HighPhaseCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    // Writes the very value that DeserializePayload compares with, so the two must keep using the
    // same field.
    return table.Serialize(static_cast<std::uint32_t>(expectedVersion), data, size);
}

Status HighPhaseCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    SetEnabled(false);
    std::int32_t version = 0;
    if (!prbsNormVersion(data, size, version))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = version;
    // An exact match, unlike the range the PRBS constant accepts: with expectedVersion 0, a
    // payload of version 1 is refused and the constant stays off.
    if (version != expectedVersion)
        return errorInvalidCalibConstantFileFormat;
    const Status st = table.Deserialize(data, size);
    if (st == noError)
        SetEnabled(true);
    return st;
}

// --- HDR normalisation set -------------------------------------------------------------

HDRNormConstant::HDRNormConstant() { (void)table.Init(1, info.points); }

HDRNormConstant::~HDRNormConstant() = default;

Status HDRNormConstant::InitCalibData(std::uint32_t rows, std::uint32_t points) { return table.Init(rows, points); }

Status HDRNormConstant::SetCalibData(std::uint32_t row, const Numa::VecReal32& levels, const Numa::VecReal32& phases,
                                     double measurementFreq, double firstFreq, double freqStep, double fourthValue,
                                     std::uint8_t lo1HighSide)
{
    // Needs no size test of its own: there is no header or temperature to protect here, and the
    // table refuses a bad row before writing.
    const Status st =
        table.Set(row, levels, phases, prbsNormRecord(measurementFreq, firstFreq, freqStep, fourthValue, lo1HighSide));
    if (st == noError)
        valid = 1;
    return st;
}

Status HDRNormConstant::GetCalibData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                     float** phases)
{
    return table.Get(row, OkToUse(), points, freqs, levels, phases, nullptr);
}

void HDRNormConstant::GetCalibInfo(HDRNormCalibInfo* out) const
{
    if (out != nullptr)
        *out = info;
}

}  // namespace KVX500_API
