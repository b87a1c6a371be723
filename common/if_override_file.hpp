#pragma once
// The IF override file "nj_if_override.txt" of the engineering folder: per centre frequency,
// values for the IF settings of the gain planning ("atten" for the IF attenuator, "vga" for
// the IF VGA). A line: relation ('=', '>' or '<'; its first character counts), centre
// frequency in MHz, name, value.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/override_text.hpp"

namespace KVX_API {

struct IFOverrideLine {
    std::int32_t relation = 0;  // 0 '=', 1 '>', 2 '<'
    double freqHz = 0.0;
    char name[80] = {};
    double value = 0.0;
};

class OverrideIFSettingsFile {
public:
    enum Relation : std::int32_t { kEqual = 0, kGreater = 1, kLess = 2 };
    static constexpr const char* kFileName = "nj_if_override.txt";
    static constexpr std::size_t kMaxLineChars = 499;
    static constexpr std::size_t kMaxFileBytes = 1u << 20;
    // '=' matches within this distance (Hz), as the LO file's lines do in MHz.
    static constexpr double kEqualToleranceHz = 0.001;

    // The file of the engineering folder (under the settings root in force at each Reload);
    // a test may name another.
    OverrideIFSettingsFile();
    explicit OverrideIFSettingsFile(std::filesystem::path file);

    // Re-reads the file when its time or bytes changed; true when the lines were rebuilt.
    bool Reload();
    // Parses and stores one line.
    void ProcessConfigFileCmd(const char* line);
    // The value of the last line with this name (case-insensitive) whose relation holds for
    // the centre frequency cfHz; outputs untouched when none.
    bool GetIFOverride(const char* name, double cfHz, double* value) const;

    bool Loaded() const { return loaded_; }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled) { enabled_ = enabled; }
    const std::vector<IFOverrideLine>& Lines() const { return lines_; }
    std::filesystem::path FilePath() const;

private:
    std::filesystem::path file_;
    bool loaded_ = false;
    std::vector<IFOverrideLine> lines_;
    override_text::WatchedFile watch_;
    bool enabled_ = true;
};

}  // namespace KVX_API
