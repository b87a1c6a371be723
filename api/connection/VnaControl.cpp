#include "api/connection/VnaControl.hpp"

namespace KVX_API {

Status VnaControl::SetEnableMode(bool enable)
{
    mode_ = enable;
    if (hw_ != nullptr)
        hw_->SetEnableVnaMode(enable);
    return noError;
}

Status VnaControl::GetEnableMode(bool* enabled) const
{
    if (enabled == nullptr)
        return errorParameter;
    *enabled = mode_;
    return noError;
}

Status VnaControl::TunePoint(double freq, std::uint32_t configuration)
{
    if (hw_ == nullptr)
        return errorNotSupported;
    return transaction_([&] { return hw_->TuneVNA(freq, configuration); });
}

Status VnaControl::AcquireData(std::vector<std::unique_ptr<SweptAcquisitionConfig>>&, std::uint16_t, std::uint16_t,
                               std::uint32_t)
{
    return errorNotSupported;
}

Status VnaControl::SetAcquisitionConfigs(const Numa::VecReal64&, std::uint32_t, std::uint16_t, std::uint32_t)
{
    return errorNotSupported;
}

Status VnaControl::ResetAcquisitions() { return noError; }

Status VnaControl::GetResult(std::uint16_t*, std::uint64_t*, std::uint64_t*, std::complex<double>*)
{
    return errorDataNotReady;
}

Status VnaControl::GetResultCount(std::uint32_t* count) const
{
    if (count == nullptr)
        return errorParameter;
    *count = 0;
    return noError;
}

Status VnaControl::GetMinMaxFreq(double* minFreq, double* maxFreq) const
{
    if (minFreq == nullptr || maxFreq == nullptr)
        return errorParameter;
    *minFreq = limits_.VNAMinFreq;
    *maxFreq = limits_.VNAMaxFreq;
    return noError;
}

Status VnaControl::GetFreqResolution(double* resolution)
{
    if (resolution == nullptr)
        return errorParameter;
    if (hw_ == nullptr)
        return errorNotSupported;
    *resolution = hw_->GetVNAFreqResolution();
    return noError;
}

}  // namespace KVX_API
