#pragma once
// The IF VGA's 32 steps (-11 to 20 dB): measured levels and the gain of each step
// relative to the 12 dB step.
#include <cstdint>

#include "common/calib_constant_interfaces.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/IFStepTable500.hpp"

namespace KVX500_API {

class RFPathIFVGACalibConstant : public CalibConstantBase, public Numa::iRFPathIFVGACalibConstant {
public:
    static constexpr double kReferenceSetting = 12.0;

    RFPathIFVGACalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFPathIFVGACalibConstant() override;

    // 12 - setting while not in force.
    double GetRelativeGain(double setting) override;
    // The interface's gain slots are the measured levels of the 32 steps.
    KVX_API::Status SetGains(std::int32_t count, const float* levels) override;
    KVX_API::Status GetGains(std::int32_t* count, float** levels) override;
    KVX_API::Status SetNormData(std::int32_t count, const float* levels) { return SetGains(count, levels); }
    KVX_API::Status GetNormData(std::int32_t* count, float** levels) { return GetGains(count, levels); }
    // All four switches off, whatever the step.
    KVX_API::Status GetPathSettings(std::int32_t step, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                    bool* meAmp) override;
    bool IsValidSetting(std::int32_t step) override { return step >= 0 && step < IFStepTable::kSteps; }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    void GetCalibInfo(IFStepCalibInfo* out) const;
    // Prepares a new alignment: out of force, expected levels from the 112 MHz alignment
    // value, until SetNormData brings the measured levels.
    KVX_API::Status ApplyAlignment();

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    IFStepTable table;
};

}  // namespace KVX500_API
