#pragma once
// The IF VGA's 32 steps (-11 to 20 dB): measured levels and the gain of each step
// relative to the 12 dB step.
#include <cstdint>

#include "common/calib_constant_interfaces.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/IFStepTable500.hpp"

namespace KVX500_API {

class RFPathIFVGACalibConstant : public IFStepCalibConstant<Numa::iRFPathIFVGACalibConstant> {
public:
    static constexpr double kReferenceSetting = 12.0;

    RFPathIFVGACalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFPathIFVGACalibConstant() override;

    // The interface's gain slots are the measured levels of the 32 steps; 302 for another
    // count or no array, nothing changed.
    KVX_API::Status SetGains(std::int32_t count, const float* levels) override { return StoreLevels(count, levels); }
    KVX_API::Status GetGains(std::int32_t* count, float** levels) override { return table.CopyLevels(count, levels); }
    KVX_API::Status SetNormData(std::int32_t count, const float* levels) { return SetGains(count, levels); }
    KVX_API::Status GetNormData(std::int32_t* count, float** levels) { return GetGains(count, levels); }
    bool IsValidSetting(std::int32_t step) override { return step >= 0 && step < IFStepTable::kSteps; }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }
};

}  // namespace KVX500_API
