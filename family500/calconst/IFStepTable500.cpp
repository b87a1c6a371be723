/*
 * Holds 32 measured levels against their nominal settings and turns them into gains relative to a
 * reference step. SetLevels and Decode are the two ways in; both end in UpdateRelativeGain, which
 * rebuilds the cached gains that RelativeGain interpolates. The searches go through
 * FindSettingIndex, which needs the settings in ascending order.
 */
#include "family500/calconst/IFStepTable500.hpp"

#include <vector>

namespace KVX500_API {

namespace {

constexpr std::int32_t kIFStepHeaderBytes = 16;

}  // namespace

IFStepTable::IFStepTable(double firstSetting, double reference, double levelSign, double gainSign)
    : reference_(reference), levelSign_(levelSign), gainSign_(gainSign)
{
    settings_.Resize(kSteps);
    levels_.Resize(kSteps);
    levels_.SetZero();
    relativeGain_.Resize(kSteps);
    relativeGain_.SetZero();
    info_.span = 40e6;
    info_.samples = 32000;
    info_.averages = 1;
    info_.rfAttn = 0.0;
    for (int i = 0; i < kSteps; ++i) {
        info_.stepSetting[i] = firstSetting + i;
        settings_[static_cast<std::size_t>(i)] = static_cast<float>(firstSetting + i);
    }
}

std::size_t IFStepTable::FindSettingIndex(double x) const
{
    // The first step above x ends the scan, so with settings counting from 0 an x of 5.4 stops at
    // i = 6 and gives 5.
    for (std::size_t i = 1; i < kSteps; ++i)
        if (settings_[i] > x)
            return i - 1;
    return kSteps - 1;
}

void IFStepTable::UpdateRelativeGain()
{
    const float l = levels_[FindSettingIndex(reference_)];
    for (std::size_t i = 0; i < kSteps; ++i)
        relativeGain_[i] = levels_[FindSettingIndex(settings_[i])] - l;
}

double IFStepTable::RelativeGain(double x) const
{
    const std::size_t i = FindSettingIndex(x);
    // The last step has no upper neighbour, so from there on steps 30 and 31 carry the line
    // further.
    const std::size_t lo = i == kSteps - 1 ? kSteps - 2 : i, hi = lo + 1;
    return CalibConstantBase::InterpolateBetween(settings_[lo], settings_[hi], relativeGain_[lo], relativeGain_[hi],
                                                 static_cast<float>(x));
}

double IFStepTable::StepRelativeGain(double x) const
{
    return levels_[FindSettingIndex(x)] - levels_[FindSettingIndex(reference_)];
}

KVX_API::Status IFStepTable::SetLevels(std::int32_t count, const float* levels)
{
    if (count != kSteps || levels == nullptr)
        return errorParameter;
    levels_.Import(levels, kSteps);
    // Decode may have left a payload's settings here; the nominal ones must be back before
    // UpdateRelativeGain searches them.
    for (std::size_t i = 0; i < kSteps; ++i)
        settings_[i] = static_cast<float>(info_.stepSetting[i]);
    UpdateRelativeGain();
    return noError;
}

KVX_API::Status IFStepTable::CopyLevels(std::int32_t* count, float** levels) const
{
    if (count == nullptr || levels == nullptr)
        return errorParameter;
    *levels = NewArrayCopy(levels_.GetPtr(), levels_.GetSize());
    *count = static_cast<std::int32_t>(levels_.GetSize());
    return noError;
}

void IFStepTable::PrepareAlignment(float alignmentValue)
{
    // With an alignment value of -30 and a setting of 5, levelSign +1 expects -25 and -1 expects
    // -35.
    for (int i = 0; i < kSteps; ++i)
        info_.expectedLevel[i] = alignmentValue + levelSign_ * info_.stepSetting[i];
}

KVX_API::Status IFStepTable::Encode(std::int32_t version, std::uint8_t** data, std::int32_t* size) const
{
    const std::int32_t n = static_cast<std::int32_t>(settings_.GetSize());
    PayloadWriter w;
    w.Put<std::int32_t>(version);
    w.Put<std::int32_t>(n);
    w.Put<std::int32_t>(kIFStepHeaderBytes);
    // The levels follow the settings: 16 + 4 * 32 puts them at byte 144, and the payload ends at
    // byte 272.
    w.Put<std::int32_t>(kIFStepHeaderBytes + 4 * n);
    w.PutAll(settings_.GetPtr(), settings_.GetSize());
    w.PutAll(levels_.GetPtr(), levels_.GetSize());
    return w.Release(data, size);
}

KVX_API::Status IFStepTable::Decode(const PayloadReader& rd)
{
    std::int32_t n = 0, offSettings = 0, offLevels = 0;
    if (!rd.Word(4, n) || !rd.Word(8, offSettings) || !rd.Word(12, offLevels) || n != kSteps)
        return errorInvalidCalibConstantFileFormat;
    // Both arrays are read into locals first, so a failure on the second has not yet touched
    // settings_.
    std::vector<float> s, l;
    if (!rd.Array(offSettings, n, s) || !rd.Array(offLevels, n, l))
        return errorInvalidCalibConstantFileFormat;
    settings_.Import(s.data(), s.size());
    levels_.Import(l.data(), l.size());
    UpdateRelativeGain();
    return noError;
}

}  // namespace KVX500_API
