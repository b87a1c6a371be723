/*
 * Holds LO1 output-power settings as parallel columns of frequency, level and current selection,
 * and answers a lookup with one entry's stored values. Entries arrive through SetCalibData or
 * DeserializePayload, and both disable the table first and enable it again only once the columns
 * agree in length. A forced manufacturing level is shared state beside the columns: lookups
 * consult it before anything else, and a successful set, load or serialization clears it. The same
 * template code serves both tables, told apart by a names record.
 */
#include "family500/calconst/Lo1OutputPowerCalibConstant.hpp"

#include <new>

#include "toolbelt/Log.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

// Five 32-bit words: version, entry count, then the byte offsets of the frequency, level and
// current columns.
constexpr std::uint32_t kLo1OutputPowerHeadBytes = 20;
// The forced-level lines.
constexpr std::uint64_t kLo1OutputPowerForceLogMask = KVX_API::LOG_CAL | KVX_API::LOG_LO_DETAIL;

// The table keeps a reference to its names record, so these records need static lifetime.
const Lo1OutputPowerNames kLo1OutputPowerBoardNames {"LO1 Output Power calibration constants",
                                                     Lo1OutputPowerCalibConstant::kDebugPath, "LO1", true};
const Lo1OutputPowerNames kLo1OutputPowerMfcNames {"LO1 MFC Output Power calibration constants",
                                                   Lo1MFCOutputPowerCalibConstant::kDebugPath, "LO1 MFC", false};

// Entries whose payload stays inside the payload bound.
bool lo1OutputPowerCountFits(std::int64_t count)
{
    // An entry is counted as 16 bytes (8 frequency, 4 level, 4 current) even when the current
    // column is absent. The 64-bit count keeps the product from overflowing for any int.
    return count >= 1 && kLo1OutputPowerHeadBytes + 16 * count <= kMaxCalPayloadBytes;
}

}  // namespace

template <class Interface>
Lo1OutputPowerTable<Interface>::Lo1OutputPowerTable(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware,
                                                    const Lo1OutputPowerNames& tableNames)
    : CalibConstantBase(dataManager, hardware), names(tableNames)
{
    // The newest payload version DeserializePayload accepts; version 1 carries the current column.
    expectedVersion = 1;
    description = names.description;
    SetDebugPath(names.debugPath);
}

template <class Interface> Lo1OutputPowerTable<Interface>::~Lo1OutputPowerTable() = default;

template <class Interface> Status Lo1OutputPowerTable<Interface>::GetEnabled(bool* out)
{
    if (out != nullptr)
        *out = IsEnabled();
    return noError;
}

template <class Interface>
Status Lo1OutputPowerTable<Interface>::GetOutputLevel(double f, int* level, int* current)
{
    // Tested before the enabled state, because forcing a level disables the table and the forced
    // values must still be returned.
    if (mfgOverride) {
        if (level != nullptr)
            *level = mfgPowerLevel;
        if (current != nullptr)
            *current = mfgOutISel;
        KVX_LOG(kLo1OutputPowerForceLogMask, "%s GetOutputLevel(%1.6f MHz) using MFG override: %d powerlevel   %d outIsel",
                names.logWord, f / 1e6, mfgPowerLevel, mfgOutISel);
        return noError;
    }
    if (!IsEnabled())
        return errorCalConfigInvalid;
    // Enabled does not imply entries: serializing an empty table enables it too.
    if (freq.empty())
        return errorParameter;
    // Relies on ascending frequencies, since the scan stops at the first entry above f. With
    // entries at 4.62, 4.701 and 5.0 GHz, 4.8 GHz stops at index 2 and takes index 1. A frequency
    // below the first entry takes index 0, and one past the end takes the last.
    std::size_t taken = 0;
    for (std::size_t i = 1; i < freq.size() && !(freq[i] > f); ++i)
        taken = i;
    if (level != nullptr)
        *level = powerLevel[taken];
    if (current != nullptr)
        *current = outISel[taken];
    return noError;
}

