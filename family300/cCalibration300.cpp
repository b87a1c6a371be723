#include "family300/cCalibration300.hpp"

#include "common/chw.hpp"

namespace KVX300_API {

using namespace KVX_API;

CalibrationConstants300::CalibrationConstants300(DataManagerBase& dataManager) : CalibrationBaseConstants(dataManager)
{}

CalibrationConstants300::~CalibrationConstants300() = default;

Status CalibrationConstants300::GetCalibConstantFileInfo(char** /*names*/, char** /*texts*/, std::uint32_t* count)
{
    if (count)
        *count = 0;
    return noError;
}

cCalibration300::cCalibration300(DataManagerBase& dataManager, RFControlBase& rfControl, cHW& hw,
                                 cUSBControlBase& usbControl, IQConsumerInterface& iqConsumer)
    : CalibrationBase(dataManager, rfControl, hw, usbControl, iqConsumer), m_hw(hw), m_constants(dataManager)
{
    m_hw.SetCalibrationConstants(&m_constants);
}

cCalibration300::~cCalibration300()
{
    // The hardware object may outlive this one; it must not keep our container.
    m_hw.SetCalibrationConstants(nullptr);
}

CalibrationBaseConstants* cCalibration300::GetCalibrationConstants() { return &m_constants; }
void cCalibration300::InvalidateChannelCorrections() {}
void cCalibration300::SetExternalGain(double dB) { m_externalGain = dB; }

}  // namespace KVX300_API
