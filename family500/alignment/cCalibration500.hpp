#pragma once
// The 500/600 family's calibration controller. It builds the calibration-constant
// container (which loads every table from the instrument) and lends it to the hardware
// object; alignment and the channel corrections come later, and until then those
// operations keep the interface's answer.
#include <memory>

#include "common/calibration_base.hpp"
#include "family500/FamilyContext500.hpp"
#include "family500/calconst/CalibrationConstants500.hpp"

namespace KVX500_API {

class cCalibration500 : public KVX_API::CalibrationBase {
public:
    static constexpr double kAlignmentTempLimit = 3.0;  // degC, rise and fall alike
    static constexpr std::int32_t kMinutesForFirstAlignment = 30;
    static constexpr std::int32_t kMinutesForOtherAlignment = 120;

    // Enters itself in the context, and leaves it when destroyed.
    cCalibration500(FamilyContext500& context, KVX_API::DataManagerBase& dataManager, KVX_API::RFControlBase& rfControl,
                    KVX_API::cHW& hw, KVX_API::cUSBControlBase& usbControl, KVX_API::IQConsumerInterface& iqConsumer);
    ~cCalibration500() override;

    // The container, the same for the object's whole life.
    KVX_API::CalibrationBaseConstants* GetCalibrationConstants() override;
    CalibrationConstants500& Constants() { return *m_constants; }
    // The text every constant file written later carries (at most 49 characters); null: 302.
    KVX_API::Status SetTestStationVersion(const char* text) override;
    // The stored reference-oscillator DAC code, or the board's default while not in force.
    KVX_API::Status GetRefOscCalValue(std::uint32_t* dac) override;
    // The LO1 synthesizer's output level and current setting at an LO1 frequency (Hz).
    KVX_API::Status GetLo1OutputLevel(double freq, std::int32_t* level, std::int32_t* setting) override;
    KVX_API::Status GetLo1MFCOutputLevel(double freq, std::int32_t* level, std::int32_t* setting) override;
    // Limits against which the connection judges whether an alignment is still current.
    KVX_API::Status GetAlignmentTempRiseLimit(double* celsius) override;
    KVX_API::Status GetAlignmentTempFallLimit(double* celsius) override;
    KVX_API::Status GetMinutesForFirstAlignment(std::int32_t* minutes) override;
    KVX_API::Status GetMinutesForOtherAlignment(std::int32_t* minutes) override;
    void InvalidateChannelCorrections() override;
    void SetExternalGain(double dB) override;

    double GetExternalGain() const { return m_externalGain; }

private:
    FamilyContext500& m_context;
    KVX_API::cHW& m_hw;
    std::unique_ptr<CalibrationConstants500> m_constants;
    double m_externalGain = 0.0;
};

}  // namespace KVX500_API
