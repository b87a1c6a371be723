#pragma once
// The LF signal path gain: per preamplifier state, the path gain through the 1 dB-step
// attenuator (one row per attenuation), the change of gain when the 20 dB attenuator or
// the converter's 10 dB step is in (rows out and in), each versus frequency, with the
// instrument temperature of every measured value.
#include <cstdint>

#include "common/calib_constant_interfaces.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

// The hardware settings of one calibration measurement.
struct LFPathHWSettings {
    double span;  // Hz
    std::uint32_t samples;
    float rfAttn;  // dB
    std::uint8_t mfc10dB;
    std::uint8_t atten20dB;
    std::uint8_t preamp;
};

class LFPathGainCalibConstant : public CalibConstantBase, public Numa::iLFPathGainCalibConstant {
public:
    // Tables: 0 the 1 dB attenuator, 1 the 20 dB attenuator, 2 the converter's 10 dB step.
    static constexpr std::int32_t kTables = 3;
    // Format versions written: without the 10 dB step's tables, and with them.
    static constexpr std::uint32_t kVersionNoMfc = 1;
    static constexpr std::uint32_t kVersionMfc = 10;
    static constexpr const char* kDebugFile = "c:\\temp\\_nightjar\\nj_lfspGainCC.bin";

    LFPathGainCalibConstant(KVX_API::DataManagerBase& dm, KVX_API::cHW& hw);
    ~LFPathGainCalibConstant() override;

    // Path gain (dB) through the 1 dB attenuator at `atten` dB (either sign) and `freq` Hz;
    // -|atten| while the table is not in force.
    double RFAttn1_dB(bool preamp, float atten, double freq) override;
    // Change of path gain (dB) when the 10 dB step is in: 0.0 when it is out, +10 / -10
    // (preamplifier on / off) while the table is not in force.
    double RFAttn10_dB(bool preamp, bool using10dB, double freq) override;
    // The same for the 20 dB attenuator: nominal 0.0 / -20.0.
    double RFAttn20_dB(bool preamp, bool using20dB, double freq) override;
    // Signal level (dBm) for measuring one setting of one table.
    KVX_API::Status GetCalibRefLevel(std::int32_t table, std::int32_t setting, float* level) override;
    // Stores count measured values (gains in dB, temperatures in deg C) into one row of a
    // table of the current preamplifier state.
    KVX_API::Status SetCalibData(std::int32_t table, std::int32_t row, std::int32_t count, const float* gains,
                                 const double* temps) override;
    KVX_API::Status GetCalibDataForPreamp(std::int32_t table, bool preamp, std::int32_t row, std::int32_t* count,
                                          float** gains, double** freqs, double** temps) override;
    // Copies of one row of the current preamplifier state with the frequencies, in arrays
    // the caller releases with delete[]; one zero entry while the table is not in force.
    KVX_API::Status GetCalibData(std::int32_t table, std::int32_t row, std::int32_t* count, float** gains,
                                 double** freqs, double** temps) override;
    // The interface's in-force query.
    bool IsLoaded() const override { return enabled != 0; }
    bool OkToUse() const { return enabled != 0; }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

    // Starts the calibration of one table for a preamplifier state: rows settings, count
    // frequencies (Hz). The table is out of force until stored or loaded.
    KVX_API::Status InitCalibData(std::int32_t table, bool preamp, std::int32_t rows, std::int32_t count,
                                  const double* freqs);
    // The hardware settings for measuring one setting of one table (an invalid pair is
    // logged and replaced by table 1, setting 0); answers out.
    LFPathHWSettings* GetHWSettings(LFPathHWSettings* out, std::int32_t table, std::int32_t setting);

    bool GetPreampState() const { return preampState != 0; }
    // Whether the lookups read table 0 in the bit form of format version 0.
    bool IsBitForm() const { return bitForm; }
    std::size_t GetFrequencyCount() const { return freqs.GetSize(); }

private:
    struct Tables;

    Numa::MatReal32& gainTable(std::int32_t table, bool preamp);
    Numa::MatReal64& tempTable(std::int32_t table, bool preamp);
    bool tableOk(std::int32_t table) const;
    bool settingOk(std::int32_t table, std::int32_t setting) const;
    double switchDelta(const Numa::MatReal32& on, const Numa::MatReal32& off, bool preamp, double freq) const;
    bool mfcPresent();

    std::uint8_t preampState = 0;
    Numa::MatReal32 _Atten1DbPAOFF;
    Numa::MatReal32 _Atten1DbPAON;
    Numa::MatReal32 _Atten10DbPAOFF;
    Numa::MatReal32 _Atten10DbPAON;
    Numa::MatReal32 _Atten20DbPAOFF;
    Numa::MatReal32 _Atten20DbPAON;
    Numa::VecReal64 freqs;
    Numa::VecReal32 attenSettings;
    Numa::MatReal64 _Temp1DbPAOFF;
    Numa::MatReal64 _Temp1DbPAON;
    Numa::MatReal64 _Temp10DbPAOFF;
    Numa::MatReal64 _Temp10DbPAON;
    Numa::MatReal64 _Temp20DbPAOFF;
    Numa::MatReal64 _Temp20DbPAON;
    LFPathHWSettings hwSettings[kTables];
    // Table 0 holds the six rows of the bit form (a version 0 load) rather than one row
    // per attenuation; a new calibration of the table ends it.
    bool bitForm = false;
};

}  // namespace KVX500_API
