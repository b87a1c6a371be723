#include "family300/cCalibration300.hpp"

#include "common/chw.hpp"

namespace KVX300_API {

using namespace KVX_API;

cCalibration300::cCalibration300(DataManagerBase& dataManager, RFControlBase& rfControl, cHW& hw,
                                 cUSBControlBase& usbControl, IQConsumerInterface& iqConsumer)
    : CalibrationBase(dataManager, rfControl, hw, usbControl, iqConsumer),
      m_hw(hw),
      m_constants(dataManager, &hw, &usbControl)
{
    m_hw.SetCalibrationConstants(&m_constants);
}

cCalibration300::~cCalibration300()
{
    // The hardware object may outlive this one; it must not keep our container.
    m_hw.SetCalibrationConstants(nullptr);
}

void cCalibration300::InitializeAfterConnect()
{
    // What is missing stays nominal and shows in the status report.
    (void)m_constants.LoadAll(false);
}

CalibrationBaseConstants* cCalibration300::GetCalibrationConstants() { return &m_constants; }
void cCalibration300::InvalidateChannelCorrections() {}
void cCalibration300::SetExternalGain(double dB) { m_externalGain = dB; }

}  // namespace KVX300_API
