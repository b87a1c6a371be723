#pragma once
// The RF path gain with the microwave converter's 10 dB attenuator out (row 0) and in
// (row 1), per frequency and preamplifier state, with the temperature of every measured
// point; the absolute path gain of instruments with a converter.
#include <cstdint>

#include "common/rf_step_calib_constants.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/RFAttenTables500.hpp"

namespace KVX500_API {

// The measurement set-up of the factory calibration.
struct RF10dBAttenCalibInfo {
    double span;  // Hz
    std::int32_t samples;
    double rfAttn;   // dB, the 1 dB-step attenuator for both rows
    double ifvga;    // dB
    double ifAtten;  // dB
    std::uint8_t preamp;
    double refLevel[2];  // dBm per row, set by InitCalibData
};

class RFPathRF10dBAttenCalibConstant : public CalibConstantBase, public Numa::iRFPathRF10dBAttenCalibConstant {
public:
    RFPathRF10dBAttenCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFPathRF10dBAttenCalibConstant() override;

    // Path gain (dB) with the 10 dB attenuator out or in; the nominal
    // (in ? -10 : 0) + (preamp ? 20 : 0) while not in force or over a grid of one point.
    double Gain_dB(bool preamp, bool attenOn, double freq) override;
    // The preamp-off state first (it sets the grid); the preamp-on state reuses it (3309
    // before a preamp-off grid of two points or more).
    KVX_API::Status InitCalibData(bool preamp, std::int32_t count, const double* freqs) override;
    KVX_API::Status GetCalibRefLevel(std::int32_t row, float* level) override;
    // In the preamp-on state the rest of a shorter row is set to 0.0.
    KVX_API::Status SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                 const double* temps) override;
    KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* count, float** gains, double** freqs,
                                 double** temps) override;
    // mfc10dB exactly for row 1; the preamp flag is neither read nor written.
    KVX_API::Status GetPathSettings(std::int32_t row, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                    bool* meAmp) override;
    bool IsValidRow(std::int32_t row) override { return row >= 0 && row < RFTwoRowAttenTables::kRows; }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    void GetCalibInfo(RF10dBAttenCalibInfo* out);
    // Moves every measured gain by dBPerDegC per degree its point was measured above the
    // alignment temperature; nothing when not in force, with the bypass option, or
    // without an alignment temperature (20 deg C or below). Always 0.
    KVX_API::Status ApplyTemperatureCorrection(double alignTemp, float dBPerDegC);
    // A load found a positive preamp-on gain above 7.5 GHz: the converter's preamp-on path
    // was calibrated at the factory.
    bool IsMFCPreampOnCalibrated() const { return mfcPreampOnCalibrated != 0; }
    bool GetPreampState() const { return preampState != 0; }
    const RFTwoRowAttenTables& Tables() const { return tables; }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    std::uint8_t preampState = 0;
    RFTwoRowAttenTables tables;
    RF10dBAttenCalibInfo info {};
    std::uint8_t mfcPreampOnCalibrated = 0;
};

}  // namespace KVX500_API
