#pragma once
// Block 7: the RF path gain normalisation. A table measured on the normalisation source
// by a calibration run (at the centre frequencies of the band-plan rows), and the
// temperature-drift term of the path gain: the drift from the calibration temperature to
// the board temperature at the last alignment. Not read at start; storing it needs FPGA
// firmware 0.7 or later.
#include <cstdint>
#include <vector>

#include "common/calib_constant_interfaces.hpp"
#include "common/hw_records.hpp"
#include "family300/calconst/CalibConstantBase.hpp"
#include "family300/calconst/gain_drift300.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX300_API {

// The measurement plan of the normalisation run.
struct RFPathGainNormCalibInfo {
    double sampleRate;
    std::int32_t recordLength;
    std::int32_t averages;
    std::int32_t midpointCount;
    std::uint8_t flag;
    double reserved;
    double span;
    std::int32_t paths[3];
    double midpoints[40];  // centre frequencies of band-plan rows 1 onward, Hz
};

class RFPathGainNormCalibConstant : public CalibConstantBase, public Numa::iRFPathGainNormCalibConstant {
public:
    static constexpr std::int32_t kBandRowBytes = 48;
    static constexpr int kMaxMidpoints = 40;

    RFPathGainNormCalibConstant(KVX_API::cHW* hw, KVX_API::cUSBControlBase* usb);
    ~RFPathGainNormCalibConstant() override;

    // The container's reset: the band plan's midpoints, the board variant and the drift
    // tables; no drift until an alignment or a drift table.
    void ResetToBandPlan();

    void SetAuxValue(double value) override { auxValue = value; }
    void SetAlignmentTemperature(double degC) override;
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override;
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status GetCalibInfo(RFPathGainNormCalibInfo* out);
    const RFPathGainNormCalibInfo& CalibInfo() const { return info; }
    // Replaces the measurement plan (a shorter record, fewer averages or the first
    // midpoints only trade accuracy for time); the midpoints stay those of the band plan
    // in use. 302 for a plan whose rate, record length or averages are not positive, whose
    // record is longer than an acquisition takes, whose paths are not path indices, or
    // that asks for more midpoints than the band plan gives.
    KVX_API::Status SetCalibInfo(const RFPathGainNormCalibInfo& plan);
    KVX_API::Status SetNormTable(const Numa::MatReal32& m);
    KVX_API::Status GetNormRow(std::int32_t row, std::int32_t* count, double** freqs, float** values);
    KVX_API::Status GetNormTable(Numa::VecReal64* freqs, Numa::MatReal32* table);
    KVX_API::Status SetDriftTable(const Numa::MatReal32& m);
    void SetCalTemperature(double degC);
    void SetSplitBandPlan(bool split) { splitBandPlan = split ? 1 : 0; }
    bool IsSplitBandPlan() const { return splitBandPlan != 0; }
    // The drift term of the path gain at a frequency (Hz) for a path index, dB.
    double GetGainNormalization(double freq, std::int32_t path);
    double GetAuxValue() const { return auxValue; }
    DriftVariant GetDriftVariant() const;
    // Replaces the drift tables (normally those of the data file).
    void SetDriftTables(const GainDriftTables& tables) { drift = tables; }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    Numa::VecReal64 freqs;
    std::vector<KVX_API::BandPlanEntry> bandRows;
    Numa::MatReal32 normTable;
    Numa::MatReal32 driftTable;
    std::uint8_t driftActive = 0;
    RFPathGainNormCalibInfo info {};
    double auxValue = 30.0;
    double alignmentTemperature = 0.0;
    std::uint8_t splitBandPlan = 0;
    std::uint8_t boardRevisionAbove6 = 0;
    double calTemperature = 0.0;
    std::uint8_t hasCalTemperature = 0;
    GainDriftTables drift;
};

}  // namespace KVX300_API
