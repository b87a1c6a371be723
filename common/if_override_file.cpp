/*
 * Keeps a list of IF override lines in step with a watched text file and answers lookups from it.
 * Reload polls the file and, when it has changed, rebuilds the list by passing each line that is
 * neither empty nor a '#' comment to ProcessConfigFileCmd, which appends the valid ones.
 * GetIFOverride searches only that list, so edits to the file take effect at the next Reload.
 */
#include "common/if_override_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

using namespace override_text;

// The four columns "%s %le %s %le" reads; the count read before the first that failed, -1
// for a line without any.
int scanColumns(std::string_view line, std::string_view& relation, double& freqMHz, std::string_view& name,
                double& value)
{
    // The count tells the caller which outputs are usable: a line whose fourth column is not a
    // number returns 3.
    Scanner in(line);
    if (in.atEnd())
        return -1;
    bool tooLong = false;
    if (!in.word(relation, tooLong))
        return 0;
    if (!in.real(freqMHz))
        return 1;
    if (!in.word(name, tooLong))
        return 2;
    if (!in.real(value))
        return 3;
    return 4;
}

}  // namespace

OverrideIFSettingsFile::OverrideIFSettingsFile() = default;

OverrideIFSettingsFile::OverrideIFSettingsFile(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path OverrideIFSettingsFile::FilePath() const
{
    return file_.empty() ? kvx::platform::nightjarDir() / kFileName : file_;
}

bool OverrideIFSettingsFile::Reload()
{
    if (!enabled_)
        return false;
    const std::filesystem::path path = FilePath();
    switch (watch_.Poll(path, kMaxFileBytes)) {
    case WatchedFile::Gone:
        // The overrides go with the file. The answer is still false, so false does not mean that
        // the list stayed the same.
        if (loaded_) {
            loaded_ = false;
            lines_.clear();
        }
        return false;
    // Unlike a missing file, an unreadable one leaves the lines loaded earlier in force.
    case WatchedFile::Unreadable:
        KVX_LOG(LOG_ERROR, "OverrideIFSettingsFile::Reload() cannot read '%s'", path.string().c_str());
        return false;
    case WatchedFile::Unchanged:
        return false;
    case WatchedFile::Changed:
        break;
    }
    loaded_ = true;
    // The new content replaces the old list as a whole, so a line deleted from the file stops
    // applying.
    lines_.clear();
    forEachLine(watch_.Bytes(), kMaxLineChars, [this](std::string_view line) {
        if (line.empty() || line[0] == '#')
            return;
        // The view has no terminator of its own, and ProcessConfigFileCmd takes a C string.
        const std::string text(line);
        ProcessConfigFileCmd(text.c_str());
    });
    return true;
}

void OverrideIFSettingsFile::ProcessConfigFileCmd(const char* text)
{
    if (text == nullptr)
        return;
    std::size_t n = 0;
    while (n < kMaxLineChars && text[n] != '\0' && text[n] != '\n')
        ++n;
    const std::string_view line(text, n);
    std::string shown(line);
    // Trims only the copy used in log messages; the scanned line keeps its '\r'.
    if (!shown.empty() && shown.back() == '\r')
        shown.pop_back();

    std::string_view relation, name;
    double freqMHz = 0, value = 0;
    const int count = scanColumns(line, relation, freqMHz, name, value);
    if (count != 4) {
        KVX_LOG(LOG_ERROR, "OverrideIFSettingsFile::ProcessConfigFileCmd() 4 columns expected, %d found.  Line: '%s'",
                count, shown.c_str());
        return;
    }
    IFOverrideLine out;
    out.freqHz = freqMHz * 1e6;
    // Only the first character decides, so ">=" acts as ">" and excludes the frequency itself.
    switch (relation[0]) {
    case '=':
        out.relation = kEqual;
        break;
    case '>':
        out.relation = kGreater;
        break;
    case '<':
        out.relation = kLess;
        break;
    default: {
        const std::string r(relation);
        KVX_LOG(LOG_ERROR,
                "OverrideIFSettingsFile::ProcessConfigFileCmd unexpected relational operator: '%s', Line: '%s'",
                r.c_str(), shown.c_str());
        return;
    }
    }
    // A name too long for the field is cut, leaving its last byte out of the copy.
    const std::size_t len = std::min(name.size(), sizeof out.name - 1);
    std::memcpy(out.name, name.data(), len);
    out.value = value;
    lines_.push_back(out);
}

bool OverrideIFSettingsFile::GetIFOverride(const char* name, double cfHz, double* value) const
{
    if (name == nullptr || value == nullptr)
        return false;
    // The search runs to the end, so the last matching line wins. With "> 100 g 1" followed by ">
    // 200 g 2", a centre of 300 MHz gets 2 and one of 150 MHz gets 1.
    const IFOverrideLine* hit = nullptr;
    for (const IFOverrideLine& l : lines_) {
        if (!equalNoCase(l.name, name))
            continue;
        bool match = false;
        switch (l.relation) {
        case kEqual:
            // A tolerance is needed because freqHz comes from a decimal MHz text times 1e6 and may
            // differ from cfHz by rounding.
            match = std::fabs(cfHz - l.freqHz) < kEqualToleranceHz;
            break;
        case kGreater:
            match = cfHz > l.freqHz;
            break;
        default:
            match = cfHz < l.freqHz;
            break;
        }
        if (match)
            hit = &l;
    }
    // Without a match *value is left as the caller set it.
    if (hit == nullptr)
        return false;
    *value = hit->value;
    KVX_LOG(LOG_ALL_BUT_ERROR, "Applying IF override %s, freq %1.6lf MHz, value: %1.1f", hit->name, cfHz / 1e6,
            hit->value);
    return true;
}

}  // namespace KVX_API
