/*
 * Holds a one-port calibration table in memory and converts it to and from a binary payload.
 * InitCalibData disables and shapes the table, SetStandardData fills it one standard at a time,
 * and SerializePayload writes it and puts it in force; DeserializePayload goes the other way with
 * one reader per format version. The frequency vector and the six matrices must agree in shape,
 * which SetStandardData, GetStandardPointers and SerializePayload check before relying on it.
 * GetConfigData answers only when the enable flag of the whole table and the valid flag of the
 * configuration are both set.
 */
#include "family500/calconst/VNAOnePortCalibConstant.hpp"

#include <cstring>
#include <exception>
#include <vector>

#include "common/chw.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

// Seven words and 4 spare bytes (32), one block of levels (32), the span (8) and 14 kit values
// (112) make 184.
constexpr std::int32_t kVnaHeaderBytesV0 = 184;
// Version 1 inserts three more offsets with 4 bytes of padding (16) and a second block of levels
// (32): 184 + 48 = 232.
constexpr std::int32_t kVnaHeaderBytesV1 = 232;
constexpr std::uint32_t kVnaStandardsWritten = 3;
// Row counts beyond this are not a table of this constant.
constexpr std::uint32_t kVnaMaxRows = 64;
constexpr double kVnaDefaultSpan = 40e6;  // Hz
// The first padding word of a written table names the configurations that hold measured
// data (bit c for configuration c) under a marker, so a configuration never measured does
// not come back as factory data. A table without the marker holds both, as it always did.
constexpr std::uint32_t kVnaValidMarker = 0x444C5600u;
// The marker's two low bits are zero, which leaves room for the flags: 0x444C5602 says that only
// configuration 1 holds measured data.
constexpr std::uint32_t kVnaValidBits = 0x3u;
constexpr std::uint32_t kVnaDefaultSamples = 112000;

// One configuration's source levels in the payload's 32-byte layout.
bool vnaReadLevels(const PayloadReader& in, std::int64_t at, KVX_API::VNASourceLevelInfo& out)
{
    return in.Field(at, out.RxRefLevel) && in.Field(at + 8, out.SrcPwrLevel) && in.Field(at + 16, out.PA) &&
        in.Field(at + 17, out.AutoRF) && in.Field(at + 24, out.RFAtten);
}

void vnaWriteLevels(PayloadWriter& w, const KVX_API::VNASourceLevelInfo& s)
{
    w.Put(s.RxRefLevel);
    w.Put(s.SrcPwrLevel);
    w.PutByte(s.PA);
    w.PutByte(s.AutoRF);
    // The two flag bytes end at offset 18; six zeros bring RFAtten to offset 24, where
    // vnaReadLevels looks for it.
    w.PutZeros(6);
    w.Put(s.RFAtten);
}

}  // namespace

// A payload's blocks while they are read.
struct VNAOnePortCalibConstant::Blocks {
    // The readers fill these first and move them into the table only after the whole read has
    // succeeded, so a damaged payload cannot leave new frequencies beside old matrices.
    Numa::VecReal64 freqs;
    Numa::MatReal64 re[kConfigs], im[kConfigs], temp[kConfigs];

    // N frequencies at byte offset `at`.
    bool ReadFreqs(const PayloadReader& in, std::uint32_t n, std::uint32_t at)
    {
        std::vector<double> v;
        if (!in.Array(at, n, v))
            return false;
        freqs.Import(v.data(), n);
        return true;
    }
    // Configuration c's three matrices (R x N) at the three offsets given.
    bool ReadConfig(const PayloadReader& in, std::uint32_t n, std::uint32_t r, int c, const std::uint32_t (&at)[3])
    {
        std::vector<double> v;
        Numa::MatReal64* m[3] = {&re[c], &im[c], &temp[c]};
        for (int k = 0; k < 3; ++k) {
            // The product is formed in 64 bits: 64 rows of 67108864 values would wrap to a count
            // of 0 in 32 bits.
            if (!in.Array(at[k], static_cast<std::int64_t>(r) * n, v))
                return false;
            m[k]->Import(v.data(), r, n);
        }
        return true;
    }
};

