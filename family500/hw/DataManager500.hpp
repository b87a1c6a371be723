#pragma once
// The 500/600 family's extension of the connection object. The external-reference lock
// comes later; until then every operation keeps the interface's answer.
#include "common/product_interfaces.hpp"

namespace KVX500_API {

class DataManager500 : public KVX_API::DataManagerProduct {
public:
    // Created before the calibration object exists: calibration is null then.
    DataManager500(KVX_API::RFControlBase& rfControl, KVX_API::cHW& hw, KVX_API::CalibrationBase* calibration);
    ~DataManager500() override;

private:
    KVX_API::RFControlBase& m_rfControl;
    KVX_API::cHW& m_hw;
    KVX_API::CalibrationBase* m_calibration;
};

}  // namespace KVX500_API
