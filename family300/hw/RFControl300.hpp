#pragma once
// The 300 family's product layer under the RF control: power-up defaults, temperature,
// and the switches whose fields differ between families.
#include "common/product_interfaces.hpp"

namespace KVX300_API {

class RFControl300 : public KVX_API::RFControlProduct {
public:
    explicit RFControl300(KVX_API::RFControlBase& rfControl);
    ~RFControl300() override;

    void InitializeProduct() override;
    void ShutdownProduct() override;
    double ReadTemp() override;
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
    void SetPreampEnable(bool enable) override;
};

}  // namespace KVX300_API