VNAOnePortCalibConstant::VNAOnePortCalibConstant(KVX_API::DataManagerBase& dm, KVX_API::cHW& hw) : CalibConstantBase(dm, hw)
{
    expectedVersion = kVersion;
    description = "VNA One Port calibration constants";
    SetDebugPath(kDebugFile);
    // One frequency and three standards of one value each: a minimal table whose shapes already
    // agree.
    freqs.Resize(1);
    for (int c = 0; c < kConfigs; ++c) {
        standardRe[c].Resize(3, 1);
        standardIm[c].Resize(3, 1);
        standardTemp[c].Resize(3, 1);
    }
    info.span = kVnaDefaultSpan;
    // The readers leave this field alone, so it survives a load unchanged.
    info.samples = kVnaDefaultSamples;
    for (std::uint32_t c = 0; c < kConfigs; ++c) {
        KVX_API::VNASourceLevelInfo s {};
        // A failed query keeps the levels already in info, which are zero at this point.
        if (hw.GetVNASourceLevels(c, &s) == noError)
            info.sourceLevels[c] = s;
    }
}

VNAOnePortCalibConstant::~VNAOnePortCalibConstant() = default;

Status VNAOnePortCalibConstant::LoadFromDevice() { return CalibConstantBase::LoadFromDevice(); }

Status VNAOnePortCalibConstant::StoreToDevice() { return CalibConstantBase::StoreToDevice(); }

Status VNAOnePortCalibConstant::GetEnabled(bool* enabled)
{
    // The parameter hides the inherited flag of the same name, so the state is read through
    // IsEnabled().
    if (enabled == nullptr)
        return errorParameter;
    *enabled = IsEnabled();
    return noError;
}

Status VNAOnePortCalibConstant::SetEnabled(bool enabled)
{
    // The qualified name is needed; a plain SetEnabled would call this method again.
    CalibConstantBase::SetEnabled(enabled);
    return noError;
}

bool VNAOnePortCalibConstant::standardOk(std::int32_t config, std::int32_t standard) const
{
    // The configuration is tested before it indexes the arrays, and the sign before the cast,
    // which would turn -1 into a huge row number. The number of standards comes from the matrices
    // themselves and need not be 3.
    if (!configOk(config) || standard < 0)
        return false;
    const auto s = static_cast<std::size_t>(standard);
    return s < standardRe[config].GetRows() && s < standardIm[config].GetRows() && s < standardTemp[config].GetRows();
}

// Indexes with config unchecked, so callers must have passed configOk or standardOk first.
bool VNAOnePortCalibConstant::shapedForFreqs(std::int32_t config) const
{
    const std::size_t n = freqs.GetSize();
    return standardRe[config].GetCols() == n && standardIm[config].GetCols() == n &&
        standardTemp[config].GetCols() == n;
}

Status VNAOnePortCalibConstant::SetSourceLevelInfo(std::int32_t config, const KVX_API::VNASourceLevelInfo* in)
{
    if (!configOk(config) || in == nullptr)
        return errorParameter;
    info.sourceLevels[config] = *in;
    return noError;
}

Status VNAOnePortCalibConstant::SetSourceLevels(std::int32_t config, double srcPwrLevel, double rxRefLevel)
{
    if (!configOk(config))
        return errorParameter;
    // PA, AutoRF and RFAtten keep their values here; SetSourceLevelInfo replaces the whole record.
    info.sourceLevels[config].SrcPwrLevel = srcPwrLevel;
    info.sourceLevels[config].RxRefLevel = rxRefLevel;
    return noError;
}

Status VNAOnePortCalibConstant::SetSourceLevels(double srcPwrLevel, double rxRefLevel)
{
    return SetSourceLevels(0, srcPwrLevel, rxRefLevel);
}

Status VNAOnePortCalibConstant::SetStandardData(std::int32_t config, std::int32_t standard, std::int32_t count,
                                                const double* re, const double* im, const double* temp)
{
    // standardOk has to come first because shapedForFreqs trusts the index. The count must equal
    // both the frequency count and the column count, so the loop below neither runs past a row nor
    // leaves old values at its end.
    if (!standardOk(config, standard) || count < 0 || static_cast<std::size_t>(count) != freqs.GetSize() ||
        !shapedForFreqs(config) || re == nullptr || im == nullptr || temp == nullptr)
        return errorParameter;
    RefreshHeader();
    // One standard is enough to mark the whole configuration, even while its other rows still wait
    // for data.
    configValid[config] = 1;
    const auto s = static_cast<std::size_t>(standard);
    for (std::int32_t i = 0; i < count; ++i) {
        standardRe[config][s][i] = re[i];
        standardIm[config][s][i] = im[i];
        standardTemp[config][s][i] = temp[i];
    }
    return noError;
}

