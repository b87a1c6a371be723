#pragma once
// The IF attenuator's 32 steps (0 to 31 dB): measured levels and the gain of each step
// relative to the 17 dB step.
#include <cstdint>

#include "common/rf_step_calib_constants.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/IFStepTable500.hpp"

namespace KVX500_API {

class RFPathIFAttenCalibConstant : public CalibConstantBase, public Numa::iRFPathIFAttenCalibConstant {
public:
    static constexpr double kReferenceSetting = 17.0;

    RFPathIFAttenCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFPathIFAttenCalibConstant() override;

    // 17 - setting while not in force.
    double GetRelativeGain(double setting) override;
    double GetStepRelativeGain(double setting) override;
    // The 32 measured levels; 302 for another count or no array, nothing changed.
    KVX_API::Status SetNormData(std::int32_t count, const float* levels) override;
    KVX_API::Status GetNormData(std::int32_t* count, float** levels) override;
    // All four switches off, whatever the step.
    KVX_API::Status GetPathSettings(std::int32_t step, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                    bool* meAmp) override;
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
