#pragma once
// The 300 family's calibration controller and its constant container. Alignment and
// the constant tables come later; until then every operation keeps the interface
// default and the container holds no table, so gain queries use nominal values.
#include "common/calibration_base.hpp"
#include "common/calibration_base_constants.hpp"

namespace KVX300_API {

class CalibrationConstants300 : public KVX_API::CalibrationBaseConstants {
public:
    explicit CalibrationConstants300(KVX_API::DataManagerBase& dataManager);
    ~CalibrationConstants300() override;
    KVX_API::Status GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count) override;
};

class cCalibration300 : public KVX_API::CalibrationBase {
public:
    cCalibration300(KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl, KVX_API::cHW& hw,
                    KVX_API::cUSBControlBase& usbControl, KVX_API::IQConsumerInterface& iqConsumer);
    ~cCalibration300() override;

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