Status VNAOnePortCalibConstant::InitCalibData(std::int32_t rows, std::int32_t count, const double* newFreqs,
                                              const double* calKit)
{
    // The row limit is the one the readers apply, so a table accepted here is not refused for its
    // row count when read back. A count of zero is allowed and needs no frequency array.
    if (rows < 1 || static_cast<std::uint32_t>(rows) > kVnaMaxRows || count < 0 ||
        (count > 0 && newFreqs == nullptr) || calKit == nullptr)
        return errorParameter;
    // Takes the table out of force while it is being filled; SerializePayload enables it again
    // once it has been written.
    SetEnabled(false);
    CaptureStartTemperature();
    for (std::uint32_t c = 0; c < kConfigs; ++c) {
        KVX_API::VNASourceLevelInfo s {};
        if (hw.GetVNASourceLevels(c, &s) == noError)
            info.sourceLevels[c] = s;
    }
    const auto r = static_cast<std::size_t>(rows), n = static_cast<std::size_t>(count);
    // If an allocation throws midway, the frequencies may be new while some matrices keep their
    // old shape. The table is already disabled by then, and the calibration kit is copied only
    // after this block.
    try {
        freqs.Import(newFreqs, n);
        for (int c = 0; c < kConfigs; ++c) {
            standardRe[c].Resize(r, n);
            standardIm[c].Resize(r, n);
            standardTemp[c].Resize(r, n);
        }
    } catch (const std::exception&) {
        return errorParameter;
    }
    std::memcpy(info.calKit, calKit, sizeof info.calKit);
    return noError;
}

VNAOnePortCalibInfo* VNAOnePortCalibConstant::GetCalibInfo(VNAOnePortCalibInfo* out) const
{
    // The argument itself is returned, so null in gives null out.
    if (out != nullptr)
        *out = info;
    return out;
}

void VNAOnePortCalibConstant::SetCalibInfo(const VNAOnePortCalibInfo* in)
{
    if (in != nullptr)
        info = *in;
}

Status VNAOnePortCalibConstant::GetCalKitParameters(double* out) const
{
    if (out == nullptr)
        return errorParameter;
    // The caller's buffer must hold 14 doubles (112 bytes); no length is passed that could be
    // checked.
    std::memcpy(out, info.calKit, sizeof info.calKit);
    return noError;
}

Status VNAOnePortCalibConstant::GetConfigData(std::int32_t config, Numa::VecReal64& outFreqs, Numa::MatReal64& re,
                                              Numa::MatReal64& im, Numa::MatReal64& temp) const
{
    if (!configOk(config))
        return errorParameter;
    // Both flags matter: a version 0 table is in force, yet configuration 1 is refused here
    // because that layout has no data for it.
    if (enabled == 0 || !configValid[config])
        return errorCalConfigInvalid;
    outFreqs = freqs;
    re = standardRe[config];
    im = standardIm[config];
    temp = standardTemp[config];
    return noError;
}

Status VNAOnePortCalibConstant::GetStandardVectors(std::int32_t config, std::int32_t standard,
                                                   Numa::VecReal64& outFreqs, Numa::VecReal64& re,
                                                   Numa::VecReal64& im, Numa::VecReal64& temp) const
{
    // Neither the enable flag nor the valid flag is consulted, so rows can be read back while a
    // calibration is still in progress.
    if (!standardOk(config, standard))
        return errorParameter;
    const auto s = static_cast<std::size_t>(standard);
    outFreqs = freqs;
    re = standardRe[config].GetRowVec(s);
    im = standardIm[config].GetRowVec(s);
    temp = standardTemp[config].GetRowVec(s);
    return noError;
}

Status VNAOnePortCalibConstant::GetStandardRows(std::int32_t config, std::int32_t standard, std::int32_t,
                                                double** re, double** im, double** temp)
{
    if (!standardOk(config, standard) || re == nullptr || im == nullptr || temp == nullptr)
        return errorParameter;
    const auto s = static_cast<std::size_t>(standard);
    *re = standardRe[config][s];
    *im = standardIm[config][s];
    *temp = standardTemp[config][s];
    return noError;
}

