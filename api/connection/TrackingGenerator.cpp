#include "api/connection/TrackingGenerator.hpp"

namespace KVX_API {

Status TrackingGenerator::GetBridgeEnable(bool* enabled)
{
    return hw_ ? hw_->GetTgBridgeEnable(enabled) : errorNotSupported;
}
Status TrackingGenerator::SetBridgeEnable(bool enable)
{
    return hw_ ? hw_->SetTgBridgeEnable(enable) : errorNotSupported;
}

Status TrackingGenerator::SetBridgeSelect(std::uint32_t path)
{
    return hw_ ? hw_->SetTgBridgeSelect(static_cast<TgBridgePath>(path)) : errorNotSupported;
}

Status TrackingGenerator::GetBridgeSelect(std::uint32_t* path)
{
    if (path == nullptr)
        return errorParameter;
    if (hw_ == nullptr)
        return errorNotSupported;
    TgBridgePath p {};
    const Status st = hw_->GetTgBridgeSelect(&p);
    *path = static_cast<std::uint32_t>(p);
    return st;
}

Status TrackingGenerator::SetAttenuation(double atten)
{
    return hw_ ? hw_->SetTgOutputAttenuation(atten) : errorNotSupported;
}
Status TrackingGenerator::GetAttenuation(double* atten)
{
    return hw_ ? hw_->GetTgOutputAttenuation(atten) : errorNotSupported;
}

Status TrackingGenerator::GetEnable(bool* enabled)
{
    if (enabled == nullptr)
        return errorParameter;
    if (hw_ == nullptr)
        return errorNotSupported;
    *enabled = hw_->GetTgEnable();
    return noError;
}

Status TrackingGenerator::SetEnable(bool enable)
{
    if (hw_ == nullptr)
        return errorNotSupported;
    const Status st = hw_->SetTgEnable(enable);
    if (st == noError && callback_ != nullptr)
        callback_(enable);
    return st;
}

Status TrackingGenerator::SetEnableChangeCallback(TgEnableChangeCallback callback)
{
    callback_ = callback;
    return noError;
}

Status TrackingGenerator::GetOutputLevel(double* level)
{
    return hw_ ? hw_->GetTgOutputLevel(level) : errorNotSupported;
}
Status TrackingGenerator::SetOutputLevel(double level)
{
    return hw_ ? hw_->SetTgOutputLevel(level) : errorNotSupported;
}

Status TrackingGenerator::SetOutputLevelInternal(double level)
{
    return hw_ ? hw_->SetTgOutputLevelInternal(level) : errorNotSupported;
}

Status TrackingGenerator::GetFreq(double* freq) { return hw_ ? hw_->GetTgFreq(freq) : errorNotSupported; }
Status TrackingGenerator::SetFreq(double freq) { return hw_ ? hw_->SetTgFreq(freq) : errorNotSupported; }

// Sweeping the generator by itself is not part of this build.
Status TrackingGenerator::SetSweepParams(double, double, std::uint32_t, std::uint32_t) { return errorNotSupported; }
Status TrackingGenerator::SweepRun() { return errorNotSupported; }
Status TrackingGenerator::SweepStop() { return errorNotSupported; }

Status TrackingGenerator::SetFlatnessCorrection(bool enable)
{
    flatnessCorrection_ = enable;
    if (hw_ != nullptr)
        hw_->SetTgFlatnessCorrection(enable);
    return noError;
}

}  // namespace KVX_API
