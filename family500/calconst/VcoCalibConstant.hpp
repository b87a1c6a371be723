#pragma once
// The VCO pre-selection tables of the LO1 and tracking-generator synthesizers: per
// frequency the VCO core, band and bias code the chip's own calibration chose, so the
// driver can program them directly. The two classes differ only in names.
#include <cstdint>
#include <vector>

#include "common/vco_calib_constant.hpp"
#include "family500/calconst/CalibConstantBase.hpp"

namespace KVX500_API {

class VcoCalibConstant : public CalibConstantBase, public Numa::iVcoCalibConstant {
public:
    static constexpr int kValuesPerEntry = 3;

    ~VcoCalibConstant() override;

    // Starts a new table of count frequencies (Hz), disabled, settings zero until SetValues.
    // 302 for a negative count or no array with a positive count.
    KVX_API::Status SetFrequencies(int count, const double* freq) override;
    // 3 x count settings row by row; count must be the table's N (302 otherwise, the
    // settings kept). The enable flag is left alone; storing the table enables it.
    KVX_API::Status SetValues(int count, const float* values) override;
    KVX_API::Status GetTable(int* count, float* values, double* freq) override;
    int GetCount() override { return static_cast<int>(freq.size()); }
    int GetValuesPerEntry() override { return kValuesPerEntry; }

    bool IsEnabled() override { return CalibConstantBase::IsEnabled(); }
    KVX_API::Status SetEnabled(bool value) override { return CalibConstantBase::SetEnabled(value); }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

protected:
    VcoCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw, const char* description,
                     const char* debugPath);

private:
    std::vector<double> freq;
    // kValuesPerEntry rows of N: the cores, the bands, the bias codes.
    std::vector<float> vcoSettings;
};

class Lo1VcoCalibConstant : public VcoCalibConstant {
public:
    static constexpr const char* kDebugPath = "c:\\temp\\_nightjar\\nj_lo1VcoCC.bin";
    Lo1VcoCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
};

class TgVcoCalibConstant : public VcoCalibConstant {
public:
    static constexpr const char* kDebugPath = "c:\\temp\\_nightjar\\nj_tgVcoCC.bin";
    TgVcoCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
};

}  // namespace KVX500_API
