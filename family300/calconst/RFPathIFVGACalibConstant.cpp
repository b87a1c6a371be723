/*
 * Turns one measured gain per IF VGA setting into gains relative to a reference setting, and
 * interpolates between them on request. Gains arrive through SetGains or a decoded payload; both
 * paths fill settings and gains, derive relGains from them and raise loaded last. GetRelativeGain
 * reads relGains, while GetGains and SerializePayload hand out the absolute gains. The measurement
 * plan in info is written by Reset alone, and SetGains takes its setting axis from there.
 */
#include "family300/calconst/RFPathIFVGACalibConstant.hpp"

#include <vector>

#include "common/chw.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

constexpr double kFirstSetting = -11.0;
constexpr std::int32_t kIFVGAHeaderBytes = 16;

}  // namespace

// Needs increasing settings, since only the two ends are tested for a sign change. The negated
// comparisons also send a NaN at either end to -1. For -11, -10 ... 20 the result is 11, the
// setting 0 itself; for -1.5, -0.5, 0.5 it is 1.
int ZeroSettingIndex(const float* s, std::size_t n)
{
    if (n == 0 || !(s[0] <= 0.0f) || !(s[n - 1] >= 0.0f))
        return -1;
    int r = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (s[i] <= 0.0f)
            r = static_cast<int>(i);
    return r;
}

RFPathIFVGACalibConstant::RFPathIFVGACalibConstant(cHW* hw, cUSBControlBase* usb) : CalibConstantBase(hw, usb)
{
    SetBlock(3);
    expectedVersion = 0;
    Reset();
}

RFPathIFVGACalibConstant::~RFPathIFVGACalibConstant() = default;

void RFPathIFVGACalibConstant::Reset()
{
    loaded = 0;
    settings.Resize(kSettings);
    gains.Resize(kSettings);
    gains.SetZero();
    relGains.Resize(kSettings);
    relGains.SetZero();
    info = IFVGACalibInfo {};
    info.sampleRate = 40e6;
    info.recordLength = 8000;
    info.reserved = 0.0;
    info.firstSetting = kFirstSetting;
    const double h = LowerDefaults(hw);
    for (int i = 0; i < kSettings; ++i) {
        info.refLevels[i] = -15.0 - h;
        info.settingsList[i] = kFirstSetting + i;
        settings[static_cast<std::size_t>(i)] = static_cast<float>(kFirstSetting + i);
    }
}

// Without a usable table the setting is returned unchanged, which is the gain of an ideal
// amplifier. Otherwise the pair of settings around x is interpolated: with the nominal axis, x =
// 3.25 gives i = 14 and uses settings 3 and 4. Below the first setting i stays 0, so the first
// pair serves.
double RFPathIFVGACalibConstant::GetRelativeGain(double x)
{
    if (!IsValid() || settings.GetSize() != kSettings || relGains.GetSize() != kSettings)
        return x;
    std::size_t i = 0;
    for (std::size_t k = 0; k < kSettings; ++k)
        if (settings[k] <= x)
            i = k;
    // At or beyond the last setting there is no upper neighbour, so the pair steps back to the
    // last two entries.
    const std::size_t lo = i == kSettings - 1 ? kSettings - 2 : i, hi = lo + 1;
    return InterpolateTwoPoint(settings[lo], settings[hi], relGains[lo], relGains[hi], static_cast<float>(x));
}

Status RFPathIFVGACalibConstant::Invalidate(std::int32_t)
{
    loaded = 0;
    return noError;
}

Status RFPathIFVGACalibConstant::SetGains(std::int32_t count, const float* g)
{
    if (count != kSettings || g == nullptr)
        return errorParameter;
    gains.Import(g, kSettings);
    // The axis is rebuilt from the plan because a payload loaded earlier may have brought its own
    // settings.
    settings.Resize(kSettings);
    for (int i = 0; i < kSettings; ++i)
        settings[static_cast<std::size_t>(i)] = static_cast<float>(info.settingsList[i]);
    // The plan runs from -11 in steps of 1, so r is 11 here and can index gains directly.
    const int r = ZeroSettingIndex(settings.GetPtr(), kSettings);
    relGains.Resize(kSettings);
    for (std::size_t i = 0; i < kSettings; ++i)
        relGains[i] = gains[i] - gains[static_cast<std::size_t>(r)];
    loaded = 1;
    return noError;
}

// Ownership of the new array passes to the caller. Before any measurement it holds the zeros set
// by Reset.
Status RFPathIFVGACalibConstant::GetGains(std::int32_t* count, float** g)
{
    if (count == nullptr || g == nullptr)
        return errorParameter;
    *g = NewArrayCopy(gains.GetPtr(), gains.GetSize());
    *count = static_cast<std::int32_t>(gains.GetSize());
    return noError;
}

Status RFPathIFVGACalibConstant::GetRefLevel(std::int32_t index, float* dBm)
{
    if (dBm == nullptr || index < 0 || index >= kSettings)
        return errorParameter;
    *dBm = static_cast<float>(info.refLevels[index]);
    return noError;
}

Status RFPathIFVGACalibConstant::GetCalibInfo(IFVGACalibInfo* out)
{
    if (out == nullptr)
        return errorParameter;
    *out = info;
    return noError;
}

// relGains is not stored, since loading derives it again. Four header words take 16 bytes, so the
// settings start at 16 and the gains at 16 + 4 * 32 = 144.
Status RFPathIFVGACalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    if (settings.GetSize() != kSettings || gains.GetSize() != kSettings)
        return errorMismatchedCalibConstantsSize;
    PayloadWriter w;
    w.Put<std::int32_t>(expectedVersion);
    w.Put<std::int32_t>(kSettings);
    w.Put<std::int32_t>(kIFVGAHeaderBytes);
    w.Put<std::int32_t>(kIFVGAHeaderBytes + 4 * kSettings);
    w.PutAll(settings.GetPtr(), kSettings);
    w.PutAll(gains.GetPtr(), kSettings);
    return w.Release(data, size);
}

Status RFPathIFVGACalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    const PayloadReader rd(data, size);
    std::int32_t version = 0, n = 0, offSettings = 0, offGains = 0;
    if (!rd.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    // Recorded before the remaining checks, so it changes even when the payload is then refused.
    loadedVersion = version;
    if (!rd.Word(4, n) || !rd.Word(8, offSettings) || !rd.Word(12, offGains))
        return errorInvalidCalibConstantFileFormat;
    if (version != 0 || n != kSettings)
        return errorInvalidCalibConstantFileFormat;
    // Decoding into local vectors leaves the table in use untouched if a later check fails.
    std::vector<float> s, g;
    if (!rd.Array(offSettings, n, s) || !rd.Array(offGains, n, g))
        return errorInvalidCalibConstantFileFormat;
    if (!StrictlyIncreasing(s.data(), s.size()))
        return errorInvalidCalibConstantFileFormat;
    // A negative index must be refused here, because r selects the reference gain below.
    const int r = ZeroSettingIndex(s.data(), s.size());
    if (r < 0)
        return errorInvalidCalibConstantFileFormat;
    // loaded stays down while the three vectors are replaced and goes up again once relGains
    // matches the new gains.
    loaded = 0;
    settings.Import(s.data(), s.size());
    gains.Import(g.data(), g.size());
    relGains.Resize(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        relGains[i] = gains[i] - gains[static_cast<std::size_t>(r)];
    loaded = 1;
    return noError;
}

}  // namespace KVX300_API
