#pragma once
// The IF attenuator's 32 steps (0 to 31 dB): measured levels and the gain of each step
// relative to the 17 dB step.
#include <cstdint>

#include "common/rf_step_calib_constants.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/IFStepTable500.hpp"

namespace KVX500_API {

class RFPathIFAttenCalibConstant : public IFStepCalibConstant<Numa::iRFPathIFAttenCalibConstant> {
public:
    static constexpr double kReferenceSetting = 17.0;

    RFPathIFAttenCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFPathIFAttenCalibConstant() override;

    // 17 - setting while not in force.
    double GetStepRelativeGain(double setting) override;
    // The 32 measured levels; 302 for another count or no array, nothing changed.
    KVX_API::Status SetNormData(std::int32_t count, const float* levels) override { return StoreLevels(count, levels); }
    KVX_API::Status GetNormData(std::int32_t* count, float** levels) override
    {
        return table.CopyLevels(count, levels);
    }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }
};

}  // namespace KVX500_API
