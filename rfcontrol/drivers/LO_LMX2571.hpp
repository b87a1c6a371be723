#pragma once
// The first LO's clock synthesizer: turns the 112 MHz reference into one of the clock
// frequencies of its reference-parameter table (70 to 140 MHz), integer-N on the chip's
// first frequency profile: VCO = 2 x N x 112 MHz, output = VCO / CHDIV1 / 2^CHDIV2.
// A tuning sends the changed registers and R0 as one SPI block.
//
// The reference-parameter table is process-wide: every Initialize resets it to the defaults
// (or to the defaults with the engineering file "refParamOverrideTable.txt" applied, while
// OPT_USE_LO_OVERRIDES is set), and tunings read it under its lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"
#include "common/lo_override_file.hpp"
#include "common/register_image.hpp"
#include "rfcontrol/drivers/LMX2571Fields.hpp"

namespace KVX_API {

class LO_LMX2571 : public iLO {
public:
    // One row of the reference-parameter table.
    struct RefParams {
        std::uint8_t pllN = 0;
        std::uint8_t chdiv1 = 0;  // divide value 4 to 7; the field takes it AND 3
        std::uint8_t chdiv2 = 0;  // divide by 2^code
        std::uint8_t cpIup = 0;
        std::uint8_t cpIdn = 0;
        std::uint8_t cpGain = 0;
        std::uint8_t lfR3 = 0;
        std::uint8_t lfR4 = 0;
        std::uint32_t outputPower = 0;
        bool operator==(const RefParams&) const = default;
    };
    using RefTable = std::map<double, RefParams>;

    static constexpr double kReference = 112e6;
    static constexpr double kMinFreq = 70e6;
    static constexpr double kMaxFreq = 192e6;
    static constexpr const char* kRefParamFileName = "refParamOverrideTable.txt";
    // Lines of the reference-parameter file longer than this are not read.
    static constexpr std::size_t kMaxRefParamLine = 1023;
    static constexpr std::size_t kMaxRefParamFileBytes = 1u << 20;

    LO_LMX2571(ChipBus& bus, std::uint16_t chipSelect);
    ~LO_LMX2571() override;

    void Initialize(CalibrationBase* calibration) override;
    void SetLOFreq(double freq, bool writeAllRegs) override;
    void SetLOFreq(double freq) override;
    double GetLOFreq() override;
    double GetReferenceFreq() override { return kReference; }
    void SetOutputPower(double dBm) override;
    double GetOutputPower() override;
    std::uint32_t GetReferenceFreqList(double* out, std::uint32_t max) override;
    std::uint32_t LockWait() override;

    void WriteRegister(std::uint8_t reg) override;
    void BulkWriteRegister(std::uint8_t reg) override;
    void BulkWriteFlush() override;
    void SetRegister(std::uint8_t reg, std::uint32_t value) override;
    std::uint32_t ReadRegister(std::uint8_t reg) override;
    void SetField(std::uint8_t fieldIndex, std::uint32_t value) override;
    std::uint32_t GetField(std::uint8_t reg, std::uint8_t width, std::uint8_t start) override;

    // Sends, as one block, every staged register that differs from the shadow (all of them
    // with `force`), R0 always and last; then queues the clock into scratch-pad word 22.
    void WriteChangedRegisters(bool force);
    // Rebuilds the working table from the defaults and the engineering file; false when the
    // file cannot be read (the defaults stay).
    bool ReadRefParamsOverrideFile();
    // Same, from `path` (a test names its own file).
    static bool ReadRefParamsOverrideFile(const std::filesystem::path& path);

    static const RefTable& DefaultTable();
    // A copy of the process-wide working table.
    static RefTable WorkingTable();
    static void ResetWorkingTable();

    std::uint16_t ChipSelect() const { return m_chipSelect; }
    ChipBus& Bus() const { return m_bus; }

    // State for inspection.
    double CurrentFreq() const { return m_current; }
    // The staged and the written words by register, for the registers that have one.
    std::map<std::uint8_t, std::uint32_t> Staged() const;
    std::map<std::uint8_t, std::uint32_t> Shadow() const;
    OverrideLOSettingsFile& Overrides() { return m_overrides; }

private:
    static bool parseRefParams(const std::string& bytes, const std::filesystem::path& path);

    ChipBus& m_bus;
    std::uint16_t m_chipSelect;
    double m_current = kReference;
    std::uint32_t m_defaultPower = 7;
    std::int32_t m_powerOverride = -1;
    RegisterImage<std::uint32_t, lmx2571::kLastRegister + 1> m_image;
    OverrideLOSettingsFile m_overrides;
};

}  // namespace KVX_API
