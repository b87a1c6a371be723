#pragma once
// The 500/600 family's calibration controller. Alignment and the calibration-constant
// container come later; until then there are no constants (GetCalibrationConstants
// answers null) and every other operation keeps the interface's answer.
#include "common/calibration_base.hpp"
#include "family500/FamilyContext500.hpp"

namespace KVX500_API {

class cCalibration500 : public KVX_API::CalibrationBase {
public:
    // Enters itself in the context, and leaves it when destroyed.
    cCalibration500(FamilyContext500& context, KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl,
                    KVX_API::cHW& hw, KVX_API::cUSBControlBase& usbControl, KVX_API::IQConsumerInterface& iqConsumer);
    ~cCalibration500() override;

    KVX_API::CalibrationBaseConstants* GetCalibrationConstants() override;
    void InvalidateChannelCorrections() override;
    void SetExternalGain(double dB) override;

    double GetExternalGain() const { return m_externalGain; }

private:
    FamilyContext500& m_context;
    double m_externalGain = 0.0;
};

}  // namespace KVX500_API
