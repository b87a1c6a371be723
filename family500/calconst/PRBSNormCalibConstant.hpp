#pragma once
// The PRBS normalisation tables. PRBSNormCalibConstant: the factory level and phase of
// the instrument's internal PRBS comb near 43 MHz, against which every alignment measures
// the IF response. HDRNormConstant: the settings and rows of the high-dynamic-range PRBS
// normalisation; it has no file. HighPhaseCalibConstant: the comb measured in the high
// band (4.501 GHz). All three keep their rows in a PhaseTable.
#include <cstdint>

#include "common/phase_calib_constants.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/PhaseTable.hpp"

namespace KVX500_API {

// Settings of the factory PRBS measurement.
struct PhaseCalibInfo {
    std::uint32_t version = 0xFFFFFFFF;  // format version of the last payload taken
    std::int32_t mode = -1;              // 0 and 1: standard levels; else the high ones
    double span = 40e6;                  // Hz
    double bandwidth = 50e6;             // Hz
    double measurementFreq = 43e6;       // Hz
    std::uint32_t periods = 200;
    std::uint32_t length = 2047;
    double clock = 112e6;  // Hz; lines clock / length apart
    std::uint32_t samples = 200 * 2047;
    std::uint32_t points = 915;
};

// Settings of the high-band phase measurement.
struct HighPhaseCalibInfo {
    double span = 40e6;
    double bandwidth = 50e6;
    double measurementFreq = 4.501e9;
    double prbsNormFreq = 43e6;
    std::uint32_t periods = 200;
    std::uint32_t length = 2047;
    double clock = 112e6;
    std::uint32_t samples = 200 * 2047;
    std::uint32_t points = 915;
};

// Settings of the HDR PRBS measurement.
struct HDRNormCalibInfo {
    double span = 3e6;
    double bandwidth = 2e6;
    double measurementFreq = 23e6;
    std::uint32_t periods = 100;
    std::uint32_t length = 16383;
    double clock = 56e6;  // lines 3,418.18 Hz apart
    std::uint32_t samples = 2 * 100 * 16383;
    std::uint32_t points = 587;
    double rfAtten = 10.0;  // dB
    std::uint8_t atten20dB = 0;
    std::uint8_t mfc10dBAtten = 0;
    std::uint8_t preamp = 0;
    std::uint8_t meAmp = 0;
    double ifVGA = 12.0;
    double ifAtten = 27.0;  // dB
};

class PRBSNormCalibConstant : public CalibConstantBase, public Numa::iPRBSNormCalibConstant {
public:
    static constexpr const char* kDebugPath = "c:\\temp\\_nightjar\\nj_prbsNormCalCC.bin";
    static constexpr std::uint32_t kFormatVersion = 2;  // versions 0 .. 2 read alike

    PRBSNormCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~PRBSNormCalibConstant() override;

    KVX_API::Status InitCalibData(std::uint32_t rows, std::uint32_t points) override;
    // 302 (nothing written) for a row beyond the rows or more values than points.
    KVX_API::Status SetCalibData(std::uint32_t row, const Numa::VecReal32& levels, const Numa::VecReal32& phases,
                                 double measurementFreq, double firstFreq, double freqStep, double fourthValue,
                                 std::uint8_t lo1HighSide) override;
    KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                 float** phases) override;
    bool OkToUse() override { return CalibConstantBase::IsEnabled(); }

    void GetCalibInfo(PhaseCalibInfo* out) const;
    // The measurement plan (factory tools and tests that shorten it).
    void SetCalibInfo(const PhaseCalibInfo& in) { info = in; }
    // GetCalibData that also hands out the row's record.
    KVX_API::Status GetPhaseData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                 float** phases, PhaseRowRecord* record);

    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }
    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

    const PhaseTable& Table() const { return table; }

private:
    PhaseTable table;
    PhaseCalibInfo info;
};

class HighPhaseCalibConstant : public CalibConstantBase, public Numa::iHighPhaseCalibConstant {
public:
    static constexpr const char* kDebugPath = "c:\\temp\\_nightjar\\nj_prbsHighCalCC.bin";

    HighPhaseCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~HighPhaseCalibConstant() override;

    KVX_API::Status InitCalibData(std::uint32_t rows, std::uint32_t points) override;
    KVX_API::Status SetCalibData(std::uint32_t row, const Numa::VecReal32& levels, const Numa::VecReal32& phases,
                                 double measurementFreq, double firstFreq, double freqStep, double fourthValue,
                                 std::uint8_t lo1HighSide) override;
    KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                 float** phases) override;
    KVX_API::Status SetMeasurementFrequency(double freq) override;
    bool OkToUse() override { return CalibConstantBase::IsEnabled(); }

    void GetCalibInfo(HighPhaseCalibInfo* out) const;
    void SetCalibInfo(const HighPhaseCalibInfo& in) { info = in; }
    KVX_API::Status GetPhaseData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                 float** phases, PhaseRowRecord* record);

    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }
    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

    const PhaseTable& Table() const { return table; }

private:
    PhaseTable table;
    HighPhaseCalibInfo info;
};

// No file: the alignment reads its settings to run the HDR normalisation.
class HDRNormConstant : public Numa::iHDRNormConstant {
public:
    HDRNormConstant();
    ~HDRNormConstant() override;

    KVX_API::Status InitCalibData(std::uint32_t rows, std::uint32_t points) override;
    KVX_API::Status SetCalibData(std::uint32_t row, const Numa::VecReal32& levels, const Numa::VecReal32& phases,
                                 double measurementFreq, double firstFreq, double freqStep, double fourthValue,
                                 std::uint8_t lo1HighSide) override;
    KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* points, double** freqs, float** levels,
                                 float** phases) override;
    bool OkToUse() override { return valid != 0; }

    void GetCalibInfo(HDRNormCalibInfo* out) const;
    void SetCalibInfo(const HDRNormCalibInfo& in) { info = in; }

private:
    // In force from the start: nothing fills it, and the normalisation cache keeps its HDR
    // section only while it answers true.
    std::uint8_t valid = 1;
    PhaseTable table;
    HDRNormCalibInfo info;
};

}  // namespace KVX500_API
