/*
 * Frames a calibration table as a constant file and moves it to and from the system flash.
 * Encoding puts an eight-byte head and the header text in front of the serialized payload;
 * decoding checks the head against the file size, reads the stop temperature, compares the byte
 * sum and only then passes the payload on. Loading filters by name first, and the flash store's
 * fetch reports through the present flag that a local copy was read. Storing writes a temporary
 * file and adds that to the flash. The alignment values and the test-station text sit in one
 * mutex-guarded object for the whole process, not in the individual constants.
 */
#include "family500/calconst/CalibConstantBase.hpp"

#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "common/chw.hpp"
#include "common/data_manager_base.hpp"
#include "common/rfcontrol_base.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/StringConversions.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

// A frequency of 0.0 marks a free slot. Slots are taken from the front and are freed only all
// together, so a search may stop at the first free one.
struct CalibConstantBaseAlignmentEntry {
    double frequency;
    float value;
};

// What every constant object of the process shares; unguarded in the design, guarded
// here since a lock costs nothing at these rates.
struct CalibConstantBaseShared {
    std::mutex lock;
    CalibConstantBaseAlignmentEntry alignment[CalibConstantBase::kAlignmentEntries] = {};
    char testStation[CalibConstantBase::kTestStationField] = {};
};

// Built on the first call, which C++ makes thread-safe, so a constant constructed during static
// initialization already finds it ready.
CalibConstantBaseShared& calibConstantBaseShared()
{
    static CalibConstantBaseShared shared;
    return shared;
}

// The tables the hardware needs even when calibration files are bypassed.
constexpr const char* kCalibConstantBaseBypassKept[] = {"nj_lo1OutputPowerCC.njt", "nj_lo1MFCOutputPowerCC.njt",
                                                        "nj_refOscCC.bin", "nj_lo1VcoCC.bin", "nj_tgVcoCC.bin"};

constexpr std::uint32_t kCalibConstantBaseFlashPathChars = 260;
// A first cut only: the header line cuts again at 49 characters, so after "Product Name: " (14
// characters) at most 35 of the name remain.
constexpr std::size_t kCalibConstantBaseProductTextChars = 99;

