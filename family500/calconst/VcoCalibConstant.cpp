/*
 * Keeps a table of frequencies with three settings each and converts it to and from a binary
 * payload; the LO1 and TG classes only supply a description and a debug path. SetFrequencies
 * starts a disabled table and fixes its size N, SetValues then fills exactly that size, and
 * SerializePayload enables it once written. DeserializePayload replaces both vectors together, so
 * they stay at N and 3N values.
 */
#include "family500/calconst/VcoCalibConstant.hpp"

#include <algorithm>

namespace KVX500_API {

using KVX_API::Status;

namespace {
// Payload layout: version, rows, N, offset of the frequencies, offset of the settings.
constexpr std::uint32_t kVcoCalibConstantHeadBytes = 20;
}  // namespace

// Starts with one entry at 0 Hz and three zero settings, so GetCount gives 1 before any data
// arrive.
VcoCalibConstant::VcoCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware,
                                   const char* text, const char* debugPath)
    : CalibConstantBase(dataManager, hardware), freq(1, 0.0), vcoSettings(kValuesPerEntry, 0.0f)
{
    expectedVersion = 0;
    description = text;
    SetDebugPath(debugPath);
}

VcoCalibConstant::~VcoCalibConstant() = default;

Lo1VcoCalibConstant::Lo1VcoCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware)
    : VcoCalibConstant(dataManager, hardware, "LO1 VCO preselection calibration constants", kDebugPath)
{}

TgVcoCalibConstant::TgVcoCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware)
    : VcoCalibConstant(dataManager, hardware, "TG VCO preselection calibration constants", kDebugPath)
{}

Status VcoCalibConstant::SetFrequencies(int count, const double* values)
{
    // Each entry takes 8 + 4 * 3 = 20 bytes; the product is formed in 64 bits so that a large
    // count cannot wrap below the limit.
    if (count < 0 || (count > 0 && values == nullptr) ||
        static_cast<std::int64_t>(count) * (8 + 4 * kValuesPerEntry) > kMaxCalPayloadBytes)
        return errorParameter;
    SetEnabled(false);
    freq.assign(values, values + count);
    vcoSettings.assign(static_cast<std::size_t>(count) * kValuesPerEntry, 0.0f);
    return noError;
}

Status VcoCalibConstant::SetValues(int count, const float* values)
{
    // Only a whole table fits: another count would write past the settings or leave part stale.
    if (count < 1 || values == nullptr || static_cast<std::size_t>(count) != freq.size())
        return errorParameter;
    RefreshHeader();
    // Settings lie row by row: with N = 4, entry 1 has its values at indexes 1, 5 and 9.
    vcoSettings.assign(values, values + static_cast<std::size_t>(count) * kValuesPerEntry);
    return noError;
}

Status VcoCalibConstant::GetTable(int* count, float* values, double* out)
{
    if (count == nullptr || values == nullptr || out == nullptr)
        return errorParameter;
    *count = static_cast<int>(freq.size());
    // No buffer sizes are passed: out needs room for N doubles and values for 3N floats.
    std::copy(freq.begin(), freq.end(), out);
    std::copy(vcoSettings.begin(), vcoSettings.end(), values);
    return noError;
}

Status VcoCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const auto n = static_cast<std::uint32_t>(freq.size());
    PayloadWriter w;
    w.Put<std::uint32_t>(static_cast<std::uint32_t>(expectedVersion));
    w.Put<std::uint32_t>(kValuesPerEntry);
    w.Put<std::uint32_t>(n);
    w.Put<std::uint32_t>(kVcoCalibConstantHeadBytes);
    // With 4 entries the frequencies start at 20 and the settings at 20 + 32 = 52.
    w.Put<std::uint32_t>(kVcoCalibConstantHeadBytes + 8 * n);
    w.PutAll(freq.data(), freq.size());
    w.PutAll(vcoSettings.data(), vcoSettings.size());
    const Status st = w.Release(data, size);
    if (st == noError)
        SetEnabled(true);
    return st;
}

Status VcoCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    // Disabled first, so a rejected payload leaves the old table in memory but out of force.
    SetEnabled(false);
    const PayloadReader r(data, size);
    std::int32_t version = 0, rows = 0, n = 0, freqAt = 0, settingsAt = 0;
    if (!r.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = version;
    if (version != expectedVersion || !r.Word(4, rows) || !r.Word(8, n) || !r.Word(12, freqAt) ||
        !r.Word(16, settingsAt))
        return errorInvalidCalibConstantFileFormat;
    // Three rows is what the drivers read.
    std::vector<double> f;
    std::vector<float> s;
    // Both arrays are read into locals, so a failure in the second does not leave new frequencies
    // with old settings.
    if (rows != kValuesPerEntry || !r.Array(freqAt, n, f) ||
        !r.Array(settingsAt, static_cast<std::int64_t>(rows) * n, s))
        return errorInvalidCalibConstantFileFormat;
    freq = std::move(f);
    vcoSettings = std::move(s);
    SetEnabled(true);
    return noError;
}

}  // namespace KVX500_API
