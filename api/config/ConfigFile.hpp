#pragma once
// The hardware-configuration override file of one connection: an engineering text file
// ("c:\temp\qm_hwConfig_<n>.txt") read when it changes, while enabled. Direct overrides
// go to the hardware at once through the RF control, the band plan and reference-level
// table to the family's cHW; the rest is kept in a record the back-end plans with. What
// is in effect is written back to "c:\temp\dump_qm_hwConfig_<n>.txt", in a form that can
// be fed back as an override file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/config_file_base.hpp"

namespace KVX_API {

class cHW;
class RFControlBase;

class ConfigFile : public ConfigFileBase {
public:
    // Longest line of the file and of a band-plan row, and of a reference-level row.
    static constexpr std::size_t kMaxLine = 499;
    static constexpr std::size_t kMaxRefLevelLine = 999;
    static constexpr std::size_t kMaxBandPlanRows = 500;
    static constexpr std::size_t kMaxRefLevelRows = 1000;
    // A longer keyword is no keyword of the table.
    static constexpr std::size_t kMaxKeyword = 255;
    // A file larger than this is not read (far above any real override file).
    static constexpr std::size_t kMaxFileBytes = 4u << 20;

    // Neither object is owned; either may be null (its overrides are then skipped).
    ConfigFile(cHW* hw, RFControlBase* rf);
    ~ConfigFile() override;

    void GetOverrides(HwConfigOverrides& out) override;
    bool Update() override;
    // Also makes the next Update read the file again, changed or not.
    void Reset(bool active) override;

    // The export's switch: off also forgets every override.
    void SetEnable(bool enable);
    bool IsEnabled() const;

    std::uint32_t InstanceNumber() const { return instance_; }
    std::filesystem::path FilePath() const;
    std::filesystem::path DumpPath() const;
    // Objects created in this process so far: the number the next one gets.
    static std::uint32_t InstancesCreated();

    // Splits the file text into lines (internal).
    class LineReader;

private:
    // One line of the main loop; false after NOREAD.
    bool ParseLine(std::string_view line, LineReader& reader, HwConfigOverrides& rec);
    void ReadFreqBandTable(LineReader& reader);
    void ReadRefLevelTable(LineReader& reader);
    // Writes the dump through a temporary file; skipped when it cannot be created.
    void DumpOverrides(const HwConfigOverrides& rec);
    static void ClearFlags(HwConfigOverrides& rec, bool active);

    cHW* hw_;
    RFControlBase* rf_;
    const std::uint32_t instance_;

    // Guards the record, the switch and the generation; never held while calling out.
    mutable std::mutex recordMutex_;
    HwConfigOverrides record_;
    bool enabled_ = false;
    // Bumped by every reset from outside: the next Update reads the file again.
    std::uint64_t generation_ = 0;

    // One reader of the file at a time; the state below belongs to it.
    std::mutex updateMutex_;
    std::uint64_t seenGeneration_ = 0;
    bool haveContent_ = false;
    std::string content_;
    std::int64_t contentTime_ = 0;
};

}  // namespace KVX_API
