#pragma once
// The LO override file "nj_lo_override.txt" of the engineering folder: lines that override,
// for one synthesizer and an LO frequency range, a register field of the chip or a value its
// driver asks for (lock wait, PFD, modulus, reference), and lines that shift LO1 for
// centre-frequency ranges. Every LO driver owns one; the drivers consult it only while the
// option OPT_USE_LO_OVERRIDES is set.
//
// A line: mode ("zq", "sa" or "tg" for a synthesizer, "cf" for a centre-frequency range),
// relation ('=', '>' or '<'), LO frequency in MHz (or the lower CF bound), device number (or
// the upper CF bound), name, value (or the CF offset in MHz).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "common/override_text.hpp"

namespace KVX_API {

struct OverrideLine {
    std::int32_t mode = 0;  // 0 "zq", 1 "tg", 2 "cf"
    std::int32_t relation = 0;  // 0 '=', 1 '>', 2 '<'
    std::int32_t device = 0;
    double loFreqMHz = 0.0;
    char name[80] = {};
    std::uint32_t value = 0;
    double cfLowHz = 0.0;
    double cfHighHz = 0.0;
    double cfOffsetHz = 0.0;
};

struct FieldRegistration {
    std::uint32_t device = 0;
    char name[80] = {};
    std::uint32_t reg = 0;
    std::uint32_t start = 0;
    std::uint32_t width = 0;
    std::uint8_t fieldIndex = 0;
};

class OverrideLOSettingsFile {
public:
    enum Mode : std::int32_t { kZQ = 0, kTG = 1, kCF = 2 };
    enum Relation : std::int32_t { kEqual = 0, kGreater = 1, kLess = 2 };
    static constexpr const char* kFileName = "nj_lo_override.txt";
    // Longest line read; the rest of a longer line is skipped.
    static constexpr std::size_t kMaxLineChars = 499;
    // Files larger than this are not read.
    static constexpr std::size_t kMaxFileBytes = 1u << 20;
    // '=' matches within this distance (MHz).
    static constexpr double kEqualToleranceMHz = 0.001;

    // Registers a chip's field table (entries with name, reg, start and width) under one
    // device, so field overrides can name them; the index is the entry's place in the table.
    template <class Fields> void RegisterFields(std::uint32_t device, const Fields& fields)
    {
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            FieldRegistration r;
            r.device = device;
            std::copy_n(fields[i].name, sizeof fields[i].name, r.name);
            r.reg = fields[i].reg;
            r.start = fields[i].start;
            r.width = fields[i].width;
            r.fieldIndex = static_cast<std::uint8_t>(i);
            AddFieldRegistration(r);
        }
    }

    // The file of the engineering folder (under the settings root in force at each Reload);
    // a test may name another.
    OverrideLOSettingsFile();
    explicit OverrideLOSettingsFile(std::filesystem::path file);

    // Re-reads the file when its time or bytes changed; true when the lines were rebuilt.
    bool Reload();
    // Parses and stores one line.
    void ProcessConfigFileCmd(const char* line);
    void AddFieldRegistration(const FieldRegistration& registration);

    bool MatchLine(std::int32_t mode, std::int32_t lineIndex, std::int32_t device, double freqMHz) const;
    // The last line with this mode, device and name whose relation holds; -1 when none.
    std::int32_t FindOverride(std::int32_t mode, const char* name, std::int32_t device, double freqMHz) const;
    // The field registration of this device named as the line; -1 when none.
    std::int32_t FindField(std::int32_t lineIndex, std::int32_t device) const;
    bool ApplyFieldOverride(std::int32_t mode, std::int32_t lineIndex, std::int32_t device, double freqMHz,
                            std::uint8_t* fieldIndex, std::uint32_t* value) const;
    bool GetPFDOverride(std::int32_t mode, std::int32_t device, double freqMHz, std::uint32_t* refDivider,
                        std::uint32_t* rCounter) const;
    bool GetRefFrequencyOverride(std::int32_t mode, std::int32_t device, double freqMHz, double* refFreq) const;
    bool GetPFDOverrideCF(double cfMHz, std::uint32_t* pfdId) const;
    bool GetPFDOverrideLO1(double vcoMHz, std::uint32_t* pfdId) const;
    // A named value: its low 16 bits, or (second form) the whole value.
    bool GetValueOverride(const char* name, std::int32_t mode, std::int32_t device, double freqMHz,
                          std::uint16_t* value) const;
    bool GetValueOverride(const char* name, std::int32_t mode, std::int32_t device, double freqMHz,
                          std::uint32_t* value) const;

    // Centre-frequency lines: the offset (Hz) of the last line named "OffsetLO1" (or
    // "OffsetLO2") or "OffsetLOs" with low < cfHz <= high; the relation is not used.
    bool GetLO1OffsetCF(double cfHz, double* offsetHz) const;
    bool GetLO2OffsetCF(double cfHz, double* offsetHz) const;

    bool Loaded() const { return loaded_; }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled) { enabled_ = enabled; }
    const std::vector<OverrideLine>& Lines() const { return lines_; }
    const std::vector<FieldRegistration>& Fields() const { return fields_; }
    std::filesystem::path FilePath() const;

    static const char* ModeText(std::int32_t mode) { return mode == kTG ? "TG" : "ZQ"; }

private:
    bool lookup(const char* name, std::int32_t mode, std::int32_t device, double freqMHz, std::uint32_t* value) const;
    bool cfOffset(const char* name, double cfHz, double* offsetHz) const;

    std::filesystem::path file_;
    bool loaded_ = false;
    std::vector<FieldRegistration> fields_;
    std::vector<OverrideLine> lines_;
    override_text::WatchedFile watch_;
    bool enabled_ = true;
};

}  // namespace KVX_API
