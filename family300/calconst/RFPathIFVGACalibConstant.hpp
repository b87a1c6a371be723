#pragma once
// Block 3: the measured gains of the 32 IF VGA settings (-11 to 20 dB) and their gains
// relative to the setting whose interval holds 0 dB.
#include <cstdint>

#include "common/calib_constant_interfaces.hpp"
#include "family300/calconst/CalibConstantBase.hpp"
#include "numa/Vec.hpp"

namespace KVX300_API {

// The measurement plan of the IF VGA calibration.
struct IFVGACalibInfo {
    double sampleRate;
    std::int32_t recordLength;
    std::uint8_t flags[3];
    double reserved;
    double firstSetting;
    double refLevels[32];  // dBm used to measure each setting
    double settingsList[32];  // the settings, dB
};

class RFPathIFVGACalibConstant : public CalibConstantBase, public Numa::iRFPathIFVGACalibConstant {
public:
    static constexpr int kSettings = 32;

    RFPathIFVGACalibConstant(KVX_API::cHW* hw, KVX_API::cUSBControlBase* usb);
    ~RFPathIFVGACalibConstant() override;

    // Nominal contents: the 32 settings, no measured gains, the measurement plan.
    void Reset();

    double GetRelativeGain(double setting) override;
    KVX_API::Status Invalidate(std::int32_t) override;
    KVX_API::Status SetGains(std::int32_t count, const float* gains) override;
    KVX_API::Status GetGains(std::int32_t* count, float** gains) override;
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status GetRefLevel(std::int32_t index, float* dBm);
    KVX_API::Status GetCalibInfo(IFVGACalibInfo* out);

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    Numa::VecReal32 settings;
    Numa::VecReal32 gains;
    Numa::VecReal32 relGains;
    IFVGACalibInfo info {};
};

// Index of the last setting at or below 0 dB, or -1 when no interval of the
// (increasing) settings holds 0 dB.
int ZeroSettingIndex(const float* settings, std::size_t n);

}  // namespace KVX300_API