template <class Interface>
Status Lo1OutputPowerTable<Interface>::SetCalibData(int count, const double* f, const int* level, const int* current)
{
    // A rejected call leaves the old entries in memory, but disabled.
    SetEnabled(false);
    if (!lo1OutputPowerCountFits(count) || f == nullptr || level == nullptr)
        return errorParameter;
    CaptureStartTemperature();
    RefreshHeader();
    if (names.logSetEntries)
        for (int i = 0; i < count; ++i)
            KVX_LOG(KVX_API::LOG_CAL_DATA, "Lo1OutputPowerCalibConstant::SetCalibData %d  freq:%1.1f MHz  power: %d  outisel: %d",
                    i, f[i] / 1e6, level[i], current != nullptr ? current[i] : 0);
    freq.assign(f, f + count);
    powerLevel.assign(level, level + count);
    hasOutISel = current != nullptr ? 1 : 0;
    // Without a current column, zeros keep outISel as long as freq, so GetOutputLevel can index it
    // without checking hasOutISel.
    if (current != nullptr)
        outISel.assign(current, current + count);
    else
        outISel.assign(static_cast<std::size_t>(count), 0);
    mfgOverride = 0;
    SetEnabled(true);
    return noError;
}

template <class Interface>
Status Lo1OutputPowerTable<Interface>::SetManufacturingOutputLevel(double f, int level, int current)
{
    SetEnabled(false);
    KVX_LOG(kLo1OutputPowerForceLogMask, "%s SetManufacturingOutputLevel(%1.6f MHz) setting MFG override: %d   outIsel: %d",
            names.logWord, f / 1e6, level, current);
    mfgOverride = 1;
    mfgPowerLevel = level;
    mfgOutISel = current;
    return noError;
}

template <class Interface>
Status Lo1OutputPowerTable<Interface>::GetEntries(int* count, double** f, int** level, int** current)
{
    if (!IsEnabled() || count == nullptr || f == nullptr || level == nullptr)
        return errorParameter;
    // The current pointer is required only if the column exists; otherwise it may be null and is
    // left untouched.
    if (hasOutISel && current == nullptr)
        return errorParameter;
    if (freq.empty())
        return errorParameter;
    *f = NewArrayCopy(freq.data(), freq.size());
    *level = NewArrayCopy(powerLevel.data(), powerLevel.size());
    if (hasOutISel)
        *current = NewArrayCopy(outISel.data(), outISel.size());
    *count = static_cast<int>(freq.size());
    return noError;
}

// Columns follow the header back to back. For two entries the offsets are 20, 36 and 44, and the
// size is 52 with currents or 44 without. The third offset is written in both cases and equals the
// payload's end when the column is absent.
template <class Interface>
Status Lo1OutputPowerTable<Interface>::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const auto n = static_cast<std::uint32_t>(freq.size());
    PayloadWriter w;
    w.Put<std::uint32_t>(hasOutISel ? 1u : 0u);
    w.Put<std::uint32_t>(n);
    w.Put<std::uint32_t>(kLo1OutputPowerHeadBytes);
    w.Put<std::uint32_t>(kLo1OutputPowerHeadBytes + 8 * n);
    w.Put<std::uint32_t>(kLo1OutputPowerHeadBytes + 12 * n);
    w.PutAll(freq.data(), freq.size());
    w.PutAll(powerLevel.data(), powerLevel.size());
    if (hasOutISel)
        w.PutAll(outISel.data(), outISel.size());
    if (w.Size() != kLo1OutputPowerHeadBytes + (hasOutISel ? 16u : 12u) * n)
        return errorCalConfigFileSize;
    const Status st = w.Release(data, size);
    // Producing a payload puts the table in force, so a forced level ends here even if the caller
    // fails to write the bytes afterwards.
    if (st == noError) {
        SetEnabled(true);
        mfgOverride = 0;
    }
    return st;
}

