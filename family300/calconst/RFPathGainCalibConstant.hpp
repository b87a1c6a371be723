#pragma once
// Block 5: the gain of the four RF front-end states versus frequency, measured per band of
// the band plan in force at calibration; the band rows travel with the table, so the
// interpolation never reaches across a band edge.
#include <array>
#include <cstdint>
#include <vector>

#include "common/calib_constant_interfaces.hpp"
#include "common/hw_records.hpp"
#include "family300/calconst/CalibConstantBase.hpp"
#include "numa/Vec.hpp"

namespace KVX300_API {

// The measurement plan of the RF path gain calibration.
struct RFPathGainCalibInfo {
    double sampleRate;
    std::int32_t recordLength;
    double reserved;
    double span;
    double refLevels[4];  // dBm used to measure each path index
    double nominalGains[4];  // dB, from the gain model
};

class RFPathGainCalibConstant : public CalibConstantBase, public Numa::iRFPathGainCalibConstant {
public:
    static constexpr int kPaths = 4;
    static constexpr std::int32_t kBandRowBytes = 40;

    RFPathGainCalibConstant(KVX_API::cHW* hw, KVX_API::cUSBControlBase* usb);
    ~RFPathGainCalibConstant() override;

    // Nominal contents: no table, the gain model's gains and the measurement plan.
    void Reset();

    double GetPathGainByIndex(std::int32_t path, double freq) override;
    double GetPathGain(bool inputAtten, bool preamp, bool meAmp, double freq) override;
    double GetFirstIFPathOffset() override { return firstIFPathOffset; }
    bool IsVersion0Payload() override { return payloadWasVersion0 != 0; }
    void UpdateFirstIFPathOffset() override;
    KVX_API::Status SetFrequencies(std::int32_t count, const double* freqs) override;
    KVX_API::Status SetGainTable(std::int32_t path, std::int32_t count, const float* gains) override;
    KVX_API::Status GetGainTable(std::int32_t path, std::int32_t* count, float** gains, double** freqs) override;
    std::int32_t GetPathIndex(bool inputAtten, bool preamp, bool meAmp) override;
    KVX_API::Status GetPathSettings(std::int32_t path, bool* inputAtten, bool* preamp, bool* meAmp) override;
    KVX_API::Status GetRefLevel(std::int32_t path, float* dBm) override;
    bool IsLoaded() const override { return CalibConstantBase::IsLoaded(); }
    bool GetBandEdges(double freq, double* low, double* high) override;
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status GetCalibInfo(RFPathGainCalibInfo* out);
    // The band rows stored with the table.
    const std::vector<KVX_API::BandPlanEntry>& GetBandRows() const { return bandRows; }
    // The frequency axis of the gain tables.
    const Numa::VecReal64& GetFrequencies() const { return freqs; }
    // The gain model's gain of a path index (path 1 for any other index), dB.
    double NominalGain(std::int32_t path) const;

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    bool usable(std::int32_t path) const;
    double nominalAt(std::int32_t path, double freq) const;

    std::vector<KVX_API::BandPlanEntry> bandRows;
    Numa::VecReal64 freqs;
    std::array<Numa::VecReal32, kPaths> gainTables;
    RFPathGainCalibInfo info {};
    double firstIFPathOffset = 0.0;
    std::uint8_t payloadWasVersion0 = 0;
};

}  // namespace KVX300_API
