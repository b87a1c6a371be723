#include "family500/alignment/cCalibration500.hpp"

#include "common/chw.hpp"

namespace KVX500_API {

using namespace KVX_API;

cCalibration500::cCalibration500(FamilyContext500& context, DataManagerBase& dataManager, RFControlBase& rfControl,
                                 cHW& hw, cUSBControlBase& usbControl, IQConsumerInterface& iqConsumer)
    : CalibrationBase(dataManager, rfControl, hw, usbControl, iqConsumer),
      m_context(context),
      m_hw(hw),
      m_constants(std::make_unique<CalibrationConstants500>(dataManager, hw))
{
    m_hw.SetCalibrationConstants(m_constants.get());
    m_context.calibration = this;
}

cCalibration500::~cCalibration500()
{
    if (m_context.calibration == this)
        m_context.calibration = nullptr;
    // The hardware object outlives this one on a reconnect: it must not keep the tables.
    m_hw.SetCalibrationConstants(nullptr);
}

CalibrationBaseConstants* cCalibration500::GetCalibrationConstants() { return m_constants.get(); }
void cCalibration500::InvalidateChannelCorrections() {}

Status cCalibration500::GetAlignmentTempRiseLimit(double* celsius)
{
    if (celsius == nullptr)
        return errorParameter;
    *celsius = kAlignmentTempLimit;
    return noError;
}

Status cCalibration500::GetAlignmentTempFallLimit(double* celsius) { return GetAlignmentTempRiseLimit(celsius); }

Status cCalibration500::GetMinutesForFirstAlignment(std::int32_t* minutes)
{
    if (minutes == nullptr)
        return errorParameter;
    *minutes = kMinutesForFirstAlignment;
    return noError;
}

Status cCalibration500::GetMinutesForOtherAlignment(std::int32_t* minutes)
{
    if (minutes == nullptr)
        return errorParameter;
    *minutes = kMinutesForOtherAlignment;
    return noError;
}
void cCalibration500::SetExternalGain(double dB) { m_externalGain = dB; }

Status cCalibration500::SetTestStationVersion(const char* text)
{
    if (text == nullptr)
        return errorParameter;
    CalibConstantBase::SetTestStationVersion(text);
    return noError;
}

Status cCalibration500::GetRefOscCalValue(std::uint32_t* dac)
{
    if (dac == nullptr)
        return errorParameter;
    std::int32_t code = 0;
    const Status st = m_constants->GetRefOsc()->GetDACValue(&code);
    if (st == noError)
        *dac = static_cast<std::uint32_t>(code);
    return st;
}

Status cCalibration500::GetLo1OutputLevel(double freq, std::int32_t* level, std::int32_t* setting)
{
    if (level == nullptr || setting == nullptr)
        return errorParameter;
    return m_constants->GetLo1OutputPower()->GetOutputLevel(freq, level, setting);
}

Status cCalibration500::GetLo1MFCOutputLevel(double freq, std::int32_t* level, std::int32_t* setting)
{
    if (level == nullptr || setting == nullptr)
        return errorParameter;
    return m_constants->GetLo1MFCOutputPower()->GetOutputLevel(freq, level, setting);
}

}  // namespace KVX500_API
