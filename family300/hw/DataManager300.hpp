#pragma once
// The 300 family's extension of the connection object: external frequency reference,
// LO1 access and the band-plan decision after connect.
#include <cstdint>
#include <string>
#include <vector>

#include "common/product_interfaces.hpp"
#include "family300/FamilyContext300.hpp"

namespace KVX300_API {

class DataManager300 : public KVX_API::DataManagerProduct {
public:
    // calibration may be null; the band-plan decision then keeps the loaded plan.
    // The band-plan decision works on the context's hardware object and constants.
    DataManager300(FamilyContext300& context, KVX_API::RFControlBase& rfControl, KVX_API::cHW& hw,
                   KVX_API::CalibrationBase* calibration);
    ~DataManager300() override;

    void Initialize() override;
    KVX_API::Status AllowResetOnError(bool* allow) override;
    double GetLO1Freq() override;
    void SetLO1Freq(double freq) override;
    KVX_API::Status SetExternalRefEnable(bool enable) override;
    KVX_API::Status GetExternalRefEnable(bool* enabled) override;
    std::int64_t GetLastElapsedExtRefLockTimeMilliseconds() override;

    bool SpurFixRequested() const { return m_spurFix != 0; }
    // As if the host process had (not) been started with "/spur2340fix".
    void SetSpurFixRequested(bool on) { m_spurFix = on ? 1 : 0; }
    // True when one argument is exactly "/spur2340fix".
    static bool HasSpurFixSwitch(const std::vector<std::string>& args);
    // The host process's arguments.
    static std::vector<std::string> ProcessArguments();

    static constexpr std::int64_t kExtRefLockTimeoutMs = 5000;

private:
    FamilyContext300& m_context;
    KVX_API::RFControlBase& m_rf;
    KVX_API::CalibrationBase* m_calibration;
    std::uint8_t m_spurFix = 0;
    std::uint8_t m_extRefRequested = 0;
    std::uint8_t m_firstCall = 1;
    std::uint64_t m_lastLockMs = 0;
};

}  // namespace KVX300_API
