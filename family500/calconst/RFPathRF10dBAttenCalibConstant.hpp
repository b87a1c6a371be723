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
using RF10dBAttenCalibInfo = RFTwoRowAttenCalibInfo;

class RFPathRF10dBAttenCalibConstant : public RFTwoRowAttenCalibConstant<Numa::iRFPathRF10dBAttenCalibConstant> {
public:
    RFPathRF10dBAttenCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFPathRF10dBAttenCalibConstant() override;

    // Path gain (dB) with the 10 dB attenuator out or in; the nominal
    // (in ? -10 : 0) + (preamp ? 20 : 0) while not in force or over a grid of one point.
    double Gain_dB(bool preamp, bool attenOn, double freq) override;
    // The preamp-off state first (it sets the grid); the preamp-on state reuses it (3309
    // before a preamp-off grid of two points or more).
    KVX_API::Status InitCalibData(bool preamp, std::int32_t count, const double* freqs) override;
    // In the preamp-on state the rest of a shorter row is set to 0.0.
    KVX_API::Status SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                 const double* temps) override;
    // mfc10dB exactly for row 1; the preamp flag is neither read nor written.
    KVX_API::Status GetPathSettings(std::int32_t row, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                    bool* meAmp) override;
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    // Moves every measured gain by dBPerDegC per degree its point was measured above the
    // alignment temperature; nothing when not in force, with the bypass option, or
    // without an alignment temperature (20 deg C or below). Always 0.
    KVX_API::Status ApplyTemperatureCorrection(double alignTemp, float dBPerDegC);
    // A load found a positive preamp-on gain above 7.5 GHz: the converter's preamp-on path
    // was calibrated at the factory.
    bool IsMFCPreampOnCalibrated() const { return mfcPreampOnCalibrated != 0; }

    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    std::uint8_t mfcPreampOnCalibrated = 0;
};

}  // namespace KVX500_API
