#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"

namespace KVX500_API {

using KVX_API::Status;

RFPathIFAttenCalibConstant::RFPathIFAttenCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw)
    : CalibConstantBase(dataManager, hw), table(0.0, kReferenceSetting, 1.0)
{
    expectedVersion = 0;
    description = "RF signal path IF-Atten calibration constants";
    SetDebugPath("c:\\temp\\_nightjar\\nj_rfspIFAttenCC.bin");
    table.SetHeldSettings(12.0, 0.0);
}

RFPathIFAttenCalibConstant::~RFPathIFAttenCalibConstant() = default;

double RFPathIFAttenCalibConstant::GetRelativeGain(double setting)
{
    return IsValid() ? table.RelativeGain(setting) : table.NominalGain(setting);
}

double RFPathIFAttenCalibConstant::GetStepRelativeGain(double setting)
{
    return IsValid() ? table.StepRelativeGain(setting) : table.NominalGain(setting);
}

Status RFPathIFAttenCalibConstant::SetNormData(std::int32_t count, const float* levels)
{
    if (count != IFStepTable::kSteps || levels == nullptr)
        return errorParameter;
    RefreshHeader();
    const Status st = table.SetLevels(count, levels);
    if (st == noError)
        SetEnabled(true);
    return st;
}

Status RFPathIFAttenCalibConstant::GetNormData(std::int32_t* count, float** levels) { return table.CopyLevels(count, levels); }

Status RFPathIFAttenCalibConstant::GetPathSettings(std::int32_t, bool* mfc10dB, bool* atten20dB, bool* preamp, bool* meAmp)
{
    if (mfc10dB == nullptr || atten20dB == nullptr || preamp == nullptr || meAmp == nullptr)
        return errorParameter;
    *mfc10dB = *atten20dB = *preamp = *meAmp = false;
    return noError;
}

void RFPathIFAttenCalibConstant::GetCalibInfo(IFStepCalibInfo* out) const
{
    if (out != nullptr)
        *out = table.Info();
}

Status RFPathIFAttenCalibConstant::ApplyAlignment()
{
    SetEnabled(false);
    CaptureStartTemperature();
    float a = 0.0f;
    GetAlignmentValue(112e6, &a);
    table.PrepareAlignment(a);
    return noError;
}

Status RFPathIFAttenCalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const Status st = table.Encode(expectedVersion, data, size);
    if (st == noError)
        SetEnabled(true);
    return st;
}

Status RFPathIFAttenCalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
{
    SetEnabled(false);
    const PayloadReader rd(data, size);
    std::int32_t version = 0;
    if (!rd.Word(0, version))
        return errorInvalidCalibConstantFileFormat;
    loadedVersion = version;
    if (version != expectedVersion)
        return errorInvalidCalibConstantFileFormat;
    const Status st = table.Decode(rd);
    if (st == noError)
        SetEnabled(true);
    return st;
}

}  // namespace KVX500_API
