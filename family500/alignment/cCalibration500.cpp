#include "family500/alignment/cCalibration500.hpp"

namespace KVX500_API {

using namespace KVX_API;

cCalibration500::cCalibration500(FamilyContext500& context, DataManagerBase& dataManager, RFControlBase& rfControl,
                                 cHW& hw, cUSBControlBase& usbControl, IQConsumerInterface& iqConsumer)
    : CalibrationBase(dataManager, rfControl, hw, usbControl, iqConsumer), m_context(context)
{
    m_context.calibration = this;
}

cCalibration500::~cCalibration500()
{
    if (m_context.calibration == this)
        m_context.calibration = nullptr;
}

CalibrationBaseConstants* cCalibration500::GetCalibrationConstants() { return nullptr; }
void cCalibration500::InvalidateChannelCorrections() {}
void cCalibration500::SetExternalGain(double dB) { m_externalGain = dB; }

}  // namespace KVX500_API
