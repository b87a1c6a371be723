#pragma once
// The 500/600 family's product layer under the RF control: power-up and power-down,
// lock checks, temperature and the switches whose layout is this family's. Runs on the
// caller's thread and takes no lock; the RF control serialises register access.
#include <cstdint>

#include "common/product_interfaces.hpp"

namespace KVX500_API {

class RFControl500 : public KVX_API::RFControlProduct {
public:
    explicit RFControl500(KVX_API::RFControlBase& rfControl);
    ~RFControl500() override;

    void InitializeProduct() override;
    void ShutdownProduct() override;
    double ReadTemp() override;
    bool LO1Locked(bool checkTg, bool checkLO1Clock) override;
    bool LO1ClockLocked() override;
    bool LO2Locked() override;
    bool LO1VcoLocked() override;
    bool GetLO2Enable() override;
    void SetLO2Enable(bool enable) override;
    bool GetMEAmpEnable() override;
    void SetMEAmpEnable(bool enable) override;
    bool GetMEAmpSelect() override;
    void SetMEAmpSelect(bool select) override;
    bool GetLFAmpEnable() override;
    void SetLFAmpEnable(bool enable) override;
    bool GetNrmSourceEnable() override;
    void SetNrmSourceEnable(bool enable) override;
    std::uint32_t GetDigitalPathDelaySamples() override;
    void SetPreampEnable(bool enable) override;
    void SetInputEnable(bool enable) override;
    bool GetInputEnable() override;

    // Board revision read at power-up (0 before).
    std::uint8_t BoardRevision() const { return m_boardRevision; }

    // Firmware below these versions gets a notice at power-up.
    static constexpr std::uint32_t kMinFX3Version = 12;  // major * 100 + minor
    static constexpr std::uint32_t kMinFPGAMajor = 3;
    static constexpr std::uint32_t kMinFPGAMinor = 120;
    static constexpr const char* kFX3Notice = "Incorrect USB/FX3 connection, or bad FX3 version";
    static constexpr const char* kFPGANotice =
        "Proper KVX500/600 operation requires upgrade to FPGA version 3.120 or later";

private:
    bool PowerOn18GHz();
    bool PowerOn32GHz();
    // Waits on the platform's steady clock until lockWaitUs microseconds have passed.
    static void BusyWait(std::uint32_t lockWaitUs);

    std::uint8_t m_boardRevision = 0;
};

}  // namespace KVX500_API
