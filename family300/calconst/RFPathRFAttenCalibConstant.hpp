#pragma once
// Block 4: the measured gains of the RF step attenuator's settings versus frequency, and
// their gains relative to the 0 dB row.
#include <cstdint>

#include "common/calib_constant_interfaces.hpp"
#include "family300/calconst/CalibConstantBase.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX300_API {

// The measurement plan of the RF attenuator calibration.
struct RFAttenCalibInfo {
    double sampleRate;
    std::int32_t recordLength;
    std::uint8_t flags[3];
    double reserved;
    double settingsList[9];  // attenuator settings measured, dB
    double refLevels[9];  // dBm used to measure each setting
};

class RFPathRFAttenCalibConstant : public CalibConstantBase, public Numa::iRFPathRFAttenCalibConstant {
public:
    static constexpr int kSettings = 9;

    RFPathRFAttenCalibConstant(KVX_API::cHW* hw, KVX_API::cUSBControlBase* usb);
    ~RFPathRFAttenCalibConstant() override;

    // Nominal contents: the nine settings at one frequency, the measurement plan.
    void Reset();

    double GetAttenuatorGain(double setting, double freq) override;
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status GetRefLevel(std::int32_t index, float* dBm);
    // Starts a calibration over a frequency axis (strictly increasing); the table is out
    // of force until stored.
    KVX_API::Status SetFrequencies(std::int32_t count, const double* freqs);
    KVX_API::Status SetRow(std::int32_t setting, std::int32_t count, const float* gains);
    KVX_API::Status GetRow(std::int32_t setting, std::int32_t* count, float** gains, double** freqs);
    KVX_API::Status GetCalibInfo(RFAttenCalibInfo* out);

    // Recomputes the relative table first, so that a stored or exported table is in
    // force as written.
    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    void computeRelativeTable();

    Numa::VecReal32 settings;
    Numa::VecReal64 freqs;
    Numa::MatReal32 gainTable;
    Numa::MatReal32 relTable;
    RFAttenCalibInfo info {};
};

}  // namespace KVX300_API
