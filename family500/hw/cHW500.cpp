#include "family500/hw/cHW500.hpp"

#include "common/rfcontrol_base.hpp"

namespace KVX500_API {

using namespace KVX_API;

cHW500::cHW500(DataManagerBase& dataManager, RFControlBase& rfControl) : cHW(dataManager), m_rfControl(rfControl) {}

cHW500::~cHW500() = default;

RFControlBase* cHW500::GetRFControl() { return &m_rfControl; }
CenterFreqSettings* cHW500::GetCurrentFreqSettings() { return &m_freqSettings; }
RefLevelSettings* cHW500::GetCurrentRefLevelSettings() { return &m_refLevelSettings; }
LevelConstants cHW500::GetLevelConstants() { return m_levelConstants; }
HardwareCapabilities* cHW500::GetHardwareCapabilities() { return &m_capabilities; }
void cHW500::SetFrameDescriptor(std::uint16_t id) { m_rfControl.SetFrameDescriptor(id); }

}  // namespace KVX500_API
