/*
 * Loads five CSV tables of amplitude corrections from the system flash and looks up a correction
 * by frequency, preamplifier state and attenuation. LoadAll has each table resolve its file to a
 * local path, read it and parse it into parallel lists of frequencies in Hz and rows of values.
 * GetAmplitudeCorrection picks table and column from the rounded attenuation, and that table
 * interpolates over frequency. One table that fails to load switches the whole correction off, and
 * it then reads 0.0.
 */
#include "family500/calconst/MfcAmplitudeCalibConstant.hpp"

#include <cmath>
#include <cstring>
#include <exception>

#include "common/data_manager_base.hpp"
#include "common/engineering_file.hpp"
#include "common/override_text.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/StringConversions.hpp"

namespace KVX500_API {

namespace {

// Characters of the wide path a flash file's local copy is handed out in.
constexpr std::uint32_t kMfcFlashPathChars = 260;

// A field read as a decimal number (leading blanks allowed, the longest number at the
// front, 0.0 when there is none), whatever the process locale.
double mfcField(std::string_view field)
{
    KVX_API::override_text::Scanner s(field);
    double v = 0.0;
    return s.real(v) ? v : 0.0;
}

// The comma-separated fields of a line; a comma at the very end opens no field.
std::vector<double> mfcFields(std::string_view line)
{
    std::vector<double> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        std::size_t comma = line.find(',', pos);
        if (comma == std::string_view::npos)
            comma = line.size();
        out.push_back(mfcField(line.substr(pos, comma - pos)));
        // Stepping past the comma ends the loop when it was the last character: "1,2," gives two
        // fields, while "1,,2" gives three with 0.0 in the middle.
        pos = comma + 1;
    }
    return out;
}

bool mfcBlank(std::string_view line)
{
    for (char c : line)
        if (!KVX_API::override_text::isSpace(c))
            return false;
    return true;
}

// Copies text into a buffer of size bytes, cut to fit and terminated.
void mfcCopyText(char* out, std::int32_t size, const char* text)
{
    if (out == nullptr || size <= 0)
        return;
    // One byte is kept for the terminator: "MISSING" in a buffer of 5 bytes becomes "MISS".
    const std::size_t n = std::min(std::strlen(text), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace

// The order is shared with kMayBeRelative in LoadAll and the enum in GetAmplitudeCorrection, which
// index the tables by the same numbers.
const char* const MfcAmplitudeCalibConstant::kFileNames[kTables] = {
    "xr_MFCGainConfig_A.csv", "xr_MFCGainConfig_B.csv", "xr_MFCGainConfig_C.csv",
    "xr_MFCGainConfig_D.csv", "xr_MFCGainConfig_E.csv",
};

void MfcGainConfigTable::clear()
{
    rows.clear();
    freqs.clear();
    comments.clear();
    loaded = 0;
    count = 0;
}

bool MfcGainConfigTable::ParseText(std::string_view text, bool relative)
{
    clear();
    // One more character than taken, so that a longer line shows and is skipped whole.
    KVX_API::ForEachLine(text, kMaxLineChars + 1, [&](std::string_view line, int) {
        if (line.size() > kMaxLineChars)
            return;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A # anywhere makes the line a comment, even after data. The test comes before the header
        // test so that a comment mentioning FREQ is still kept for Report.
        if (line.find('#') != std::string_view::npos) {
            comments.emplace_back(line);
            return;
        }
        if (line.find("FREQ") != std::string_view::npos || mfcBlank(line))
            return;
        std::vector<double> fields = mfcFields(line);
        if (fields.empty())
            return;
        if (relative && fields.size() > 2) {
            const double base = fields[2];
            for (std::size_t k = 2; k < fields.size(); ++k)
                fields[k] -= base;
        }
        // GHz become whole Hz, so 2.4 is stored as 2400000000. The frequency is left out of the
        // row, which makes column 0 the baseline; freqs and rows must grow together because they
        // share an index. File order is kept, and GetAmplitude expects it to ascend.
        freqs.push_back(std::round(fields[0] * 1e9));
        rows.emplace_back(fields.begin() + 1, fields.end());
    });
    count = static_cast<std::uint32_t>(freqs.size());
    loaded = count >= kMinLines ? 1 : 0;
    return loaded != 0;
}

bool MfcGainConfigTable::LoadConfigFile(const std::string& path, bool relative)
{
    const KVX_API::EngineeringFile file = KVX_API::ReadEngineeringFile(path, kMaxFileBytes);
    // A failed read still goes through ParseText, with empty text, so that the former contents are
    // dropped.
    ParseText(file.result == KVX_API::EngineeringFile::Read ? std::string_view(file.bytes) : std::string_view(),
              relative);
    if (loaded)
        KVX_LOG(KVX_API::LOG_FFS, "Loaded %s", path.c_str());
    return loaded != 0;
}

bool MfcGainConfigTable::LoadFromFlash(KVX_API::DataManagerBase& dm, const std::string& name, bool relative)
{
    // A table whose file is gone is no longer in force.
    clear();
    wchar_t wide[kMfcFlashPathChars] = {};
    if (dm.RetrievePathToFlashFile(0, wide, kMfcFlashPathChars, name.c_str()) != noError)
        return false;
    // Forces a terminator, so the conversion below cannot run past the buffer when the path fills
    // it.
    wide[kMfcFlashPathChars - 1] = L'\0';
    std::string path;
    try {
        path = wstring2string(wide);
    } catch (const std::exception&) {
        return false;
    }
    return LoadConfigFile(path, relative);
}

double MfcGainConfigTable::GetAmplitude(double freqHz, std::int32_t column) const
{
    if (!loaded || freqs.empty() || column < 0)
        return 0.0;
    const auto c = static_cast<std::size_t>(column);
    // Rows may differ in length, so the column is checked for each row that is used.
    auto value = [&](std::size_t row, double& out) {
        if (c >= rows[row].size())
            return false;
        out = rows[row][c];
        return true;
    };
    double y0 = 0.0, y1 = 0.0;
    const std::size_t last = freqs.size() - 1;
    if (freqHz <= freqs[0])
        return value(0, y0) ? y0 : 0.0;
    if (freqHz >= freqs[last])
        return value(last, y0) ? y0 : 0.0;
    std::size_t i = 0;
    // Stops at the first interval whose upper end reaches freqHz, and at last - 1 at the latest,
    // so that i + 1 stays a valid row.
    while (i + 1 < last && !(freqHz <= freqs[i + 1]))
        ++i;
    if (!value(i, y0) || !value(i + 1, y1))
        return 0.0;
    const double span = freqs[i + 1] - freqs[i];
    if (!(span != 0.0))
        return y0;
    // With 0.5 at 1 GHz and 0.9 at 2 GHz, 1.25 GHz gives 0.5 + 0.4 x 0.25 = 0.6.
    return y0 + (y1 - y0) / span * (freqHz - freqs[i]);
}

bool MfcGainConfigTable::Report(std::FILE* out, const char* prefix) const
{
    if (out == nullptr)
        return false;
    for (const std::string& line : comments)
        std::fprintf(out, "%s%s\n", prefix != nullptr ? prefix : "", line.c_str());
    return true;
}

bool MfcAmplitudeCalibConstant::LoadAll(KVX_API::DataManagerBase& dm, bool relative)
{
    // Tables B and E (preamplifier on) may be relative; A, C and D never are.
    static constexpr bool kMayBeRelative[kTables] = {false, true, false, false, true};
    bool all = true;
    // The load stands left of && so that the remaining tables are still loaded after one has
    // failed.
    for (int i = 0; i < kTables; ++i)
        all = tables[i].LoadFromFlash(dm, kFileNames[i], relative && kMayBeRelative[i]) && all;
    allLoaded = all ? 1 : 0;
    return all;
}

double MfcAmplitudeCalibConstant::GetAmplitudeCorrection(double freqHz, bool preamp, double attenuation) const
{
    if (!allLoaded)
        return 0.0;
    const double a = std::fabs(attenuation);
    // Written as a negated comparison so that NaN is caught too; it also keeps the value within
    // what lround can return.
    if (!(a < 1000.0))
        return 0.0;  // beyond every table (or not a number)
    // Halves round away from zero, so 9.5 dB counts as 10 and moves to the next table. Without
    // preamplifier, -12.4 dB becomes 12 and reads column 12 - 9 = 3 of table C.
    const long i = std::lround(a);
    enum { A, B, C, D, E };
    if (preamp) {
        // Column 0 is the baseline, so attenuation columns start at 1. With preamplifier, 0 to 9
        // dB use B columns 1 to 10 and 10 to 41 dB use E columns 1 to 32.
        if (i < 10)
            return tables[B].GetAmplitude(freqHz, static_cast<std::int32_t>(i + 1));
        if (i < 42)
            return tables[E].GetAmplitude(freqHz, static_cast<std::int32_t>(i - 9));
        return 0.0;
    }
    // Without preamplifier, 0 to 9 dB use A columns 1 to 10, 10 to 29 dB use C columns 1 to 20,
    // and 30 to 51 dB use D columns 1 to 22.
    if (i < 10)
        return tables[A].GetAmplitude(freqHz, static_cast<std::int32_t>(i + 1));
    if (i < 30)
        return tables[C].GetAmplitude(freqHz, static_cast<std::int32_t>(i - 9));
    if (i < 52)
        return tables[D].GetAmplitude(freqHz, static_cast<std::int32_t>(i - 29));
    return 0.0;
}

void MfcAmplitudeCalibConstant::GetFileInfo(char* name, char* status, std::int32_t nameSize,
                                            std::int32_t statusSize) const
{
    mfcCopyText(name, nameSize, kDescription);
    mfcCopyText(status, statusSize, allLoaded ? "0" : "MISSING");
}

void MfcAmplitudeCalibConstant::AppendMissing(char* text, std::int32_t size) const
{
    if (allLoaded || text == nullptr || size <= 0)
        return;
    const std::size_t used = strnlen(text, static_cast<std::size_t>(size));
    if (used >= static_cast<std::size_t>(size))
        return;  // not a terminated text
    const std::string add = std::string(kDescription) + "\n";
    // Only the room behind the existing text is offered: with size 10 and 4 characters used, 6
    // bytes remain for 5 characters and the terminator.
    mfcCopyText(text + used, static_cast<std::int32_t>(static_cast<std::size_t>(size) - used), add.c_str());
}

}  // namespace KVX500_API
