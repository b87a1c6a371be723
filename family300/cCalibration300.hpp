#pragma once
// The 300 family's calibration controller. It owns the constant container, loads it
// after connect and lends it to the hardware object. Alignment comes later; until then
// the other operations keep the interface default.
#include "common/calibration_base.hpp"
#include "family300/CalibrationConstants300.hpp"

namespace KVX300_API {

class cCalibration300 : public KVX_API::CalibrationBase {
public:
    cCalibration300(KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl, KVX_API::cHW& hw,
                    KVX_API::cUSBControlBase& usbControl, KVX_API::IQConsumerInterface& iqConsumer);
    ~cCalibration300() override;

    void InitializeAfterConnect() override;
    KVX_API::CalibrationBaseConstants* GetCalibrationConstants() override;
    void InvalidateChannelCorrections() override;
    void SetExternalGain(double dB) override;
    double GetExternalGain() const { return m_externalGain; }

private:
    KVX_API::cHW& m_hw;
    CalibrationConstants300 m_constants;
    double m_externalGain = 0.0;
};

}  // namespace KVX300_API