Status VNAOnePortCalibConstant::GetStandardPointers(std::int32_t config, std::int32_t standard,
                                                    std::int32_t* count, double** outFreqs, double** re,
                                                    double** im, double** temp)
{
    // The rows must hold as many values as the frequencies the caller is told of.
    if (!standardOk(config, standard) || !shapedForFreqs(config) || count == nullptr || outFreqs == nullptr)
        return errorParameter;
    // This call also tests re, im and temp for null, which the check above leaves out. The count
    // and the frequencies are written only after it succeeds.
    if (const Status st = GetStandardRows(config, standard, 0, re, im, temp); st != noError)
        return st;
    *count = static_cast<std::int32_t>(freqs.GetSize());
    *outFreqs = freqs.GetPtr();
    return noError;
}

Status VNAOnePortCalibConstant::GetFrequencies(std::int32_t* count, double** outFreqs)
{
    if (count == nullptr || outFreqs == nullptr)
        return errorParameter;
    *count = static_cast<std::int32_t>(freqs.GetSize());
    *outFreqs = freqs.GetPtr();
    return noError;
}

Status VNAOnePortCalibConstant::CopyFrequencies(Numa::VecReal64& out) const
{
    out = freqs;
    return noError;
}

bool VNAOnePortCalibConstant::IsConfigValid(std::int32_t config) const
{
    return configOk(config) && configValid[config] != 0;
}

Status VNAOnePortCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    // The first matrix of configuration 0 sets the shape that the other five are compared with.
    const std::size_t n = freqs.GetSize(), r = standardRe[0].GetRows();
    // One row count and one frequency axis serve all six matrices in the file.
    for (int c = 0; c < kConfigs; ++c)
        for (const Numa::MatReal64* m : {&standardRe[c], &standardIm[c], &standardTemp[c]})
            if (m->GetRows() != r || m->GetCols() != n)
                return errorCalConfigFileSize;
    // Sizes are computed in 64 bits and held to the payload limit before any offset is narrowed to
    // 32 bits.
    const std::uint64_t block = 8 * static_cast<std::uint64_t>(r) * n;
    if (kVnaHeaderBytesV1 + 8 * static_cast<std::uint64_t>(n) + 6 * block >
        static_cast<std::uint64_t>(kMaxCalPayloadBytes))
        return errorCalConfigFileSize;
    // Byte offset of matrix k. With 2 frequencies and 3 standards a block is 48 bytes, so at(0) is
    // 232 + 16 = 248, at(1) is 296 and at(5) is 488.
    const auto at = [&](int k) { return static_cast<std::uint32_t>(kVnaHeaderBytesV1 + 8 * n + k * block); };

    PayloadWriter w;
    w.Put(kVersion);
    w.Put(static_cast<std::uint32_t>(n));
    w.Put(static_cast<std::uint32_t>(r));
    // Doubles as the offset of the frequencies, which follow the header directly.
    w.Put(kVnaHeaderBytesV1);
    w.Put(at(0));
    w.Put(at(1));
    w.Put(at(2));
    // Both configurations measured gives 0x444C5603.
    w.Put(kVnaValidMarker | (configValid[0] ? 1u : 0u) | (configValid[1] ? 2u : 0u));
    vnaWriteLevels(w, info.sourceLevels[0]);
    w.Put(at(3));
    w.Put(at(4));
    w.Put(at(5));
    // The three offsets end at byte 76; the padding puts the second block of levels at 80.
    w.PutZeros(4);
    vnaWriteLevels(w, info.sourceLevels[1]);
    w.Put(info.span);
    w.PutAll(info.calKit, kCalKitValues);
    w.PutAll(freqs.GetPtr(), n);
    // The order must match at(0) to at(5): real, imaginary and temperature of configuration 0,
    // then the same of configuration 1.
    for (int c = 0; c < kConfigs; ++c)
        for (const Numa::MatReal64* m : {&standardRe[c], &standardIm[c], &standardTemp[c]})
            w.PutAll(m->GetPtr(), m->GetSize());
    // A failed release leaves the enable flag as it was.
    if (const Status st = w.Release(data, size); st != noError)
        return st;
    CalibConstantBase::SetEnabled(true);
    return noError;
}

Status VNAOnePortCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    const PayloadReader in(data, size);
    std::uint32_t version = 0;
    if (!in.Field(0, version))
        return errorParameter;
    // Recorded before the version is judged, so an unsupported number is kept too.
    loadedVersion = static_cast<std::int32_t>(version);
    if (version == 0)
        return readVersion0(data, size);
    if (version == 1)
        return readVersion1(data, size);
    // An unknown version also takes the table already in memory out of force.
    CalibConstantBase::SetEnabled(false);
    return errorInvalidCalibConstantFileFormat;
}

