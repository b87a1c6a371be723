#pragma once
// The RF path gain through the 1 dB-step RF attenuator (0 to 31 dB): one table per
// preamplifier state, rows for attenuator settings, columns for frequencies, with the
// temperature of every measured point, and the lookup tables derived from them.
#include <cstdint>

#include "common/rf_step_calib_constants.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "family500/calconst/RFAttenTables500.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

// The measurement set-up of the factory calibration.
struct RF1dBAttenCalibInfo {
    double span;  // Hz
    std::int32_t samples;
    double ifvga;    // dB
    double ifAtten;  // dB
    std::uint8_t preamp;
    double refLevel[4];  // dBm per calibration row, set by InitCalibData
    double rfAttn[4];    // dB, the settings a calibration measures
};

class RFPathRF1dBAttenCalibConstant : public CalibConstantBase, public Numa::iRFPathRF1dBAttenCalibConstant {
public:
    static constexpr std::int32_t kCalibRows = 4;
    // Rows of the older bit form: all bits off, then one row per bit (1, 2, 4, 8, 16 dB).
    static constexpr std::int32_t kBitFormRows = 6;

    RFPathRF1dBAttenCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFPathRF1dBAttenCalibConstant() override;

    // Path gain (dB); -|atten| while not in force or when the tables are too small to
    // bracket the point. With a microwave converter the table form answers the change
    // against the first setting instead.
    double Gain_dB(bool preamp, double atten, double freq) override;
    KVX_API::Status InitCalibData(bool preamp, std::int32_t count, const double* freqs) override;
    KVX_API::Status GetCalibRefLevel(std::int32_t row, float* level) override;
    KVX_API::Status SetCalibData(std::int32_t row, std::int32_t count, const float* gains,
                                 const double* temps) override;
    KVX_API::Status GetCalibDataForPreamp(std::int32_t row, bool preamp, std::int32_t* count, float** gains,
                                          double** freqs, double** temps) override;
    KVX_API::Status GetCalibData(std::int32_t row, std::int32_t* count, float** gains, double** freqs,
                                 double** temps) override;
    // meAmp with the preamplifier on the secondary RF path; the other two off.
    KVX_API::Status GetPathSettings(std::int32_t row, bool* mfc10dB, bool* atten20dB, bool* preamp,
                                    bool* meAmp) override;
    bool IsValidRow(std::int32_t row) override { return row >= 0 && row < kCalibRows; }
    bool IsEnabled() override { return CalibConstantBase::IsEnabled(); }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    // Export and store derive the lookup tables from the measured ones and put the table
    // in force first.
    KVX_API::Status StoreToDevice() override;
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override;
    KVX_API::Status ExportDebugFile() override;

    void GetCalibInfo(RF1dBAttenCalibInfo* out);
    bool GetPreampState() const { return preampState != 0; }
    // Whether the lookup reads the older bit form (a version 0 load).
    bool IsBitForm() const { return bitForm != 0; }
    const Numa::VecReal32& GetAttenSettings() const { return attenSettings; }
    const Numa::VecReal64& GetFrequencies() const { return freqs; }
    const Numa::MatReal32& GetMeasuredGains(bool preamp) const { return preamp ? _ccPathGainPAON : _ccPathGainPAOFF; }
    const Numa::MatReal64& GetTemperatures(bool preamp) const { return preamp ? _ccTempDataPAON : _ccTempDataPAOFF; }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    // Row 0 of each lookup table is its measured row 0, every further row the change of
    // its measured row against row 0.
    void BuildRelativeTables();
    double bitFormGain(const Numa::MatReal32& t, std::size_t lo, std::size_t hi, double a, double freq) const;
    double tableFormGain(const Numa::MatReal32& t, std::size_t lo, std::size_t hi, double a, double freq);

    std::uint8_t preampState = 0;
    Numa::VecReal32 attenSettings;
    Numa::VecReal64 freqs;
    Numa::MatReal32 _ccPathGainPAOFF;
    Numa::MatReal32 _ccPathGainPAON;
    Numa::MatReal32 _ccGainPAOFF;
    Numa::MatReal32 _ccGainPAON;
    Numa::MatReal64 _ccTempDataPAOFF;
    Numa::MatReal64 _ccTempDataPAON;
    RF1dBAttenCalibInfo info {};
    // The lookup reads the bit form: set by a version 0 load, cleared by a table-form load
    // and by InitCalibData, whose four-row tables are always in the table form.
    std::uint8_t bitForm = 0;
};

}  // namespace KVX500_API
