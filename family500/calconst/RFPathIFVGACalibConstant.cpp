#include "family500/calconst/RFPathIFVGACalibConstant.hpp"

namespace KVX500_API {

using KVX_API::Status;

RFPathIFVGACalibConstant::RFPathIFVGACalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw)
    : CalibConstantBase(dataManager, hw), table(-11.0, kReferenceSetting, -1.0)
{
    expectedVersion = 0;
    description = "RF signal path IF-VGA calibration constants";
    SetDebugPath("c:\\temp\\_nightjar\\nj_rfspIFVGACC.bin");
    table.SetHeldSettings(-11.0, 17.0);
}

RFPathIFVGACalibConstant::~RFPathIFVGACalibConstant() = default;

double RFPathIFVGACalibConstant::GetRelativeGain(double setting)
{
    return IsValid() ? table.RelativeGain(setting) : table.NominalGain(setting);
}

Status RFPathIFVGACalibConstant::SetGains(std::int32_t count, const float* levels)
{
    if (count != IFStepTable::kSteps || levels == nullptr)
        return errorParameter;
    RefreshHeader();
    const Status st = table.SetLevels(count, levels);
    if (st == noError)
        SetEnabled(true);
    return st;
}

Status RFPathIFVGACalibConstant::GetGains(std::int32_t* count, float** levels) { return table.CopyLevels(count, levels); }

Status RFPathIFVGACalibConstant::GetPathSettings(std::int32_t, bool* mfc10dB, bool* atten20dB, bool* preamp, bool* meAmp)
{
    if (mfc10dB == nullptr || atten20dB == nullptr || preamp == nullptr || meAmp == nullptr)
        return errorParameter;
    *mfc10dB = *atten20dB = *preamp = *meAmp = false;
    return noError;
}

void RFPathIFVGACalibConstant::GetCalibInfo(IFStepCalibInfo* out) const
{
    if (out != nullptr)
        *out = table.Info();
}

Status RFPathIFVGACalibConstant::ApplyAlignment()
{
    SetEnabled(false);
    CaptureStartTemperature();
    float a = 0.0f;
    GetAlignmentValue(112e6, &a);
    table.PrepareAlignment(a);
    return noError;
}

Status RFPathIFVGACalibConstant::SerializePayload(std::uint8_t** data, std::int32_t* size)
{
    const Status st = table.Encode(expectedVersion, data, size);
    if (st == noError)
        SetEnabled(true);
    return st;
}

Status RFPathIFVGACalibConstant::DeserializePayload(const std::uint8_t* data, std::int32_t size)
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
