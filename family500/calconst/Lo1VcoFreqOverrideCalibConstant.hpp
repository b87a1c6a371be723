#pragma once
// Per-unit LO1 frequencies with the reference clock, match range and frequency offset the
// LO1 reference planning is to use there instead of its built-in map. Kept in the flash
// like every table, and exchanged with people as a CSV text file; importing one stores
// it to the flash at once.
#include <cstdint>
#include <string>
#include <vector>

#include "common/lo1_vco_freq_override_constant.hpp"
#include "family500/calconst/CalibConstantBase.hpp"

namespace KVX500_API {

struct VcoFreqOverrideEntry {
    double lo1Freq = 0.0;  // MHz, the key of the working map
    double refFreq = 0.0;  // MHz
    double range = 0.0;    // MHz
    std::int32_t freqOffset = 0;  // Hz
    std::int32_t unused1 = 0, unused2 = 0, unused3 = 0;  // carried through, read by nobody
};

class Lo1VcoFreqOverrideCalibConstant : public CalibConstantBase, public Numa::iLo1VcoFreqOverrideCalibConstant {
public:
    static constexpr const char* kDebugPath = "c:\\temp\\_nightjar\\nj_lo1VcoFreqOverride.bin";
    // Bytes of the remark field in the payload (no terminator when full).
    static constexpr std::size_t kRemarkField = 256;
    // Largest CSV file read, and the most entries a payload holds.
    static constexpr std::size_t kMaxCsvBytes = 4u << 20;
    static constexpr std::size_t kMaxEntries = (kMaxCalPayloadBytes - 272) / 40;

    Lo1VcoFreqOverrideCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
    ~Lo1VcoFreqOverrideCalibConstant() override;

    // Writes the remark, the column line and every entry, enabled or not; 3003 when the
    // file cannot be written.
    KVX_API::Status ExportCSV(std::string path) override;
    // Clears, reads the entries in file order (duplicates kept), enables and stores the
    // table to the flash; 3003 (cleared) when the file cannot be read, 3306 (cleared) for
    // more entries than a payload holds.
    KVX_API::Status ImportCSV(std::string path) override;
    KVX_API::Status GetEnabled(bool* enabled) override;
    // Entries in force: their number when enabled, 0 when not.
    int GetCount() override;
    KVX_API::Status GetEntry(int index, double* lo1Freq, double* refFreq, double* range, int* freqOffset) override;

    bool IsEnabled() override { return CalibConstantBase::IsEnabled(); }
    KVX_API::Status SetEnabled(bool value) override { return CalibConstantBase::SetEnabled(value); }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

    // Disabled, no entries, empty remark.
    void Clear();
    // The entries held (also while disabled) and the remark.
    const std::vector<VcoFreqOverrideEntry>& Entries() const { return entries; }
    const std::string& Remark() const { return remark; }

private:
    std::vector<VcoFreqOverrideEntry> entries;
    std::string remark;
};

}  // namespace KVX500_API