template <class Interface>
Status Lo1OutputPowerTable<Interface>::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    SetEnabled(false);
    const PayloadReader r(data, size);
    std::int32_t version = 0, n = 0, freqAt = 0, levelAt = 0, currentAt = 0;
    if (!r.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    // Recorded before the version check, so it also reflects a version that is then refused.
    loadedVersion = version;
    if (version > expectedVersion || !r.Word(4, n) || !r.Word(8, freqAt) || !r.Word(12, levelAt))
        return errorInvalidCalibConstantFileFormat;
    // Columns are read into locals and moved in only after every read succeeds, so a bad payload
    // leaves the previous entries intact, though disabled.
    std::vector<double> f;
    std::vector<std::int32_t> level, current;
    if (!r.Array(freqAt, n, f) || !r.Array(levelAt, n, level))
        return errorInvalidCalibConstantFileFormat;
    const bool withCurrent = version == 1;
    if (withCurrent) {
        if (!r.Word(16, currentAt) || !r.Array(currentAt, n, current))
            return errorInvalidCalibConstantFileFormat;
    } else {
        current.assign(static_cast<std::size_t>(n), 0);
    }
    freq = std::move(f);
    powerLevel = std::move(level);
    outISel = std::move(current);
    hasOutISel = withCurrent ? 1 : 0;
    SetEnabled(true);
    mfgOverride = 0;
    KVX_LOG(KVX_API::LOG_CAL_DATA, "%s Output power level calibration data, version %d: %d entries", names.logWord,
            version, n);
    for (std::size_t i = 0; i < freq.size(); ++i) {
        if (hasOutISel)
            KVX_LOG(KVX_API::LOG_CAL_DATA, "   Index %d: Freq: %1.6f MHz   OUTA_PWR: %2d   OUT_I_SEL: %2d",
                    static_cast<int>(i), freq[i] / 1e6, powerLevel[i], outISel[i]);
        else
            KVX_LOG(KVX_API::LOG_CAL_DATA, "   Index %d: Freq: %1.6f MHz   Power level: %d", static_cast<int>(i),
                    freq[i] / 1e6, powerLevel[i]);
    }
    return noError;
}

// The header declares these instantiations extern and the member bodies exist only here, so a
// further interface needs its own line.
template class Lo1OutputPowerTable<Numa::iLo1OutputPowerCalibConstant>;
template class Lo1OutputPowerTable<Numa::iLo1MFCOutputPowerCalibConstant>;

Lo1OutputPowerCalibConstant::Lo1OutputPowerCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware)
    : Lo1OutputPowerTable(dataManager, hardware, kLo1OutputPowerBoardNames)
{}

Lo1MFCOutputPowerCalibConstant::Lo1MFCOutputPowerCalibConstant(KVX_API::DataManagerBase& dataManager,
                                                               KVX_API::cHW& hardware)
    : Lo1OutputPowerTable(dataManager, hardware, kLo1OutputPowerMfcNames)
{}

Status Lo1OutputPowerCalibConstant::ReplaceLowBandEntries()
{
    if (!IsEnabled())
        return errorCalConfigInvalid;
    // Must be read before the rewrite, as the entry that supplies this level may be among those
    // dropped.
    int p = 0, unusedCurrent = 0;
    if (const Status st = GetOutputLevel(kLowBandTop, &p, &unusedCurrent); st != noError)
        return st;
    std::vector<double> f;
    std::vector<int> level;
    // Reserving room for all old entries plus the two new ones means the later push_back calls do
    // not allocate, so only this block has to catch bad_alloc.
    try {
        f.reserve(freq.size() + 2);
        level.reserve(freq.size() + 2);
    } catch (const std::bad_alloc&) {
        return errorBufferAllocFailed;
    }
    // Entries 4.5, 4.65 and 4.8 GHz with levels 1, 2 and 3 become 4.62 at -4, 4.701 at 2 and 4.8
    // at 3. Being first, the 4.62 GHz entry also answers for lower frequencies.
    f.push_back(kLowBandEntry);
    level.push_back(kLowBandEntryLevel);
    f.push_back(kLowBandTop);
    level.push_back(p);
    for (std::size_t i = 0; i < freq.size(); ++i) {
        // Strictly above, so an old entry exactly at the band top is not duplicated; its level is
        // already in p.
        if (freq[i] > kLowBandTop) {
            f.push_back(freq[i]);
            level.push_back(powerLevel[i]);
        }
    }
    // The null current makes later lookups report 0 for the current selection. The new table is in
    // force from here on, and a failed store does not bring the old entries back.
    if (const Status st = SetCalibData(static_cast<int>(f.size()), f.data(), level.data(), nullptr); st != noError)
        return st;
    return StoreToDevice();
}

}  // namespace KVX500_API
