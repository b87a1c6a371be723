#pragma once
// The 500/600 hardware object's engineering tables, read once per initialisation from the
// engineering folder, and its settings dump.
//
// "nj_SystemGainOverride.csv": rows of 11 integers (rule, CF range MHz, reference-level
// range dBm, RF attenuation range dB, preamplifier 0/1, IF attenuation dB, IF VGA dB, board
// revision) that replace the planned IF settings.
// "nj_mfcBandAtten.csv": rows of 2 integers (converter band index, as the RF control's
// band-switch information names it, attenuation 0..9).
// Lines holding '#' anywhere are comments.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/hw_records.hpp"

namespace KVX500_API {

// A cell as the tables read it: leading blanks, an optional sign and digits; anything else
// gives 0 (a number too large for 32 bits saturates).
std::int32_t ParseTableInt(std::string_view cell);
// The cells of a comma-separated line (a trailing comma adds no empty cell).
std::vector<std::int32_t> SplitTableLine(std::string_view line);

class GainOverrideTable500 {
public:
    static constexpr const char* kFileName = "nj_SystemGainOverride.csv";
    static constexpr std::size_t kColumns = 11;
    // Files larger than this are not read.
    static constexpr std::size_t kMaxFileBytes = 4u << 20;
    using Row = std::array<std::int32_t, kColumns>;

    // Empties the table, then keeps the rows of this board revision; an absent or
    // unreadable file leaves it empty.
    void Load(const std::filesystem::path& path, std::uint32_t boardRevision);
    // The IF settings of the last matching row; only when loaded. Outputs untouched when none.
    bool Lookup(double cfHz, double refLevel, double rfAtten, bool preamp, double* ifAtten, double* ifVga) const;

    bool Loaded() const { return loaded_; }
    const std::vector<Row>& Rows() const { return rows_; }

private:
    std::vector<Row> rows_;
    bool loaded_ = false;
};

class MfcAttenTable500 {
public:
    static constexpr const char* kFileName = "nj_mfcBandAtten.csv";
    static constexpr std::size_t kMaxFileBytes = 4u << 20;
    using Row = std::array<std::int32_t, 2>;

    void Load(const std::filesystem::path& path);
    // The attenuation of the first row for this converter band index whose value lies in 0..9.
    bool Lookup(std::uint32_t bandIndex, std::uint32_t* atten) const;

    bool Loaded() const { return !rows_.empty(); }
    const std::vector<Row>& Rows() const { return rows_; }

private:
    std::vector<Row> rows_;
};

// The settings dump "nj_settings.txt": one "label: value" line per item of the tuning and of
// the gain state.
std::string FormatSettingsDump(const KVX_API::CenterFreqSettings& freq, const KVX_API::RefLevelSettings& level);
// Replaces dir/"nj_settings.txt" through a temporary file and a rename in the same folder, so
// a symlink in its place is replaced, never followed. False when it cannot be written.
bool WriteSettingsDump(const std::filesystem::path& dir, const KVX_API::CenterFreqSettings& freq,
                       const KVX_API::RefLevelSettings& level);
inline constexpr const char* kSettingsDumpFileName = "nj_settings.txt";

}  // namespace KVX500_API
