#pragma once
// Block 2: the LF path gain. The LF VGA's steps (the gain it realises for each request of
// i - 11 dB, and the measured gain of each) and the LF path response versus frequency in
// two rows: row 1 for settings in the LF VGA's high-gain range, row 0 for the others.
#include <cstdint>

#include "common/calib_constant_interfaces.hpp"
#include "family300/calconst/CalibConstantBase.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX300_API {

// The measurement plan of the LF path calibration.
struct LFPathCalibInfo {
    double sampleRate;
    std::int32_t recordLength;
    double refLevels[46];  // dBm used to measure each LF VGA step
};

class LFPathGainCalibConstant : public CalibConstantBase, public Numa::iLFPathGainCalibConstant {
public:
    static constexpr int kRows = 2;
    static constexpr int kMinSteps = 12;  // relative gains are taken against step 11
    static constexpr int kRefLevels = 46;

    LFPathGainCalibConstant(KVX_API::cHW* hw, KVX_API::cUSBControlBase* usb);
    ~LFPathGainCalibConstant() override;

    // Nominal contents: no table, the measurement plan for the board's gain model.
    void Reset();

    double GetVGARelativeGain(double setting) override;
    double GetLFPathGain(double setting, double freq) override;
    KVX_API::Status SetVGAGains(std::int32_t count, const float* gains) override;
    KVX_API::Status SetGainRow(std::int32_t key, std::int32_t count, const float* gains) override;
    KVX_API::Status GetRowKeys(std::int32_t* count, std::int32_t** keys) override;
    KVX_API::Status GetGainRowByKey(std::int32_t key, std::int32_t* count, float** gains, double** freqs) override;
    KVX_API::Status GetGainRow(bool first, std::int32_t* count, float** gains, double** freqs) override;
    bool IsLoaded() const override { return CalibConstantBase::IsLoaded(); }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    // Starts a calibration: steps LF VGA steps (at least 12), two rows with their keys, the
    // frequency axis (strictly increasing). The table is out of force until filled.
    KVX_API::Status SetTableLayout(std::int32_t steps, std::int32_t rows, const std::int32_t* keys, std::int32_t nFreq,
                                   const double* freqs);
    KVX_API::Status GetVGAGains(std::int32_t* count, float** gains);
    KVX_API::Status GetRefLevel(std::int32_t step, float* dBm);
    KVX_API::Status GetCalibInfo(LFPathCalibInfo* out);

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    KVX_API::iGain* lfVga() const;
    double nominalPathGain() const;
    void computeRelativeGains();
    bool usable() const;
    KVX_API::Status copyRow(std::size_t row, std::int32_t* count, float** gains, double** freqs) const;

    Numa::VecReal32 vgaSettings;
    Numa::VecReal32 vgaGains;
    Numa::VecReal64 freqs;
    Numa::MatReal32 gainTable;
    Numa::VecReal32 vgaRelGains;
    Numa::VecInt32 rowKeys;
    LFPathCalibInfo info {};
};

}  // namespace KVX300_API