// Low byte first whatever the host's byte order: 08 01 00 00 gives 264. Each byte is widened to
// unsigned before its shift, so the top byte cannot run into a sign bit.
std::uint32_t calibConstantBaseWord(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The inverse of calibConstantBaseWord: 264 is laid down as 08 01 00 00. The two must keep the
// same byte order, or written files no longer decode.
void calibConstantBasePutWord(std::uint8_t* p, std::uint32_t v)
{
    for (int b = 0; b < 4; ++b)
        p[b] = static_cast<std::uint8_t>(v >> (8 * b));
}

// The sum wraps modulo 2^32, the same way on encoding and decoding. Zero bytes sum to 0, which is
// the checksum an empty payload must carry.
std::uint32_t calibConstantBaseByteSum(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

// "%.2f" whatever the process's locale says about the decimal point.
std::string calibConstantBaseFixed2(double v)
{
    char buf[64];
    // 23.456 becomes "23.46". A value whose digits do not fit the 64 characters makes to_chars
    // fail, and the text falls back to "0.00".
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0.00");
}

// Narrow text of a wide answer, cut to max characters.
std::string calibConstantBaseNarrow(const std::wstring& w, std::size_t max)
{
    std::string s;
    try {
        s = ::wstring2string(w);
    } catch (const std::range_error&) {
        // Text that cannot be converted becomes empty, so one odd name does not stop the whole
        // header from being built.
        s.clear();
    }
    if (s.size() > max)
        s.resize(max);
    return s;
}

// A private folder for one store's temporary file, removed with what it holds.
class CalibConstantBaseTempDir {
public:
    // mkdtemp replaces the X's inside pattern, which then holds the real folder name. On failure
    // dir_ stays empty and ok() tells the caller. The folder lives as long as this object, so a
    // user must keep it in scope until the flash has taken the file.
    CalibConstantBaseTempDir()
    {
        const auto parent = kvx::platform::engineeringDir();
        kvx::platform::ensurePrivateDir(parent);
        std::string pattern = (parent / "nj_calTemp.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            dir_ = pattern;
    }
    ~CalibConstantBaseTempDir()
    {
        // An empty dir_ means no folder was made, so there is nothing to remove. The error_code
        // form reports a failed removal without throwing, which a destructor must not do.
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    // A copy would name the same folder, and the first of the two to be destroyed would delete it
    // under the other.
    CalibConstantBaseTempDir(const CalibConstantBaseTempDir&) = delete;
    CalibConstantBaseTempDir& operator=(const CalibConstantBaseTempDir&) = delete;
    bool ok() const { return !dir_.empty(); }
    std::string file() const { return (dir_ / "nj_calTemp.bin").string(); }

private:
    std::filesystem::path dir_;
};

}  // namespace

// ---------------------------------------------------------------- flash store

Status FlashFileStore::Fetch(KVX_API::calkit::PayloadBuffer& data, std::int32_t& size)
{
    // Both outputs are cleared first, so every error return leaves the caller an empty buffer and
    // size 0 instead of the data of an earlier fetch.
    data.reset();
    size = 0;
    wchar_t path[kCalibConstantBaseFlashPathChars] = {};
    if (const Status st = owner_.dm.RetrievePathToFlashFile(0, path, kCalibConstantBaseFlashPathChars,
                                                            owner_.fileName);
        st != noError)
        return st;
    // Guarantees an end inside the array, since the conversion below reads up to the terminator.
    path[kCalibConstantBaseFlashPathChars - 1] = L'\0';
    std::string local;
    try {
        local = ::wstring2string(path);
    } catch (const std::range_error&) {
        return errorFileOpen;
    }
    // The local copy is the flash file system's own mirror: a bounded read of a regular file.
    auto file = kvx::platform::readRegularFile(local, static_cast<std::size_t>(kMaxCalPayloadBytes));
    if (file.result != kvx::platform::FileBytes::Read)
        return errorFileOpen;
    // Set after the read succeeded and before any decoding. LoadFromDevice relies on this to tell
    // a file that could not be opened from one that was read but not accepted.
    owner_.present = 1;
    // An empty file still gets a one-byte allocation, so data is non-null after every successful
    // fetch; size says 0 in that case.
    data.reset(new std::uint8_t[file.bytes.empty() ? 1 : file.bytes.size()]);
    std::memcpy(data.get(), file.bytes.data(), file.bytes.size());
    size = static_cast<std::int32_t>(file.bytes.size());
    return noError;
}

// A null pointer is refused even with size 0; an empty file needs a valid pointer.
Status FlashFileStore::Put(const std::uint8_t* data, std::int32_t size)
{
    if (data == nullptr || size < 0)
        return errorParameter;
    CalibConstantBaseTempDir tmp;
    if (!tmp.ok())
        return errorFileOpen;
    if (kvx::platform::replaceFile(tmp.file(), data, static_cast<std::size_t>(size)) !=
        kvx::platform::ReplaceResult::Replaced)
        return errorFileOpen;
    return owner_.addToFlash(tmp.file());
}

// ---------------------------------------------------------------- constant base

CalibConstantBase::CalibConstantBase(KVX_API::DataManagerBase& dataManager, KVX_API::cHW& hardware)
    : dm(dataManager), hw(hardware), m_store(*this)
{
    // The store is a member of this object and refers back to it, so the registered pointer and
    // the owner share one lifetime.
    SetStore(&m_store);
    enabled = 0;
    // A placeholder that stands until SetFileName or SetDebugPath gives the table its own name.
    SetFileName("unnamed.bin");
    CalibConstantBaseShared& shared = calibConstantBaseShared();
    const std::lock_guard hold(shared.lock);
    // Constructing any constant empties the alignment table of the whole process. Alignment values
    // must therefore be set after the last constant of a set exists, as the
    // CalibrationConstants500 constructor does in its body.
    std::fill(std::begin(shared.alignment), std::end(shared.alignment), CalibConstantBaseAlignmentEntry {0.0, 0.0f});
}

CalibConstantBase::~CalibConstantBase() = default;

Status CalibConstantBase::SetEnabled(bool value)
{
    enabled = value ? 1 : 0;
    return noError;
}

// "c:\temp\a.bin" gives "a.bin". Only backslashes separate, so a path with forward slashes is
// taken whole and then cut to the field. A null path keeps the present name.
void CalibConstantBase::SetFileName(const char* path)
{
    if (path == nullptr)
        return;
    const char* name = std::strrchr(path, '\\');
    name = name != nullptr ? name + 1 : path;
    std::snprintf(fileName, sizeof fileName, "%s", name);
}

// One fixed path serves both uses: its last part names the flash file, the full text names the
// debug file.
void CalibConstantBase::SetDebugPath(const char* fixedPath)
{
    SetFileName(fixedPath);
    SetDebugFile(fixedPath);
}

const char* CalibConstantBase::GetHeaderLine(int index) const
{
    return index >= 0 && index < kHeaderLines ? headerLines[index] : "";
}

Status CalibConstantBase::ImportDebugFile()
{
    return GetDebugFile() != nullptr ? CalibConstantLife::ImportDebugFile() : errorNotImplemented;
}

Status CalibConstantBase::ExportDebugFile()
{
    return GetDebugFile() != nullptr ? CalibConstantLife::ExportDebugFile() : errorNotImplemented;
}

Status CalibConstantBase::ImportFromFile(const char* path) { return CalibConstantLife::ImportFromFile(path); }

Status CalibConstantBase::ExportToFile(const char* path) { return CalibConstantLife::ExportToFile(path); }

// ---------------------------------------------------------------- header

void CalibConstantBase::CaptureStartTemperature() { startTemperature = dm.GetDeviceTemperature(); }

// Run this before encoding: it sets both the lines and headerSize, on which EncodeImage and
// WriteHeader depend. The start temperature comes from an earlier CaptureStartTemperature, while
// the stop temperature is read here. Query statuses are dropped on purpose of the casts, so a
// failed query does not end the rebuild.
void CalibConstantBase::RefreshHeader()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::wstring wideName, wideSerial;
    (void)dm.GetDeviceNomenclature(wideName);
    (void)dm.GetDeviceSerialNumber(wideSerial);
    std::uint8_t hwVersion = 0;
    (void)dm.GetHWVersion(&hwVersion);
    const std::string product = calibConstantBaseNarrow(wideName, kCalibConstantBaseProductTextChars);
    const std::string serial = calibConstantBaseNarrow(wideSerial, kCalibConstantBaseProductTextChars);

    headerSize = kFileHeadBytes;
    // There must be exactly kHeaderLines calls of put below, now ten. An eleventh would write past
    // headerLines, and one fewer would leave an old line that WriteHeader copies but headerSize
    // does not count.
    int line = 0;
    // Each line fills its field, at most 49 characters and a terminator; the kept length
    // is what the file carries.
    auto put = [&](const std::string& text) {
        std::snprintf(headerLines[line], kHeaderLineField, "%s", text.c_str());
        headerSize += static_cast<std::uint32_t>(std::strlen(headerLines[line]));
        ++line;
    };
    char buf[256];
    std::snprintf(buf, sizeof buf, "\nDate-Time: %4d-%02d-%02d-%02d-%02d-%02d\n", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    put(buf);
    put("Start Temp: " + calibConstantBaseFixed2(startTemperature) + "\n");
    put("Stop Temp: " + calibConstantBaseFixed2(dm.GetDeviceTemperature()) + "\n");
    char api[128] = {};
    (void)dm.GetAPIVersion(api);
    // Ends the text inside the array whatever the call above wrote into it.
    api[sizeof api - 1] = '\0';
    put(std::string("API Version: ") + api + "\n");
    std::uint8_t fxMajor = 0, fxMinor = 0;
    (void)dm.GetFirmwareVersion(&fxMajor, &fxMinor);
    std::snprintf(buf, sizeof buf, "FX3 Version: V%d.%d\n", fxMajor, fxMinor);
    put(buf);
    // Without an RF control object the line reads "FPGA Version: 0.0".
    KVX_API::RFControlBase* rf = hw.GetRFControl();
    const unsigned fpgaMajor = rf != nullptr ? rf->GetFWMajorRev() : 0;
    const unsigned fpgaMinor = rf != nullptr ? rf->GetFWMinorRev() : 0;
    std::snprintf(buf, sizeof buf, "FPGA Version: %u.%u\n", fpgaMajor, fpgaMinor);
    put(buf);
    put("Test Station Version: " + GetTestStationVersion() + "\n");
    put("Product Name: " + product + "\n");
    put("Product S/N: " + serial + "\n");
    std::snprintf(buf, sizeof buf, "HW Board Version: %d\n", hwVersion);
    put(buf);
}

// The caller provides headerSize bytes. The copied lengths add up to that size because
// RefreshHeader counted the same lines; before the first refresh the lines are empty and only the
// eight-byte head is written.
void CalibConstantBase::WriteHeader(std::uint8_t* out, std::uint32_t checksum) const
{
    calibConstantBasePutWord(out, headerSize);
    calibConstantBasePutWord(out + 4, checksum);
    std::uint8_t* p = out + kFileHeadBytes;
    for (const auto& line : headerLines) {
        const std::size_t n = std::strlen(line);
        std::memcpy(p, line, n);
        p += n;
    }
}

void CalibConstantBase::ParseHeader(const char* text, std::int32_t length)
{
    // Cleared first, so a refused length, an absent key or an unreadable number leaves 0.0 and not
    // the temperature of an earlier file.
    stopTemperature = 0.0;
    if (text == nullptr || length < kMinHeaderText || length > kMaxHeaderText) {
        KVX_LOG(KVX_API::LOG_ERROR, "Invalid header size %s, header size: %d", fileName, length);
        return;
    }
    // The header text has no terminator: search only inside it.
    const std::string_view header(text, static_cast<std::size_t>(length));
    constexpr std::string_view key = "Stop Temp: ";
    const std::size_t at = header.find(key);
    if (at == std::string_view::npos)
        return;
    std::string_view value = header.substr(at + key.size());
    // Cuts at the line end: "Stop Temp: 41.25\nAPI Version: ..." leaves "41.25". Without a
    // newline, find gives npos and substr keeps all the rest.
    value = value.substr(0, value.find('\n'));
    // As atof reads it, in the C locale: leading blanks, a sign, the longest number.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    // from_chars accepts a minus sign but not a plus, so the plus has to be taken off here.
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    double t = 0.0;
    const auto r = std::from_chars(value.data(), value.data() + value.size(), t);
    stopTemperature = r.ec == std::errc() ? t : 0.0;
}

// ---------------------------------------------------------------- file framing

Status CalibConstantBase::EncodeImage(KVX_API::calkit::PayloadBuffer& out, std::int32_t& size)
{
    PayloadBuffer payload;
    std::int32_t payloadSize = 0;
    if (const Status st = Serialize(payload, payloadSize); st != noError)
        return st;
    // Added in 64 bits so the sum cannot wrap before it is compared with the limit. A header of
    // 300 bytes and a payload of 1000 give a file of 1300. Up to this check out and size are
    // untouched.
    const std::int64_t total = static_cast<std::int64_t>(headerSize) + payloadSize;
    if (total > kMaxCalPayloadBytes)
        return errorCalConfigFileSize;
    out.reset(new std::uint8_t[static_cast<std::size_t>(total)]);
    // The checksum covers the payload alone, so the header text can differ between two exports of
    // one table without changing it.
    WriteHeader(out.get(), calibConstantBaseByteSum(payload.get(), static_cast<std::size_t>(payloadSize)));
    if (payloadSize > 0)
        std::memcpy(out.get() + headerSize, payload.get(), static_cast<std::size_t>(payloadSize));
    size = static_cast<std::int32_t>(total);
    return noError;
}

// With size 1300 and a header size of 300, the header text is the 292 bytes from offset 8 and the
// payload the 1000 bytes from offset 300. Each check must precede the reads it guards.
Status CalibConstantBase::DecodeImage(const std::uint8_t* data, std::int32_t size)
{
    // Files are outside input: the head and the header size must lie inside the file.
    if (data == nullptr || size < static_cast<std::int32_t>(kFileHeadBytes)) {
        SetEnabled(false);
        return errorInvalidCalibConstantFileFormat;
    }
    const std::uint32_t h = calibConstantBaseWord(data);
    // The header size counts the head itself, so 8 is the least. A value equal to the file size is
    // allowed and means an empty payload; the subtraction below can then not go under zero.
    if (h < kFileHeadBytes || h > static_cast<std::uint32_t>(size)) {
        SetEnabled(false);
        return errorInvalidCalibConstantFileFormat;
    }
    ParseHeader(reinterpret_cast<const char*>(data + kFileHeadBytes), static_cast<std::int32_t>(h - kFileHeadBytes));
    const std::size_t payloadSize = static_cast<std::size_t>(size) - h;
    if (calibConstantBaseByteSum(data + h, payloadSize) != calibConstantBaseWord(data + 4))
        return errorCRC;
    return DeserializePayload(data + h, static_cast<std::int32_t>(payloadSize));
}

// ---------------------------------------------------------------- flash

Status CalibConstantBase::LoadFromDevice()
{
    // Cleared before anything can fail, so a reload does not inherit the flag of an earlier
    // success.
    present = 0;
    if (KVX_API::LogOption(KVX_API::OPT_BYPASS_CAL_FILES)) {
        // Names are compared without regard to case. A skipped table answers errorFileOpen with
        // present still 0, just like one whose file could not be opened.
        const bool kept = std::any_of(std::begin(kCalibConstantBaseBypassKept), std::end(kCalibConstantBaseBypassKept),
                                      [&](const char* n) { return ::strcasecmp(n, fileName) == 0; });
        if (!kept) {
            KVX_LOG(kCalProgressLogMask, "*** Skipped cal file: %s", fileName);
            return errorFileOpen;
        }
    }
    const Status st = CalibConstantLife::LoadFromDevice();
    if (!present)
        return st;  // the flash copy never opened: no decode to report
    if (st != noError)
        KVX_LOG(KVX_API::LOG_ERROR, "Error %s (%d) loading cal file: %s", dm.GetErrorString(st), st, fileName);
    else
        KVX_LOG(kCalProgressLogMask, "Loaded v%d %s", loadedVersion, fileName);
    return st;
}

Status CalibConstantBase::addToFlash(const std::string& diskPath)
{
    std::wstring wide;
    try {
        // The disk path is only the source and has a random folder name; the flash entry gets
        // fileName, the name that Fetch asks for later.
        wide = ::string2wstring(diskPath);
    } catch (const std::range_error&) {
        return errorFileOpen;
    }
    return dm.AddFlashFile(0, wide.c_str(), fileName, 1);
}

Status CalibConstantBase::StoreToDevice()
{
    // A temporary of this call only, so two processes cannot store each other's table.
    CalibConstantBaseTempDir tmp;
    if (!tmp.ok())
        return errorFileOpen;
    const std::string file = tmp.file();
    if (const Status st = ExportToFile(file.c_str()); st != noError)
        return st;
    return addToFlash(file);
}

// ---------------------------------------------------------------- process-wide values

Status CalibConstantBase::SetAlignmentValue(double frequency, float value)
{
    CalibConstantBaseShared& shared = calibConstantBaseShared();
    const std::lock_guard hold(shared.lock);
    // Frequencies are compared exactly, without tolerance. With 1e9 and 2e9 stored, setting 1e9
    // overwrites the first entry and setting 3e9 takes the third. Since a match is met before any
    // free slot, no frequency is stored twice.
    for (auto& e : shared.alignment) {
        if (e.frequency == frequency || e.frequency == 0.0) {
            e.frequency = frequency;
            e.value = value;
            return noError;
        }
    }
    return errorFailed;
}

Status CalibConstantBase::GetAlignmentValue(double frequency, float* value)
{
    // Callers read the value without the status: it is always written.
    float out = 0.0f;
    Status st = errorFailed;
    {
        CalibConstantBaseShared& shared = calibConstantBaseShared();
        const std::lock_guard hold(shared.lock);
        for (auto& e : shared.alignment) {
            if (e.frequency == frequency || e.frequency == 0.0) {
                // Reading a frequency not yet stored also takes a free slot and succeeds with the
                // value found there, 0.0 after a reset. Reads thus count towards the ten entries
                // too.
                e.frequency = frequency;
                out = e.value;
                st = noError;
                break;
            }
        }
    }
    if (value != nullptr)
        *value = out;
    return st;
}

// A null text clears the field, and so has the same effect as an empty one.
void CalibConstantBase::SetTestStationVersion(const char* text)
{
    CalibConstantBaseShared& shared = calibConstantBaseShared();
    const std::lock_guard hold(shared.lock);
    std::snprintf(shared.testStation, sizeof shared.testStation, "%s", text != nullptr ? text : "");
}

std::string CalibConstantBase::GetTestStationVersion()
{
    CalibConstantBaseShared& shared = calibConstantBaseShared();
    const std::lock_guard hold(shared.lock);
    // The string is built while the lock is still held, so the caller gets a copy that later
    // changes cannot touch.
    return shared.testStation;
}

void CalibConstantBase::ResetProcessWideForTests()
{
    CalibConstantBaseShared& shared = calibConstantBaseShared();
    const std::lock_guard hold(shared.lock);
    std::fill(std::begin(shared.alignment), std::end(shared.alignment), CalibConstantBaseAlignmentEntry {0.0, 0.0f});
    shared.testStation[0] = '\0';
}

float CalibConstantBase::InterpolateBetween(float x0, float x1, float y0, float y1, float x)
{
    return InterpolateTwoPoint(x0, x1, y0, y1, x);
}

double CalibConstantBase::InterpolateBetween(double x0, double x1, double y0, double y1, double x)
{
    return InterpolateTwoPoint(x0, x1, y0, y1, x);
}

}  // namespace KVX500_API
