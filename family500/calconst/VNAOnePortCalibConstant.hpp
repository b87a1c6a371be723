#pragma once
// The VNA port's factory one-port calibration: for two source-level configurations the
// reflection measured on each calibration standard at each calibration frequency, with
// the instrument temperature of every measurement, and the calibration kit used.
#include <cstdint>

#include "common/hw_records.hpp"
#include "common/vna_one_port_calib_constant.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

// The settings of the factory measurement and the calibration kit.
struct VNAOnePortCalibInfo {
    double span;  // Hz
    std::uint32_t samples;  // not stored with the table
    KVX_API::VNASourceLevelInfo sourceLevels[2];
    // shortOffsetDelay, shortOffsetZ0, shortOffsetLoss, shortL0 .. shortL3,
    // openOffsetDelay, openOffsetZ0, openOffsetLoss, openC0 .. openC3.
    double calKit[14];
};

class VNAOnePortCalibConstant : public CalibConstantBase, public Numa::iVNAOnePortCalibConstant {
public:
    static constexpr std::uint32_t kVersion = 1;
    static constexpr std::int32_t kConfigs = 2;
    static constexpr std::int32_t kCalKitValues = 14;
    static constexpr const char* kDebugFile = "c:\\temp\\_nightjar\\nj_vnaOnePortCC.bin";

    VNAOnePortCalibConstant(KVX_API::DataManagerBase& dm, KVX_API::cHW& hw);
    ~VNAOnePortCalibConstant() override;

    KVX_API::Status SetSourceLevelInfo(std::int32_t config, const KVX_API::VNASourceLevelInfo* info) override;
    KVX_API::Status SetSourceLevels(std::int32_t config, double srcPwrLevel, double rxRefLevel) override;
    KVX_API::Status SetSourceLevels(double srcPwrLevel, double rxRefLevel) override;
    KVX_API::Status SetStandardData(std::int32_t config, std::int32_t standard, std::int32_t count, const double* re,
                                    const double* im, const double* temp) override;
    KVX_API::Status GetEnabled(bool* enabled) override;
    KVX_API::Status SetEnabled(bool enabled) override;
    KVX_API::Status LoadFromDevice() override;
    KVX_API::Status StoreToDevice() override;
    bool OkToUse() override { return IsEnabled(); }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

    // Starts a factory calibration: rows standards, count frequencies (Hz), the 14 kit
    // values; the source levels come from the hardware model again.
    KVX_API::Status InitCalibData(std::int32_t rows, std::int32_t count, const double* freqs, const double* calKit);
    VNAOnePortCalibInfo* GetCalibInfo(VNAOnePortCalibInfo* out) const;
    void SetCalibInfo(const VNAOnePortCalibInfo* in);
    KVX_API::Status GetCalKitParameters(double* out) const;
    // Copies of the frequencies and a configuration's matrices; 3309 while the table is
    // not in force or the configuration holds no data.
    KVX_API::Status GetConfigData(std::int32_t config, Numa::VecReal64& freqs, Numa::MatReal64& re,
                                  Numa::MatReal64& im, Numa::MatReal64& temp) const;
    KVX_API::Status GetStandardVectors(std::int32_t config, std::int32_t standard, Numa::VecReal64& freqs,
                                       Numa::VecReal64& re, Numa::VecReal64& im, Numa::VecReal64& temp) const;
    // Pointers into the table's own rows, valid until its data change.
    KVX_API::Status GetStandardRows(std::int32_t config, std::int32_t standard, std::int32_t unused, double** re,
                                    double** im, double** temp);
    KVX_API::Status GetStandardPointers(std::int32_t config, std::int32_t standard, std::int32_t* count,
                                        double** freqs, double** re, double** im, double** temp);
    KVX_API::Status GetFrequencies(std::int32_t* count, double** freqs);
    KVX_API::Status CopyFrequencies(Numa::VecReal64& out) const;
    bool IsConfigValid(std::int32_t config) const;
    // Forgets that a configuration holds measured data (its rows stay).
    void ClearConfigValid(std::int32_t config)
    {
        if (configOk(config))
            configValid[config] = 0;
    }

private:
    struct Blocks;

    static bool configOk(std::int32_t config) { return config >= 0 && config < kConfigs; }
    bool standardOk(std::int32_t config, std::int32_t standard) const;
    bool shapedForFreqs(std::int32_t config) const;
    KVX_API::Status readVersion0(const std::uint8_t* data, std::int32_t size);
    KVX_API::Status readVersion1(const std::uint8_t* data, std::int32_t size);

    std::uint8_t configValid[kConfigs] = {0, 0};
    Numa::VecReal64 freqs;
    Numa::MatReal64 standardRe[kConfigs];
    Numa::MatReal64 standardIm[kConfigs];
    Numa::MatReal64 standardTemp[kConfigs];
    VNAOnePortCalibInfo info {};
};

}  // namespace KVX500_API
