#pragma once
// Hardware control of the 500/600 family. Tuning, band plan, gain planning and the
// tracking generator come later; until then this class answers its own records, writes
// the frame descriptor (the connection object's acquisitions need it) and every other
// operation keeps the interface's "not supported" answer.
#include "common/chw.hpp"
#include "common/hw_records.hpp"

namespace KVX500_API {

class cHW500 : public KVX_API::cHW {
public:
    cHW500(KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl);
    ~cHW500() override;

    KVX_API::RFControlBase* GetRFControl() override;
    KVX_API::CenterFreqSettings* GetCurrentFreqSettings() override;
    KVX_API::RefLevelSettings* GetCurrentRefLevelSettings() override;
    KVX_API::LevelConstants GetLevelConstants() override;
    KVX_API::HardwareCapabilities* GetHardwareCapabilities() override;
    void SetFrameDescriptor(std::uint16_t id) override;

private:
    KVX_API::RFControlBase& m_rfControl;
    KVX_API::CenterFreqSettings m_freqSettings {};
    KVX_API::RefLevelSettings m_refLevelSettings {};
    KVX_API::LevelConstants m_levelConstants {};
    KVX_API::HardwareCapabilities m_capabilities {};
};

}  // namespace KVX500_API