Status VNAOnePortCalibConstant::readVersion0(const std::uint8_t* data, std::int32_t size)
{
    // This check covers the fixed fields below, whose read results are therefore ignored. A
    // payload that fails it leaves the enable flag unchanged.
    if (size < kVnaHeaderBytesV0)
        return errorParameter;
    CalibConstantBase::SetEnabled(false);
    const PayloadReader in(data, size);
    // In order: version, frequency count N, row count R, then the offsets of the frequencies and
    // of the real, imaginary and temperature matrices.
    std::uint32_t word[7] = {};
    for (int i = 0; i < 7; ++i)
        in.Field(4 * i, word[i]);
    KVX_API::VNASourceLevelInfo levels {};
    double span = 0.0;
    double calKit[kCalKitValues] = {};
    vnaReadLevels(in, 32, levels);
    in.Field(64, span);
    for (int i = 0; i < kCalKitValues; ++i)
        in.Field(72 + 8 * i, calKit[i]);
    Blocks b;
    try {
        // The row limit is tested before any block is read. Exceptions from the allocations end as
        // the same format error.
        if (word[2] > kVnaMaxRows || !b.ReadFreqs(in, word[1], word[3]) ||
            !b.ReadConfig(in, word[1], word[2], 0, {word[4], word[5], word[6]}))
            return errorInvalidCalibConstantFileFormat;
    } catch (const std::exception&) {
        return errorInvalidCalibConstantFileFormat;
    }
    std::memcpy(info.calKit, calKit, sizeof calKit);
    info.sourceLevels[0] = levels;
    info.span = span;
    freqs = std::move(b.freqs);
    standardRe[0] = std::move(b.re[0]);
    standardIm[0] = std::move(b.im[0]);
    standardTemp[0] = std::move(b.temp[0]);
    configValid[0] = 1;
    // This layout carries one configuration, so the matrices of configuration 1 keep their former
    // contents and only its flag is cleared.
    configValid[1] = 0;
    CalibConstantBase::SetEnabled(true);
    return noError;
}

Status VNAOnePortCalibConstant::readVersion1(const std::uint8_t* data, std::int32_t size)
{
    if (size < kVnaHeaderBytesV1)
        return errorParameter;
    CalibConstantBase::SetEnabled(false);
    const PayloadReader in(data, size);
    // The first seven words are as in version 0 and word 7 holds the marker; second takes
    // configuration 1's offsets from bytes 64 to 75.
    std::uint32_t word[8] = {}, second[3] = {};
    for (int i = 0; i < 8; ++i)
        in.Field(4 * i, word[i]);
    for (int i = 0; i < 3; ++i)
        in.Field(64 + 4 * i, second[i]);
    KVX_API::VNASourceLevelInfo levels[kConfigs] = {};
    double span = 0.0;
    double calKit[kCalKitValues] = {};
    vnaReadLevels(in, 32, levels[0]);
    vnaReadLevels(in, 80, levels[1]);
    in.Field(112, span);
    for (int i = 0; i < kCalKitValues; ++i)
        in.Field(120 + 8 * i, calKit[i]);
    Blocks b;
    bool ok = false;
    try {
        ok = word[2] <= kVnaMaxRows && b.ReadFreqs(in, word[1], word[3]) &&
            b.ReadConfig(in, word[1], word[2], 0, {word[4], word[5], word[6]}) &&
            b.ReadConfig(in, word[1], word[2], 1, second);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        // The old arrays stay in memory, but neither configuration counts as measured any more.
        configValid[0] = configValid[1] = 0;
        return errorInvalidCalibConstantFileFormat;
    }
    std::memcpy(info.calKit, calKit, sizeof calKit);
    info.sourceLevels[0] = levels[0];
    info.sourceLevels[1] = levels[1];
    info.span = span;
    freqs = std::move(b.freqs);
    for (int c = 0; c < kConfigs; ++c) {
        standardRe[c] = std::move(b.re[c]);
        standardIm[c] = std::move(b.im[c]);
        standardTemp[c] = std::move(b.temp[c]);
    }
    // The flag bits are masked off before the comparison. A word of 0 is unmarked, so both
    // configurations count as valid; 0x444C5601 validates configuration 0 alone.
    const bool marked = (word[7] & ~kVnaValidBits) == kVnaValidMarker;
    configValid[0] = !marked || (word[7] & 1u) != 0;
    configValid[1] = !marked || (word[7] & 2u) != 0;
    CalibConstantBase::SetEnabled(true);
    return noError;
}

}  // namespace KVX500_API
