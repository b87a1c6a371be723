#include "family500/hw/DataManager500.hpp"

namespace KVX500_API {

using namespace KVX_API;

DataManager500::DataManager500(RFControlBase& rfControl, cHW& hw, CalibrationBase* calibration)
    : m_rfControl(rfControl), m_hw(hw), m_calibration(calibration)
{}

DataManager500::~DataManager500() = default;

}  // namespace KVX500_API
