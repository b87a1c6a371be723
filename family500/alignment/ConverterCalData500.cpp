// The microwave converter's gain calibration travels twice: as a zip archive of the factory
// measurement files in the converter's own flash (so that it stays with the module), and as
// five gain-configuration tables in the instrument's system flash, which the constants
// load. These steps store a measurement folder into the converter flash and convert the
// converter's archive into the five tables.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <chrono>

#include "common/data_manager_base.hpp"
#include "common/engineering_file.hpp"
#include "common/rfcontrol_base.hpp"
#include "family500/alignment/cCalibration500.hpp"
#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/LogBits.hpp"
#include "toolbelt/StringConversions.hpp"
#include "toolbelt/ZipFile.hpp"

namespace KVX500_API {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMfcCal500Progress = KVX_API::LOG_ALL_BUT_ERROR;
constexpr const char* kMfcCal500ArchiveName = "xr_mfc-cw-adjust.zip";
constexpr const char* kMfcCal500ConfigName = "config.txt";
constexpr const char* kMfcCal500LogName = "log.txt";
// ReadMfcConfigValue appends the equals sign to this text and compares from the start of the
// trimmed line, so case and inner blanks must match config.txt exactly.
constexpr const char* kMfcCal500SerialKey = "MFC serial number";
// Where a converter without flash (board revision 0) keeps its archive, and the stem of
// the extraction folders.
constexpr const char* kMfcCal500LocalArchive = "c:\\temp\\cso-mfc-data.zip";
constexpr const char* kMfcCal500ExtractStem = "_cso-mfc-data-";
constexpr std::uint32_t kMfcCal500FlashPathChars = 260;
// Bounds of the text files read.
constexpr std::size_t kMfcCal500MaxConfigBytes = 1u << 20;
constexpr std::size_t kMfcCal500MaxLineChars = 4096;
constexpr std::size_t kMfcCal500MaxSerialChars = 64;
// Exclusive bound: band numbers run from 1 to 19. IsMfcArchiveEntry, the extraction total and the
// band count check in AssembleCSOVNAData all rest on it.
constexpr std::int32_t kMfcCal500MaxBands = 20;
constexpr std::int32_t kMfcCal500MaxAttenSettings = 1000;

// One gain configuration: the letter goes into the names of the band files and of the table, and
// attenSettings sets how many ATTEN columns its table gets.
struct MfcCal500Config {
    const char* letter;
    std::int32_t attenSettings;
};
// The order matters to ConvertMfcGainConfigs, which works through the entries in turn and marks
// the last one, E, as the final flash write. The number of entries also enters the extraction
// limit and matches the divisor 5 that turns a file count into a band count.
constexpr MfcCal500Config kMfcCal500Configs[] = {{"A", 10}, {"B", 10}, {"C", 20}, {"D", 22}, {"E", 32}};

// Filter-band ranges (MHz, inclusive) by board-revision group.
struct MfcCal500Band {
    int lo, hi;
};
// Neighbouring bands meet without overlap because each starts 1 MHz above the end of the one
// before. The number of entries has to agree with mfcCal500ExpectedBands, 8 here and 5 in the next
// table, or the conversion would stop at a band without a range.
constexpr MfcCal500Band kMfcCal500BandsRev1[] = {{7501, 10000},  {10001, 13000}, {13001, 16500}, {16501, 20000},
                                                 {20001, 23000}, {23001, 26000}, {26001, 29000}, {29001, 31800}};
constexpr MfcCal500Band kMfcCal500BandsRev10[] = {
    {7501, 9000}, {9001, 10700}, {10701, 12700}, {12701, 15200}, {15201, 18000}};

// Bands a convertible revision carries; 0 for any other revision.
int mfcCal500ExpectedBands(std::int32_t rev)
{
    if (rev == 1 || rev == 2)
        return 8;
    if (rev == 10 || rev == 11)
        return 5;
    return 0;
}

// Looks up the range of a band numbered from 1, so band 1 is entry 0. The result is null for a
// band below 1, a band past the end of the revision's table, or a revision without a table; for
// example revision 10 has band 5 but not band 6. The pointer refers to a constant table, so nobody
// frees it.
const MfcCal500Band* mfcCal500Band(std::int32_t rev, std::int32_t band)
{
    if (band < 1)
        return nullptr;
    const auto i = static_cast<std::size_t>(band - 1);
    if ((rev == 1 || rev == 2) && i < std::size(kMfcCal500BandsRev1))
        return &kMfcCal500BandsRev1[i];
    if ((rev == 10 || rev == 11) && i < std::size(kMfcCal500BandsRev10))
        return &kMfcCal500BandsRev10[i];
    return nullptr;
}

// Narrows the view from both ends without copying, so the result is valid only as long as the text
// behind the argument. Text of nothing but blanks gives an empty view.
std::string_view mfcCal500Trim(std::string_view s)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string mfcCal500BandFile(const std::string& letter, std::int32_t band)
{
    return "Config_" + letter + "_Band_" + std::to_string(band) + ".csv";
}

// A folder argument as a local folder: fixed engineering paths move under the root.
fs::path mfcCal500Folder(const char* folder) { return kvx::platform::mapFixedPath(folder); }

// Turns an exception from the conversion into false, so that callers can answer with a Status. On
// false the output is not to be used.
bool mfcCal500Wide(const std::string& path, std::wstring& out)
{
    try {
        out = string2wstring(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// A fresh folder of its own for one extraction; empty when none can be made.
fs::path mfcCal500FreshFolder()
{
    const fs::path base = kvx::platform::engineeringDir();
    kvx::platform::ensurePrivateDir(base);
    // mkdtemp needs a writable template ending in six X characters and replaces them in place, so
    // after the call this same string holds the name of the folder it created.
    std::string templ = (base / kMfcCal500ExtractStem).string() + "XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr)
        return {};
    return fs::path(templ);
}

}  // namespace

using KVX_API::Status;

// ---------------------------------------------------------------------------------------
// Helpers

std::string cCalibration500::ReadMfcConfigValue(const std::string& file, const std::string& key)
{
    const std::string prefix = std::string(mfcCal500Trim(key)) + "=";
    const KVX_API::EngineeringFile text = KVX_API::ReadEngineeringFile(file, kMfcCal500MaxConfigBytes);
    if (text.result != KVX_API::EngineeringFile::Read)
        return {};
    std::string value;
    bool found = false;
    // The callback has no way to end the walk, so the found flag makes it ignore the lines after
    // the first match. A later duplicate of the key therefore has no effect.
    KVX_API::ForEachLine(text.bytes, kMfcCal500MaxLineChars, [&](std::string_view line, int) {
        if (found)
            return;
        // Trimming the whole line first also drops blanks and a carriage return after the value.
        // Blanks directly after the equals sign stay in the value, and IsAcceptableMfcSerial then
        // refuses it as a serial number.
        line = mfcCal500Trim(line);
        if (line.substr(0, prefix.size()) == prefix) {
            value.assign(line.substr(prefix.size()));
            found = true;
        }
    });
    return value;
}

// The serial number becomes a file name inside the measurement folder, so path separators, drive
// colons and blanks are refused, as is a leading dot, which rules out names such as "..". The
// length is 1 to 64 characters. The ranges are compared directly so that the locale has no say.
bool cCalibration500::IsAcceptableMfcSerial(const std::string& serial)
{
    if (serial.empty() || serial.size() > kMfcCal500MaxSerialChars || serial.front() == '.')
        return false;
    for (char c : serial) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Decides which names of the archive are extracted: config.txt and the band files, matched exactly
// and with case. Parts are cut off the view from the front and then the back until only the band
// digits remain. "Config_C_Band_12.csv" leaves "12" and passes, while "Config_F_Band_1.csv" fails
// at the letter. A name with a folder in front fails at the head.
bool cCalibration500::IsMfcArchiveEntry(std::string_view name)
{
    if (name == kMfcCal500ConfigName)
        return true;
    // Config_<A..E>_Band_<1..19>.csv
    constexpr std::string_view head = "Config_";
    constexpr std::string_view mid = "_Band_";
    constexpr std::string_view tail = ".csv";
    // The shortest name that can pass has 7 + 1 + 6 + 1 + 4 = 19 characters, as in
    // "Config_A_Band_1.csv". Checking this first makes the later prefix removals and the look at
    // name[0] valid.
    if (name.size() < head.size() + 1 + mid.size() + 1 + tail.size() || name.substr(0, head.size()) != head)
        return false;
    name.remove_prefix(head.size());
    if (name[0] < 'A' || name[0] > 'E')
        return false;
    name.remove_prefix(1);
    if (name.substr(0, mid.size()) != mid)
        return false;
    name.remove_prefix(mid.size());
    if (name.size() <= tail.size() || name.substr(name.size() - tail.size()) != tail)
        return false;
    name.remove_suffix(tail.size());
    // Two digits at most keep the sum below small, and refusing a leading zero leaves one spelling
    // for each band: "1" passes, "01" doesn't.
    if (name.empty() || name.size() > 2 || name[0] == '0')
        return false;
    int band = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            return false;
        band = band * 10 + (c - '0');
    }
    return band >= 1 && band < kMfcCal500MaxBands;
}

// Sends a progress text to the program log and appends it, with a local time stamp, to the
// folder's log file. The word ERROR anywhere in the text selects the error level, so callers
// choose the level by their wording. If the file can't be opened the text still reaches the
// program log and the caller isn't told.
void cCalibration500::AppendMfcLog(const std::string& logFile, const std::string& text)
{
    if (text.find("ERROR") != std::string::npos)
        KVX_LOG(KVX_API::LOG_ERROR, "%s", text.c_str());
    else
        KVX_LOG(kMfcCal500Progress, "%s", text.c_str());
    const std::time_t now = std::chrono::system_clock::to_time_t(kvx::platform::currentClock().systemNow());
    std::tm local {};
    localtime_r(&now, &local);
    std::ostringstream stamp;
    stamp.imbue(std::locale::classic());
    stamp << std::put_time(&local, "%c");
    const std::string line = stamp.str() + ": " + text + "\n";
    if (const int fd = kvx::platform::openRegularFile(logFile, O_WRONLY | O_CREAT | O_APPEND, 0644); fd >= 0) {
        kvx::platform::writeFully(fd, line.data(), line.size());
        ::close(fd);
    }
}

// ---------------------------------------------------------------------------------------
// The archive into the converter flash

Status cCalibration500::StoreMfcCalibrationArchive(const char* folder)
{
    if (folder == nullptr)
        return errorParameter;
    const std::string_view given(folder);
    if (given.size() < 3 || (given.back() != '/' && given.back() != '\\'))
        return errorParameter;
    const fs::path dir = mfcCal500Folder(folder);
    const std::string logFile = (dir / kMfcCal500LogName).string();
    std::error_code ec;
    // AppendMfcLog only appends, so removing the old file here makes the log cover a single run.
    // The error code form is used because a log that doesn't exist yet is normal.
    fs::remove(logFile, ec);
    auto say = [&](const std::string& text) { AppendMfcLog(logFile, text); };

    const std::string configPath = (dir / kMfcCal500ConfigName).string();
    const std::string serial = ReadMfcConfigValue(configPath, kMfcCal500SerialKey);
    if (serial.empty()) {
        say("ERROR - Missing MFC serial number");
        return errorParameter;
    }
    // The serial number names the local archive.
    if (!IsAcceptableMfcSerial(serial)) {
        say("ERROR - Invalid MFC serial number");
        return errorParameter;
    }
    say("Processing MFC module: " + serial);
    const std::string archive = (dir / (serial + ".zip")).string();
    ZipFile zip(archive, true);

    say("Adding " + configPath);
    if (!zip.Add(configPath, kMfcCal500ConfigName)) {
        say("ERROR - Unable to add: " + configPath);
        return errorMFCWriteCalFile;
    }
    std::int32_t first = 1;
    // The 18 GHz module has bands 1 to 5 and the other one bands 1 to 8. Board revision 0
    // overrides both below with first 5 and count 6, which is bands 5 to 10.
    std::int32_t count = rfControl.IsMFC18GHzModule() ? 5 : 8;
    if (rfControl.GetMFCBoardRevision() == 0) {
        first = 5;
        count = 6;
    }
    // A band file that can't be added doesn't end the loop, so one run logs all the missing files.
    // The flag then stops the step before the flash is formatted.
    bool failed = false;
    for (const MfcCal500Config& config : kMfcCal500Configs) {
        for (std::int32_t b = first; b < first + count; ++b) {
            const std::string name = mfcCal500BandFile(config.letter, b);
            const std::string path = (dir / name).string();
            say("Adding " + path);
            if (!zip.Add(path, name)) {
                say("ERROR Unable to add: " + path);
                failed = true;
            }
        }
    }
    // The archive has to be closed before AddFlashFile is given its path, and a failure at this
    // point counts like a missing file.
    if (!zip.Close())
        failed = true;
    if (failed)
        return errorMFCWriteCalFile;

    say("Formatting MFC flash file system");
    // The second argument asks for a format, which discards the previous archive. From here on a
    // failure leaves the converter without a complete new calibration, so the step has to be
    // repeated.
    if (const Status st = dataManager.MountFlash(1, true); st != noError) {
        say("ERROR - formatting MFC flash file system");
        return st;
    }
    say("Copying data to MFC flash file system");
    std::wstring wide;
    const Status copied = mfcCal500Wide(archive, wide)
                              ? dataManager.AddFlashFile(1, wide.c_str(), kMfcCal500ArchiveName, 1)
                              : static_cast<Status>(errorMFCWriteCalFile);
    if (copied != noError) {
        say("ERROR - Unable to write " + archive + " to flash filesystem");
        return copied;
    }
    // The serial number is set last, once the archive is in the flash. If this fails, the step
    // reports an error although the archive has already been copied.
    if (const Status st = dataManager.SetMFCSerialNumber(serial); st != noError) {
        say("ERROR - Unable to set MFC serial number in flash");
        return st;
    }
    say("Complete");
    return noError;
}

// ---------------------------------------------------------------------------------------
// The converter archive into the five gain-configuration tables

Status cCalibration500::CalGP_MFC_CSOConvertCalData()
{
    std::string archive = kvx::platform::mapFixedPath(kMfcCal500LocalArchive).string();
    if (rfControl.GetMFCBoardRevision() != 0) {
        // Mounts without formatting, since the archive to be read is in this flash.
        if (const Status st = dataManager.MountFlash(1, false); st != noError) {
            KVX_LOG(KVX_API::LOG_ERROR, "Error mounting MFC flash file system, status = %d", static_cast<int>(st));
            return st;
        }
        wchar_t wide[kMfcCal500FlashPathChars] = {};
        if (const Status st = dataManager.RetrievePathToFlashFile(1, wide, kMfcCal500FlashPathChars,
                                                                  kMfcCal500ArchiveName);
            st != noError) {
            KVX_LOG(KVX_API::LOG_ERROR, "MFC cal data not located in MFC flash, status = %d", static_cast<int>(st));
            return st;
        }
        wide[kMfcCal500FlashPathChars - 1] = L'\0';
        try {
            archive = wstring2string(wide);
        } catch (const std::exception&) {
            // An empty name skips the extraction below, leaves files at -1 and so ends in the read
            // error.
            archive.clear();
        }
    }

    // A folder of its own: nothing of an earlier run can stand in for a missing band file.
    const fs::path folder = mfcCal500FreshFolder();
    const std::string folderText = folder.string();
    // Deletes the extraction folder on every way out of the function. It holds a reference, so the
    // folder variable has to be declared before it. The check for an empty path covers the case
    // where no folder could be made.
    struct Remover {
        const fs::path& dir;
        ~Remover()
        {
            std::error_code ec;
            if (!dir.empty())
                fs::remove_all(dir, ec);
        }
    } remover {folder};

    // Nothing is written beyond what the readers below take: config.txt and the band
    // tables, each up to its reader's limit.
    static_assert(kMfcCal500MaxConfigBytes <= MfcGainConfigTable::kMaxFileBytes);
    ZipFile::ExtractLimits limits;
    limits.entryBytes = MfcGainConfigTable::kMaxFileBytes;
    // Room for config.txt and 5 configurations of 19 bands, 96 entries in all, each at the full
    // entry size.
    limits.totalBytes = limits.entryBytes * (1 + std::size(kMfcCal500Configs) * (kMfcCal500MaxBands - 1));
    int files = -1;
    if (!folder.empty() && !archive.empty()) {
        // The inner scope ends the ZipFile's life before the conversion starts.
        ZipFile zip(archive, false);
        files = zip.ExtractAll(
            folderText, [](const std::string& name) { return IsMfcArchiveEntry(name); }, limits);
    }
    if (files == ZipFile::kExtractTooLarge) {
        KVX_LOG(KVX_API::LOG_ERROR, "MFC calibration archive %s inflates beyond %llu bytes a file or %llu in all",
                archive.c_str(), static_cast<unsigned long long>(limits.entryBytes),
                static_cast<unsigned long long>(limits.totalBytes));
        return errorMFCFileFormatError;
    }
    if (files < 1) {
        KVX_LOG(KVX_API::LOG_ERROR, "Unable to extract MFC calibration files from %s to %s", archive.c_str(),
                folderText.c_str());
        return errorMFCReadCalFile;
    }
    KVX_LOG(kMfcCal500Progress, "%d files extracted to %s", files, folderText.c_str());
    // Integer division drops config.txt from the count: 8 bands give 41 files and 41 / 5 = 8, and
    // 5 bands give 26 files and 26 / 5 = 5. One missing band file can still give the right
    // quotient, as 40 / 5 = 8, but then LoadConfigFile fails on that band.
    const Status st = ConvertMfcGainConfigs(folderText.c_str(), files / 5);
    if (st != noError) {
        KVX_LOG(KVX_API::LOG_ERROR, "CalGP_MFC_CSOConvertCalData returning %s (%d)", dataManager.GetErrorString(st),
                static_cast<int>(st));
        return st;
    }
    return noError;
}

// Stops at the first configuration that fails, so the tables of earlier letters may already be in
// system flash while the later ones are still the old ones.
Status cCalibration500::ConvertMfcGainConfigs(const char* folder, std::int32_t bandCount)
{
    if (folder == nullptr)
        return errorParameter;
    for (const MfcCal500Config& config : kMfcCal500Configs) {
        // Comparing addresses identifies the last entry of the table, so the final mark stays on
        // the last entry if the table grows.
        const bool last = &config == &kMfcCal500Configs[std::size(kMfcCal500Configs) - 1];
        const Status st = AssembleCSOVNAData(folder, config.letter, bandCount, config.attenSettings, last);
        if (st != noError) {
            KVX_LOG(KVX_API::LOG_ERROR, "Failed MFC Config %s, (%d atten settings), %s (%d)", config.letter,
                    config.attenSettings, dataManager.GetErrorString(st), static_cast<int>(st));
            return st;
        }
    }
    return noError;
}

// Merges the band files of one configuration into a single CSV and copies it to system flash. The
// CSV has the lines of config.txt as comments, then a report of each band, then a column heading
// and one row per frequency. The band count must equal what the board revision calls for, so an
// incomplete set is refused before a file is opened.
Status cCalibration500::AssembleCSOVNAData(const char* folder, const char* configuration, std::int32_t bandCount,
                                           std::int32_t attenCount, bool final)
{
    // The letter names files: only the five configurations.
    if (folder == nullptr || configuration == nullptr || configuration[0] < 'A' || configuration[0] > 'E' ||
        configuration[1] != '\0' || attenCount < 1 || attenCount > kMfcCal500MaxAttenSettings)
        return errorParameter;
    const std::string letter(configuration);
    const std::int32_t rev = rfControl.GetMFCBoardRevision();
    const int expected = rev < 1 ? 0 : mfcCal500ExpectedBands(rev);
    if (expected == 0) {
        KVX_LOG(KVX_API::LOG_ERROR, "cCalibration500::AssembleCSOVNAData - unexpected MFC board revision: %d", rev);
        return errorMFCReadCalFile;
    }
    if (bandCount >= kMfcCal500MaxBands || bandCount != expected) {
        KVX_LOG(KVX_API::LOG_ERROR, "Unexpected number of MFC freq bands: ");
        return errorMFCReadCalFile;
    }
    const fs::path dir = mfcCal500Folder(folder);
    const std::string tableName = "xr_MFCGainConfig_" + letter + ".csv";
    const std::string tablePath = (dir / tableName).string();
    const int fd = kvx::platform::openRegularFile(tablePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Once fdopen succeeds the stream owns the descriptor and fclose closes both. If it fails, the
    // descriptor is still ours and is closed below.
    std::FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        if (fd >= 0)
            ::close(fd);
        KVX_LOG(KVX_API::LOG_ERROR, "Unable to open %s", tablePath.c_str());
        return errorMFCWriteCalFile;
    }
    struct Closer {
        // A reference to the stream pointer, so that setting it to null after the explicit fclose
        // keeps the destructor from closing the stream twice.
        std::FILE*& f;
        ~Closer()
        {
            if (f != nullptr)
                std::fclose(f);
        }
    } closer {out};

    // The measurement's configuration travels with every table.
    const KVX_API::EngineeringFile config =
        KVX_API::ReadEngineeringFile(dir / kMfcCal500ConfigName, kMfcCal500MaxConfigBytes);
    if (config.result == KVX_API::EngineeringFile::Read)
        KVX_API::ForEachLine(config.bytes, kMfcCal500MaxLineChars, [&](std::string_view line, int) {
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            // A string_view has no terminating zero, so the length is passed as the precision.
            std::fprintf(out, "# %.*s\n", static_cast<int>(line.size()), line.data());
        });

    // The tables are all loaded before the first data row, because each one's report belongs above
    // the column heading. They stay in memory for the second loop.
    std::vector<MfcGainConfigTable> bands(static_cast<std::size_t>(bandCount));
    for (std::int32_t b = 1; b <= bandCount; ++b) {
        const std::string path = (dir / mfcCal500BandFile(letter, b)).string();
        KVX_LOG(kMfcCal500Progress, "Reading: %s", path.c_str());
        MfcGainConfigTable& table = bands[static_cast<std::size_t>(b - 1)];
        if (!table.LoadConfigFile(path, false)) {
            KVX_LOG(KVX_API::LOG_ERROR, "Unable to read: %s", path.c_str());
            return errorMFCReadCalFile;
        }
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "# FilterBand: %d  ", b);
        table.Report(out, prefix);
    }

    std::fprintf(out, "FREQ(GHz),BASELINE");
    for (std::int32_t k = 0; k < attenCount; ++k)
        std::fprintf(out, ", ATTEN_%d", k);
    std::fprintf(out, "\n");
    for (std::int32_t b = 1; b <= bandCount; ++b) {
        const MfcCal500Band* range = mfcCal500Band(rev, b);
        if (range == nullptr) {
            KVX_LOG(KVX_API::LOG_ERROR, "Unexpected MFC filter band: %d, rev %d", b, rev);
            return errorMFCReadCalFile;
        }
        const MfcGainConfigTable& table = bands[static_cast<std::size_t>(b - 1)];
        // lo, then lo + 9, lo + 19, ...: the grid of whole ten megahertz above the band's start.
        for (int mhz = range->lo; mhz <= range->hi; mhz = (mhz == range->lo) ? range->lo + 9 : mhz + 10) {
            std::fprintf(out, "%8.3f, 0", mhz / 1000.0);
            // GetAmplitude is asked for settings 1 to attenCount while the heading counts from 0,
            // so column ATTEN_0 holds setting 1. The fixed 0 before them fills the BASELINE
            // column.
            for (std::int32_t k = 1; k <= attenCount; ++k)
                std::fprintf(out, ",%8.3f", table.GetAmplitude(mhz * 1e6, k));
            std::fprintf(out, "\n");
        }
    }
    // The error flag has to be read while the stream is open, and fclose can still fail when it
    // writes out the buffer. Both must succeed before the file is copied, or a cut-off table could
    // reach the flash.
    const bool written = std::ferror(out) == 0;
    const bool closed = std::fclose(out) == 0;
    out = nullptr;
    if (!written || !closed) {
        KVX_LOG(KVX_API::LOG_ERROR, "Unable to open %s", tablePath.c_str());
        return errorMFCWriteCalFile;
    }

    KVX_LOG(kMfcCal500Progress, "Copying %s to flash", tableName.c_str());
    std::wstring wide;
    const Status st = mfcCal500Wide(tablePath, wide)
                          ? dataManager.AddFlashFile(0, wide.c_str(), tableName.c_str(), final ? 1 : 0)
                          : static_cast<Status>(errorMFCWriteCalFile);
    if (st != noError) {
        KVX_LOG(KVX_API::LOG_ERROR, "Unable to write %s to system flash", tableName.c_str());
        return st;
    }
    KVX_LOG(kMfcCal500Progress, "Wrote: %s", tablePath.c_str());
    return noError;
}

}  // namespace KVX500_API
