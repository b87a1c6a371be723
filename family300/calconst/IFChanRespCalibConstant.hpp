#pragma once
// Blocks 6 and 8: the IF channel response (the IF chain's frequency response measured at
// chosen tunings, any number of rows) and its normalisation (the response on the
// normalisation source, two rows). Each row keeps the tuning it was measured at.
#include <cstdint>
#include <vector>

#include "common/calib_constant_interfaces.hpp"
#include "family300/calconst/CalibConstantBase.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX300_API {

// The tuning of one response row; the response point k lies at firstFreq + k freqStep.
struct IFRespRow {
    double centreFreq = 0.0;  // Hz
    double firstFreq = 0.0;  // Hz
    double freqStep = 0.0;  // Hz
    double tuningOffset = 0.0;  // TunedCenterFreq - CenterFreq, Hz
    std::uint8_t lo1HighSide = 0;
};

// Header of 5 words, 40-byte row records, then the R x C responses (f32, dB).
struct IFRespBlock {
    static constexpr std::int32_t kHeaderBytes = 20;
    static constexpr std::int32_t kRowBytes = 40;
    static KVX_API::Status Decode(const std::uint8_t* data, std::int32_t size, std::int32_t& version,
                                  std::vector<IFRespRow>& rows, Numa::MatReal32& table);
    static KVX_API::Status Encode(std::int32_t version, const std::vector<IFRespRow>& rows,
                                  const Numa::MatReal32& table, std::uint8_t** data, std::int32_t* size);
};

class IFChanRespCalibConstant : public CalibConstantBase, public Numa::iIFChanRespCalibConstant {
public:
    IFChanRespCalibConstant(KVX_API::cHW* hw, KVX_API::cUSBControlBase* usb);
    ~IFChanRespCalibConstant() override;

    // Nominal contents: no row records (the table stays).
    void Reset();

    KVX_API::Status SetTableSize(std::int32_t rows, std::int32_t cols) override;
    KVX_API::Status SetRow(std::int32_t row, double centreFreq, double firstFreq, double freqStep, std::int32_t count,
                           const float* values) override;
    KVX_API::Status GetRow(std::int32_t row, double* centreFreq, double* firstFreq, double* freqStep,
                           std::int32_t* count, float** values, double* tuningOffset, bool* lo1HighSide) override;
    KVX_API::Status GetRowBySide(bool second, double* centreFreq, double* firstFreq, double* freqStep,
                                 std::int32_t* count, float** values, double* tuningOffset, bool* lo1HighSide) override;
    bool IsLoaded() const override { return CalibConstantBase::IsLoaded(); }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    std::size_t GetRowCount() const { return rows.size(); }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    std::vector<IFRespRow> rows;
    Numa::MatReal32 table;
};

// The normalisation's measurement plan and its two band frequencies.
struct IFChanRespNormCalibInfo {
    double sampleRate;
    std::int32_t values[6];
    std::uint8_t flags[3];
    double reserved;
    double span;
    double bandFreqA;  // Hz
    double bandFreqB;  // Hz
};

class IFChanRespNormCalibConstant : public CalibConstantBase, public Numa::iIFChanRespNormCalibConstant {
public:
    static constexpr std::int32_t kRows = 2;
    static constexpr std::int32_t kPoints = 501;

    IFChanRespNormCalibConstant(KVX_API::cHW* hw, KVX_API::cUSBControlBase* usb);
    ~IFChanRespNormCalibConstant() override;

    // Nominal contents: clears the split flag only.
    void Reset();

    KVX_API::Status SetTableSize(std::int32_t rows, std::int32_t cols) override;
    KVX_API::Status SetRow(std::int32_t row, const Numa::VecReal32& values, double centreFreq, double firstFreq,
                           double freqStep, double tuningOffset, bool lo1HighSide) override;
    KVX_API::Status GetRow(std::int32_t row, std::int32_t* count, double** freqs, float** values) override;
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override;
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status GetRowDetails(std::int32_t row, std::int32_t* count, double** freqs, float** values,
                                  double* centreFreq, double* firstFreq, double* freqStep, double* tuningOffset,
                                  bool* lo1HighSide, bool* isSecondRow);
    KVX_API::Status GetCalibInfo(IFChanRespNormCalibInfo* out);
    const IFChanRespNormCalibInfo& CalibInfo() const { return info; }
    // Replaces the measurement plan (a shorter record trades accuracy for time); the band
    // frequencies stay those of the band plan in use. 302 for a plan whose kept bins do
    // not fit the transform or whose lengths are not positive.
    KVX_API::Status SetCalibInfo(const IFChanRespNormCalibInfo& plan);
    void SetSplitBandPlan(bool split);
    bool IsSplitBandPlan() const { return splitBandPlan != 0; }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    std::vector<IFRespRow> rows;
    Numa::MatReal32 table;
    // Rows as decoded are held last point first; these are turned back when stored.
    std::vector<std::uint8_t> reversedByDecode;
    IFChanRespNormCalibInfo info {};
    std::uint8_t splitBandPlan = 0;
};

}  // namespace KVX300_API
