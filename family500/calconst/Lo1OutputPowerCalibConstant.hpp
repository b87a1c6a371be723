#pragma once
// The LO1 output-power tables: per LO1 band (an entry applies from its frequency up to the
// next entry's) the synthesizer's output-power setting and, in the newer format, its
// output-current selection. One table serves the RF board's LO1 path, its twin the path
// that feeds the microwave converter; they differ in names and log texts. A manufacturing
// level can be forced while a table is being measured.
#include <cstdint>
#include <vector>

#include "common/lo1_output_power_constant.hpp"
#include "family500/calconst/CalibConstantBase.hpp"

namespace KVX500_API {

// What tells the two tables apart.
struct Lo1OutputPowerNames {
    const char* description;
    const char* debugPath;
    const char* logWord;  // "LO1" or "LO1 MFC"
    bool logSetEntries;   // SetCalibData logs every entry (the RF board's table)
};

template <class Interface>
class Lo1OutputPowerTable : public CalibConstantBase, public Interface {
public:
    ~Lo1OutputPowerTable() override;

    // Disables the table first; 302 (left disabled) for no entries or missing arrays;
    // outISel may be null (a table without the current column, written as version 0).
    KVX_API::Status SetCalibData(int count, const double* freq, const int* powerLevel, const int* outISel) override;
    KVX_API::Status GetEnabled(bool* enabled) override;
    // The forced level when one is in force (even while disabled); 3309 while disabled,
    // 302 for an empty table; else the entry whose band holds freq, no interpolation.
    KVX_API::Status GetOutputLevel(double freq, int* powerLevel, int* outISel) override;

    bool IsEnabled() override { return CalibConstantBase::IsEnabled(); }
    KVX_API::Status SetEnabled(bool value) override { return CalibConstantBase::SetEnabled(value); }
    KVX_API::Status LoadFromDevice() override { return CalibConstantBase::LoadFromDevice(); }
    KVX_API::Status StoreToDevice() override { return CalibConstantBase::StoreToDevice(); }
    KVX_API::Status ImportFromFile(const char* path) override { return CalibConstantBase::ImportFromFile(path); }
    KVX_API::Status ExportToFile(const char* path) override { return CalibConstantBase::ExportToFile(path); }

    KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) override;
    KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size) override;

    // Disables the table and forces one level at every frequency until the next
    // SetCalibData, load or serialization; the frequency is only logged.
    KVX_API::Status SetManufacturingOutputLevel(double freq, int powerLevel, int outISel);
    // New copies of the entries (delete[] by the caller); outISel only when the table has
    // the column. 302 while disabled, for missing pointers or an empty table.
    KVX_API::Status GetEntries(int* count, double** freq, int** powerLevel, int** outISel);
    bool HasOutISel() const { return hasOutISel != 0; }

protected:
    explicit Lo1OutputPowerTable(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw,
                                 const Lo1OutputPowerNames& names);

    const Lo1OutputPowerNames& names;
    std::vector<double> freq;
    std::vector<std::int32_t> powerLevel;
    std::vector<std::int32_t> outISel;
    std::uint8_t hasOutISel = 0;
    std::uint8_t mfgOverride = 0;
    std::int32_t mfgPowerLevel = 0;
    std::int32_t mfgOutISel = 0;
};

class Lo1OutputPowerCalibConstant : public Lo1OutputPowerTable<Numa::iLo1OutputPowerCalibConstant> {
public:
    static constexpr const char* kDebugPath = "c:\\temp\\_nightjar\\nj_lo1OutputPowerCC.njt";
    // Where the low band ends, and the fixed entry below it (Hz, setting).
    static constexpr double kLowBandTop = 4.701e9, kLowBandEntry = 4.62e9;
    static constexpr int kLowBandEntryLevel = -4;

    Lo1OutputPowerCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);

    // Rewrites the table below 4.701 GHz as two entries (4.62 GHz at -4, 4.701 GHz at the
    // level in force there) without the current column, and stores it to the flash.
    KVX_API::Status ReplaceLowBandEntries();
};

class Lo1MFCOutputPowerCalibConstant : public Lo1OutputPowerTable<Numa::iLo1MFCOutputPowerCalibConstant> {
public:
    static constexpr const char* kDebugPath = "c:\\temp\\_nightjar\\nj_lo1MFCOutputPowerCC.njt";
    Lo1MFCOutputPowerCalibConstant(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hw);
};

extern template class Lo1OutputPowerTable<Numa::iLo1OutputPowerCalibConstant>;
extern template class Lo1OutputPowerTable<Numa::iLo1MFCOutputPowerCalibConstant>;

}  // namespace KVX500_API
