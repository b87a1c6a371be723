#pragma once
// The 500/600 family's extension of the connection object: the switch between the internal
// and an external frequency reference with its wait for the reference clock to lock, and
// direct access to LO1.
#include <cstdint>

#include "common/product_interfaces.hpp"
#include "family500/FamilyContext500.hpp"

namespace KVX500_API {

class DataManager500 : public KVX_API::DataManagerProduct {
public:
    // Time allowed for the reference clock to lock, and how long a lock must hold (ms).
    static constexpr std::int64_t kLockLimitMs = 5000;
    static constexpr std::int64_t kSettlingMs = 200;

    // Created before the calibration object exists: calibration is null then.
    DataManager500(FamilyContext500& context, KVX_API::RFControlBase& rfControl, KVX_API::cHW& hw,
                   KVX_API::CalibrationBase* calibration);
    ~DataManager500() override;

    double GetLO1Freq() override;
    void SetLO1FreqEx(double freq, double centreFreq, bool writeAllRegisters) override;
    void SetLO1Freq(double freq) override;
    // Switches the reference and waits for the clock to lock; 3009 when an external
    // reference does not lock (the hardware stays on it: the caller switches back).
    KVX_API::Status SetExternalRefEnable(bool enable) override;
    // The state last requested, not a hardware reading.
    KVX_API::Status GetExternalRefEnable(bool* enabled) override;
    std::int64_t GetLastElapsedExtRefLockTimeMilliseconds() override;

private:
    // Polls the sticky lock indicator until it has read "locked" twice, kSettlingMs apart,
    // or kLockLimitMs have passed; true when locked.
    bool lockLoop();

    KVX_API::RFControlBase& m_rfControl;
    KVX_API::cHW& m_hw;
    KVX_API::CalibrationBase* m_calibration;
    bool m_externalRefRequested = false;
    bool m_firstExtRefCall = true;
    std::int64_t m_lastExtRefLockTimeMs = 0;
};

}  // namespace KVX500_API
