#pragma once
// The converter path's amplitude corrections: five CSV tables in the system flash, one per
// range of attenuation and preamplifier state, each a correction in dB per frequency and
// attenuation column. No constant file (header, checksum) is involved.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/family_types.hpp"

namespace KVX_API {
class DataManagerBase;
}

namespace KVX500_API {

// One CSV table: a header line "FREQ(GHz),BASELINE, ATTEN_1, ...", comment lines holding
// "#", and data lines of a frequency in GHz, the baseline and one value per attenuation.
class MfcGainConfigTable {
public:
    // Fewer data lines than this leave a table not loaded.
    static constexpr std::uint32_t kMinLines = 11;
    // Largest file read, bytes, and longest line taken (a longer line is skipped).
    static constexpr std::size_t kMaxFileBytes = 1u << 20;
    static constexpr std::size_t kMaxLineChars = 4096;

    // Reads one CSV file (a file that cannot be read reads as empty); answers IsLoaded.
    // With `relative`, every value from the first attenuation column on is taken
    // relative to that column; the baseline stays as read.
    bool LoadConfigFile(const std::string& path, bool relative);
    // The same for the file `name` of the system flash.
    bool LoadFromFlash(KVX_API::DataManagerBase& dm, const std::string& name, bool relative);
    // Replaces the contents with the lines of `text`; answers IsLoaded.
    bool ParseText(std::string_view text, bool relative);

    bool IsLoaded() const { return loaded != 0; }
    std::uint32_t GetCount() const { return count; }
    // Correction (dB) of a column (0: the baseline, k: the k-th attenuation) at a
    // frequency, interpolated linearly and held at the ends; 0.0 when not loaded or for a
    // column a row lacks.
    double GetAmplitude(double freqHz, std::int32_t column) const;
    // Writes every comment line as prefix and line; false without a stream.
    bool Report(std::FILE* out, const char* prefix) const;

    const std::vector<double>& Frequencies() const { return freqs; }
    const std::vector<std::vector<double>>& Rows() const { return rows; }
    const std::vector<std::string>& Comments() const { return comments; }

private:
    void clear();

    std::vector<std::vector<double>> rows;
    std::vector<double> freqs;
    std::vector<std::string> comments;
    std::uint8_t loaded = 0;
    std::uint32_t count = 0;
};

class MfcAmplitudeCalibConstant {
public:
    static constexpr const char* kDescription = "MFC Amplitude calibration constants";
    static constexpr int kTables = 5;
    // File names of tables A to E in the system flash.
    static const char* const kFileNames[kTables];

    // Loads the five tables; B and E relative as `relative` says. Answers whether all five loaded.
    bool LoadAll(KVX_API::DataManagerBase& dm, bool relative);
    bool IsLoaded() const { return allLoaded != 0; }
    // Correction (dB) of the converter path at a frequency for a preamplifier state and a
    // total attenuation (dB, either sign); 0.0 when a table is missing or beyond the tables.
    double GetAmplitudeCorrection(double freqHz, bool preamp, double attenuation) const;
    // The description, and "0" when all tables loaded or "MISSING", each cut to its size.
    void GetFileInfo(char* name, char* status, std::int32_t nameSize, std::int32_t statusSize) const;
    // Appends the description and a line feed to `text` (of `size` bytes) when not loaded.
    void AppendMissing(char* text, std::int32_t size) const;

    // Table 0 to 4 (A to E).
    const MfcGainConfigTable& Table(int index) const { return tables[index]; }

private:
    MfcGainConfigTable tables[kTables];
    std::uint8_t allLoaded = 0;
};

}  // namespace KVX500_API
