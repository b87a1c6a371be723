#pragma once
// The channel-response tables. IFChanRespCalibConstant: the IF response, one level curve
// over 40 MHz of IF per IF attenuator/VGA set-up, each measured at one tuned frequency.
// RFChanRespCalibConstant: the level relative to the centre at a few offsets from the
// tuned frequency, for a list of centres across the RF bands, preamplifier off and on.
// The channel correction builds its equalising filter from them.
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/calib_constant_interfaces.hpp"
#include "common/phase_calib_constants.hpp"
#include "family500/calconst/CalibConstantBase.hpp"
#include "numa/Mat.hpp"
#include "numa/Vec.hpp"

namespace KVX500_API {

// One row's measurement set-up, 88 bytes in the payload (padding written as zero).
struct IFChanRespRowSettings {
    double span = 40e6;  // Hz
    std::uint32_t samples = 32768;
    double rfAtten = 0.0;  // dB
    double ifVGA = 0.0;
    double ifAtten = 0.0;          // dB
    double alignmentValue = 0.0;   // stored for 112 MHz when the row was set up
    double centreFreq = 0.0;       // Hz
    double firstFreq = 0.0;        // Hz
    double freqStep = 0.0;         // Hz
    double tuningOffset = 0.0;     // Hz, of the tuning to the centre
    std::uint8_t LO1HighSide = 0;  // of that tuning
};

class IFChanRespCalibConstant : public CalibConstantBase, public Numa::iIFChanRespCalibConstant {
public:
    static constexpr const char* kDebugPath = "c:\\temp\\_nightjar\\nj_ifChanRespCC.bin";
    static constexpr std::uint32_t kRowSettingsBytes = 88;
    static constexpr int kCachedRows = 2;
    static constexpr double kNominalMaxToCenter = 6.0;  // dB, while not computed from a table

    IFChanRespCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~IFChanRespCalibConstant() override;

    // Starts a calibration of rows x points, disabled; rows 0 and 1 get the board's
    // set-ups. 302 for fewer than two rows.
    KVX_API::Status SetTableSize(std::int32_t rows, std::int32_t points) override;
    // Tunes to centre, keeps the tuning's offset and LO side with the row and stores the
    // values (points must be the table's). The enabled flag is left as it was.
    KVX_API::Status SetRow(std::int32_t row, double centre, double first, double step, std::int32_t points,
                           const float* values) override;
    // 302 for a row outside or a null pointer, 3004 before any row set-up exists; the
    // enabled flag is not tested.
    KVX_API::Status GetRow(std::int32_t row, double* centre, double* first, double* step, std::int32_t* points,
                           float** values, double* tuningOffset, bool* lo1HighSide) override;
    // Largest level of row 0 or 1 minus its level at the tuned centre (302 for another
    // row). Computed on first use from the table in force and kept; 6.0 dB for a row not
    // computed.
    KVX_API::Status GetIFChRespCalDiffMaxToCenter(std::int32_t row, double* dB) override;
    bool IsLoaded() const override { return enabled != 0; }

    KVX_API::Status GetRowSettings(IFChanRespRowSettings* out, std::int32_t row) const;
    std::int32_t GetRowCount() const { return static_cast<std::int32_t>(rowCount); }

    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }
    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    std::vector<IFChanRespRowSettings> rowSettings;
    Numa::MatReal32 response;
    double maxToCenter[kCachedRows] = {kNominalMaxToCenter, kNominalMaxToCenter};
    std::uint8_t cacheComputed = 0;
    // The cache is filled on first use, from whichever thread plans gains first.
    std::mutex cacheMutex;
    std::uint32_t rowCount = 0;
};

class RFChanRespCalibConstant : public CalibConstantBase, public Numa::iRFChanRespCalibConstant {
public:
    static constexpr const char* kDebugPath = "c:\\temp\\_nightjar\\nj_rfChanRespCC.bin";
    static constexpr const char* kDumpPreampOff = "c:\\temp\\_nightjar\\nj__rfcr_AmpPAOff.csv";
    static constexpr const char* kDumpPreampOn = "c:\\temp\\_nightjar\\nj__rfcr_AmpPAOn.csv";

    RFChanRespCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~RFChanRespCalibConstant() override;

    // Disables the table and starts the response of one preamplifier state. 302 for a
    // missing array or a size no payload could hold.
    KVX_API::Status InitCalibData(std::uint8_t preampOn, std::uint32_t offsetCount, const double* offsets,
                                  std::uint32_t centreCount, const double* centres) override;
    // 302 (nothing written) for a row outside the centres, a count outside 1 .. offsets or
    // no values. Does not enable the table.
    KVX_API::Status SetCalibData(std::int32_t row, std::int32_t count, const float* values) override;
    KVX_API::Status GetCalibData(Numa::VecReal64& offsets, Numa::VecReal64& centres, Numa::MatReal32& preampOff,
                                 Numa::MatReal32& preampOn) override;
    bool OkToUse() override { return CalibConstantBase::IsEnabled(); }
    // The centres of this board's calibration, band by band; 3004 (empty) without a band plan.
    KVX_API::Status GetCalibFrequencies(Numa::VecReal64& centres) override;

    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }
    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

private:
    std::uint8_t preampSelector = 0;
    Numa::VecReal64 offsets;
    Numa::VecReal64 centres;
    Numa::MatReal32 preampOffResp, preampOnResp;
};

}  // namespace KVX500_API
