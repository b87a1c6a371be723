/*
 * Stores alignment results in one little-endian file and puts them back later, rejecting bytes
 * that contradict each other. Save has every section object import its values from the holders,
 * then builds header, size table and section data in memory before the file is replaced. Load
 * reads the file, and Restore goes the other way: version, serial number check, size table,
 * sections, export into the holders, and last the alignment verdict for the device manager.
 * Sections match their table words by position alone, and currentFormat, set by Save or from the
 * version word, decides whether there are four or five.
 */
#include "family500/alignment/NormalizationCache500.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "family500/calconst/CalibrationConstants500.hpp"
#include "family500/calconst/NormCorrection.hpp"
#include "family500/calconst/PRBSNormCalibConstant.hpp"
#include "family500/calconst/RFPathGainNormCalibConstant.hpp"
#include "family500/calconst/RFPathIFAttenCalibConstant.hpp"
#include "family500/calconst/RFPathIFVGACalibConstant.hpp"
#include "numa/Vec.hpp"
#include "platform/cache_access.hpp"
#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX500_API {

using KVX_API::Status;

namespace {

constexpr const char* kNormCacheFolder = "Corvane/KVX/NormalizationCache";
constexpr const char* kNormCacheFileName = "norm.bin";
constexpr std::uint64_t kNormCacheLogMask = KVX_API::LOG_ALL_BUT_ERROR;

// Counts in units of 100 ns since the clock's epoch, so one second is 10,000,000 ticks. Restore
// hands the same number back to the device manager, so the unit is part of the file format.
std::uint64_t normCacheNowTicks()
{
    const auto d = kvx::platform::currentClock().systemNow().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100);
}

// The 32-bit wide text as UTF-16 code units, at most `units` of them; a character that
// would not fit whole (a surrogate pair at the end) is left out.
std::vector<std::uint16_t> normCacheUtf16(const std::wstring& text, std::size_t units)
{
    std::vector<std::uint16_t> out;
    for (const wchar_t wc : text) {
        std::uint32_t c = static_cast<std::uint32_t>(wc);
        // Lone surrogates and values above the Unicode range cannot be encoded, so they become
        // U+FFFD. The unsigned cast also sends negative wchar_t values here.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c >= 0x10000) {
            if (out.size() + 2 > units)
                break;
            // Splits the 20 bits left after the subtraction into two halves of 10. U+1F600 gives
            // 0xF600, hence 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            if (out.size() + 1 > units)
                break;
            out.push_back(static_cast<std::uint16_t>(c));
        }
    }
    return out;
}

}  // namespace

// --- bytes in and out (little-endian) --------------------------------------------------

class NormCacheByteWriter {
public:
    void U8(std::uint8_t v) { bytes.push_back(v); }
    void U16(std::uint16_t v) { Unsigned(v, 2); }
    void U32(std::uint32_t v) { Unsigned(v, 4); }
    void U64(std::uint64_t v) { Unsigned(v, 8); }
    void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
    // Floats travel as their raw bits, so a value read back equals the saved one exactly. The gain
    // section relies on this when it compares frequencies with !=.
    void F32(float v) { U32(std::bit_cast<std::uint32_t>(v)); }
    void F64(double v) { U64(std::bit_cast<std::uint64_t>(v)); }
    void Zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
    // Pads only forwards. A writer already past `offset` is left as it is, so a header field that
    // outgrows its area would shift everything after it away from the fixed offsets the reader
    // seeks to.
    void ZerosUpTo(std::size_t offset)
    {
        if (bytes.size() < offset)
            Zeros(offset - bytes.size());
    }
    std::size_t Position() const { return bytes.size(); }
    const std::vector<std::uint8_t>& Bytes() const { return bytes; }

private:
    // Emits the low byte first by shifting, whatever the host's byte order: U16(0x1234) appends
    // 0x34, then 0x12.
    void Unsigned(std::uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> bytes;
};

// Reads from the file's bytes; a read past the end fails the reader for good (the
// stream's failed state), reads nothing and leaves the value zero.
class NormCacheByteReader {
public:
    // Keeps a reference, not a copy, so the string must outlive the reader.
    explicit NormCacheByteReader(const std::string& b) : bytes(b) {}
    bool Seek(std::uint64_t offset)
    {
        // An offset equal to the size is accepted, and the next non-empty read then fails.
        // Refusing larger ones keeps pos <= bytes.size(), without which the subtractions in Raw
        // and Remaining would wrap around.
        if (offset > bytes.size()) {
            failed = true;
            return false;
        }
        pos = static_cast<std::size_t>(offset);
        return !failed;
    }
    bool Raw(void* out, std::size_t n)
    {
        if (failed || n > bytes.size() - pos) {
            failed = true;
            std::memset(out, 0, n);
            return false;
        }
        std::memcpy(out, bytes.data() + pos, n);
        pos += n;
        return true;
    }
    // Takes n from 1 to 8, the size of the local buffer. A failed Raw zeroes the bytes, so the
    // result is 0 and callers may read several fields in a row and check Failed() once at the end.
    std::uint64_t Unsigned(int n)
    {
        std::uint8_t b[8] = {};
        Raw(b, static_cast<std::size_t>(n));
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
        return v;
    }
    std::uint8_t U8() { return static_cast<std::uint8_t>(Unsigned(1)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Unsigned(4)); }
    std::uint64_t U64() { return Unsigned(8); }
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    float F32() { return std::bit_cast<float>(U32()); }
    double F64() { return std::bit_cast<double>(U64()); }
    std::size_t Remaining() const { return failed ? 0 : bytes.size() - pos; }
    void Fail() { failed = true; }
    bool Failed() const { return failed; }

private:
    const std::string& bytes;
    std::size_t pos = 0;
    bool failed = false;
};

// --- sections --------------------------------------------------------------------------

namespace {

// The count word of a section of `count` elements of `elementBytes` each, `arrays` arrays:
// 3904 when negative or when the elements overrun the section's size in the table; a
// file that ends before them fails the reader (a truncated file), before anything is
// allocated.
Status normCacheCheckCount(NormCacheByteReader& in, std::int32_t count, std::uint32_t sectionBytes,
                           std::uint64_t elementBytes)
{
    // Must come before the count is judged: a failed read yields a count of 0, which would
    // otherwise pass as an empty section.
    if (in.Failed())
        return errorFileRead;
    if (count < 0)
        return errorNormalizationCacheInvalid;
    // Computed in 64 bits, so a hostile count cannot wrap: the largest case here, 32 bytes times
    // 2^31 - 1, stays below 2^36.
    const std::uint64_t need = elementBytes * static_cast<std::uint64_t>(count);
    // The 4 is the count word itself. Ten elements of 32 bytes need 324 bytes in the table; a
    // larger table entry is accepted, as the next section is found from the table and not from the
    // count.
    if (need + 4 > sectionBytes)
        return errorNormalizationCacheInvalid;
    if (need > in.Remaining()) {
        in.Fail();
        return errorFileRead;
    }
    return noError;
}

// Largest element count whose section size still fits the table's 32-bit word.
constexpr std::uint64_t normCacheMaxCount(std::uint64_t elementBytes)
{
    return std::min<std::uint64_t>((std::numeric_limits<std::uint32_t>::max() - 4) / elementBytes,
                                   static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// IF VGA steps; the attenuator section reads and writes alike.
class VgaNormCacheData : public NormalizationCacheDataBase {
public:
    Status ReadData(NormCacheByteReader& in, std::uint64_t offset, std::uint32_t sectionBytes) override
    {
        // The result of Seek can be ignored: a failure sticks, the count then reads as 0 and
        // normCacheCheckCount answers errorFileRead.
        in.Seek(offset);
        const std::int32_t n = in.I32();
        if (const Status st = normCacheCheckCount(in, n, sectionBytes, 4))
            return st;
        values.assign(static_cast<std::size_t>(n), 0.0f);
        for (float& v : values)
            v = in.F32();
        count = n;
        return noError;
    }
    Status WriteData(NormCacheByteWriter& out) override
    {
        out.I32(count);
        for (std::int32_t i = 0; i < count; ++i)
            out.F32(values[static_cast<std::size_t>(i)]);
        return noError;
    }
    Status ImportData(const NormalizationCacheHolders& h) override
    {
        std::int32_t n = 0;
        float* levels = nullptr;
        const Status st = h.ifVga.GetNormData(&n, &levels);
        const Status taken = take(st, n, levels);
        // Logs only when the holder reported success but gave no usable points; an error of the
        // holder's own is passed on without this message.
        if (st == noError && taken == errorNormalizationCacheInvalid)
            KVX_LOG(kNormCacheLogMask, "VgaNormCacheData::ImportData() failed. RFPathIFVGACalib number of points must "
                                       "be greater than 0.");
        return taken;
    }
    Status ExportData(const NormalizationCacheHolders& h) override
    {
        // An empty section leaves the holder untouched and counts as success, unlike the
        // attenuator section, which refuses it.
        if (count < 1)
            return noError;
        return h.ifVga.SetNormData(count, values.data());
    }
    std::uint32_t GetDataSize() const override { return 4 + 4 * static_cast<std::uint32_t>(count); }
    std::int32_t GetCount() const override { return count; }

protected:
    // Takes a constant's newly allocated copy; 3904 for no values.
    Status take(Status st, std::int32_t n, float* levels)
    {
        if (st == noError && n >= 1 && levels != nullptr && static_cast<std::uint64_t>(n) <= normCacheMaxCount(4)) {
            values.assign(levels, levels + n);
            count = n;
        }
        delete[] levels;
        if (st != noError)
            return st;
        return count >= 1 ? noError : errorNormalizationCacheInvalid;
    }

    std::int32_t count = 0;
    std::vector<float> values;
};

// Inherits the layout and the ownership handling of the base and differs in the holder it uses and
// in how it treats an empty section.
class AttenNormCacheData : public VgaNormCacheData {
public:
    Status ImportData(const NormalizationCacheHolders& h) override
    {
        std::int32_t n = 0;
        float* levels = nullptr;
        const Status st = h.ifAtten.GetNormData(&n, &levels);
        const Status taken = take(st, n, levels);
        // Reports a lack of points as errorInvalidCalibration, so Save returns a different code
        // for this section than for the IF VGA one.
        return taken == errorNormalizationCacheInvalid ? errorInvalidCalibration : taken;
    }
    Status ExportData(const NormalizationCacheHolders& h) override
    {
        if (count < 1) {
            KVX_LOG(kNormCacheLogMask, "AttenNormCacheData::ExportData() failed. RFPathIFAttenCalib number of points "
                                       "must be greater than 0.");
            return errorNormalizationCacheInvalid;
        }
        return h.ifAtten.SetNormData(count, values.data());
    }
};

// Fixed-size section: two frequencies and one pair of values for each of the two preamp states.
// The holder shows one state's row at a time, so import and export have to switch its state around
// each access.
class GainNormCacheData : public NormalizationCacheDataBase {
public:
    static constexpr std::uint32_t kPoints = 2;
    // Count word 4, two f64 frequencies 16, and two rows of two f32 values 16, which makes 36. It
    // has to change together with kPoints and WriteData.
    static constexpr std::uint32_t kBytes = 36;

    Status ReadData(NormCacheByteReader& in, std::uint64_t offset, std::uint32_t sectionBytes) override
    {
        in.Seek(offset);
        const std::uint32_t n = in.U32();
        if (in.Failed())
            return errorFileRead;
        if (n != kPoints || sectionBytes < kBytes) {
            KVX_LOG(kNormCacheLogMask, "GainNormCacheData::ReadData() failed. numGainNorm must equal %d",
                    static_cast<int>(kPoints));
            return errorNormalizationCacheInvalid;
        }
        // The file order is frequencies, preamp off, preamp on, and must match WriteData. Swapping
        // the two rows would go unnoticed, as they have the same size and no label.
        for (double& f : freqs)
            f = in.F64();
        for (float& v : preampOff)
            v = in.F32();
        for (float& v : preampOn)
            v = in.F32();
        return noError;
    }
    Status WriteData(NormCacheByteWriter& out) override
    {
        out.U32(kPoints);
        for (double f : freqs)
            out.F64(f);
        for (float v : preampOff)
            out.F32(v);
        for (float v : preampOn)
            out.F32(v);
        return noError;
    }
    Status ImportData(const NormalizationCacheHolders& h) override
    {
        RFPathGainNormCalibConstant& g = h.gainNorm;
        std::int32_t n = 0;
        const double* f = nullptr;
        if (g.GetNormTable(&n, &f) != noError || n != static_cast<std::int32_t>(kPoints) || f == nullptr) {
            KVX_LOG(kNormCacheLogMask, "GainNormCacheData::ImportData() failed. RFPathGainNormCalibConstant number of "
                                       "configs must be greater than 0.");
            return errorNormalizationCacheInvalid;
        }
        freqs[0] = f[0];
        freqs[1] = f[1];
        const float* row = nullptr;
        // The state must be set before the row is fetched, since the row is stored as that state's
        // values. They are copied out before the state changes again, so no pointer from the
        // holder is used across a switch. These pointers are not freed here, unlike the copies
        // from the IF VGA and attenuator holders.
        g.SetPreampState(true);
        if (g.GetNormRow(&n, &row) != noError || n != static_cast<std::int32_t>(kPoints) || row == nullptr) {
            // Puts the state back to off on this early exit too, so that once it has been switched
            // on, import ends with it off on every path.
            g.SetPreampState(false);
            KVX_LOG(kNormCacheLogMask, "GainNormCacheData::ImportData() failed. RFPathGainNormCalibConstant number of "
                                       "configs must be greater than 0.");
            return errorNormalizationCacheInvalid;
        }
        preampOn[0] = row[0];
        preampOn[1] = row[1];
        g.SetPreampState(false);
        if (g.GetNormRow(&n, &row) != noError || n != static_cast<std::int32_t>(kPoints) || row == nullptr) {
            KVX_LOG(kNormCacheLogMask, "GainNormCacheData::ImportData() failed. RFPathGainNormCalib number of configs "
                                       "must be greater than 0.");
            return errorNormalizationCacheInvalid;
        }
        preampOff[0] = row[0];
        preampOff[1] = row[1];
        return noError;
    }
    Status ExportData(const NormalizationCacheHolders& h) override
    {
        RFPathGainNormCalibConstant& g = h.gainNorm;
        std::int32_t n = 0;
        const double* f = nullptr;
        // The cached values belong to particular frequencies, so they are refused unless the
        // holder has the same two. This runs before any setter, so a mismatch leaves the gain
        // holder as it was.
        if (g.GetNormTable(&n, &f) != noError || n != static_cast<std::int32_t>(kPoints) || f == nullptr ||
            f[0] != freqs[0] || f[1] != freqs[1]) {
            KVX_LOG(kNormCacheLogMask,
                    "GainNormCacheData::ExportData() failed. RFPathGainNormCalibConstant norm frequencies don't match.");
            return errorNormalizationCacheInvalid;
        }
        g.SetPreampState(false);
        // Both rows are written even when the first one fails, and the first error is the one
        // returned. The holder is left with its preamp state on.
        Status st = g.SetAlignmentData(static_cast<std::int32_t>(kPoints), preampOff);
        g.SetPreampState(true);
        const Status on = g.SetAlignmentData(static_cast<std::int32_t>(kPoints), preampOn);
        return st != noError ? st : on;
    }
    std::uint32_t GetDataSize() const override { return kBytes; }
    std::int32_t GetCount() const override { return static_cast<std::int32_t>(kPoints); }

private:
    double freqs[kPoints] = {};
    float preampOn[kPoints] = {};
    float preampOff[kPoints] = {};
};

// Count, then `Arrays` f64 arrays of count each.
template <std::size_t Arrays>
class F64ArraysNormCacheData : public NormalizationCacheDataBase {
public:
    Status ReadData(NormCacheByteReader& in, std::uint64_t offset, std::uint32_t sectionBytes) override
    {
        in.Seek(offset);
        const std::int32_t n = in.I32();
        // Passes the bytes of one element across all arrays, so a single check covers the whole
        // section and the loops below cannot run past the end of the file.
        if (const Status st = normCacheCheckCount(in, n, sectionBytes, 8 * Arrays))
            return st;
        for (auto& a : arrays) {
            a.assign(static_cast<std::size_t>(n), 0.0);
            for (double& v : a)
                v = in.F64();
        }
        count = n;
        return noError;
    }
    Status WriteData(NormCacheByteWriter& out) override
    {
        out.I32(count);
        for (const auto& a : arrays)
            for (std::int32_t i = 0; i < count; ++i)
                out.F64(a[static_cast<std::size_t>(i)]);
        return noError;
    }
    // Must equal what WriteData emits. With four arrays of 100 values it is 4 + 8 * 4 * 100 =
    // 3204. The limits in take and normCacheCheckCount keep the product within 32 bits.
    std::uint32_t GetDataSize() const override { return 4 + 8 * Arrays * static_cast<std::uint32_t>(count); }
    std::int32_t GetCount() const override { return count; }

protected:
    // Copies the holder's vectors, all as long as the first; false when they differ or are
    // too long for the file.
    bool take(const Numa::VecReal64* const (&from)[Arrays])
    {
        const std::size_t n = from[0]->GetSize();
        if (n > normCacheMaxCount(8 * Arrays))
            return false;
        for (const Numa::VecReal64* v : from)
            if (v->GetSize() != n)
                return false;
        for (std::size_t a = 0; a < Arrays; ++a)
            arrays[a].assign(from[a]->GetPtr(), from[a]->GetPtr() + n);
        count = static_cast<std::int32_t>(n);
        return true;
    }
    Numa::VecReal64 vec(std::size_t a) const { return Numa::VecReal64(arrays[a].data(), arrays[a].size()); }

    std::int32_t count = 0;
    std::vector<double> arrays[Arrays];
};

// Four arrays in the order f, dl, dp, residual. Position is their only label in the file, so
// ImportData and ExportData must keep the same order.
class PrbsNormCacheData : public F64ArraysNormCacheData<4> {
public:
    Status ImportData(const NormalizationCacheHolders& h) override
    {
        // Without usable PRBS constants the import still succeeds and the section is saved as a
        // lone count word of 0. ExportData refuses such an empty section.
        if (!h.prbsNorm.OkToUse())
            return noError;
        Numa::VecReal64 f, dl, dp, residual;
        if (!h.ifNorm.GetNormData(f, dl, dp, residual) || !take({&f, &dl, &dp, &residual})) {
            KVX_LOG(kNormCacheLogMask, "PrbsNormCacheData::ImportData() failed. Unable to get data from IFNormCorrection.");
            return errorNormalizationCacheInvalid;
        }
        return noError;
    }
    Status ExportData(const NormalizationCacheHolders& h) override
    {
        if (count < 1) {
            KVX_LOG(kNormCacheLogMask,
                    "PrbsNormCacheData::ExporttData() failed. Num PRBS norm configs must be greater than 0.");
            return errorNormalizationCacheInvalid;
        }
        h.ifNorm.SetNormVectors(vec(0), vec(1), vec(2), vec(3));
        return noError;
    }
};

// Three arrays in the order f, l, p, present only in the current format. Unlike the PRBS section,
// unusable constants are an error here and make Save stop.
class HDRPRBSNormCacheData : public F64ArraysNormCacheData<3> {
public:
    Status ImportData(const NormalizationCacheHolders& h) override
    {
        if (!h.hdrNormConstant.OkToUse()) {
            KVX_LOG(kNormCacheLogMask, "HDRPRBSNormCacheData::ImportData() failed. normConstants.OkToUse() returned false.");
            return errorNormalizationCacheInvalid;
        }
        Numa::VecReal64 f, l, p;
        if (!h.hdrNorm.GetNormData(f, l, p) || !take({&f, &l, &p})) {
            KVX_LOG(kNormCacheLogMask, "HDRPRBSNormCacheData::ImportData() failed. Unable to get data from HDRNormCorrection.");
            return errorNormalizationCacheInvalid;
        }
        return noError;
    }
    Status ExportData(const NormalizationCacheHolders& h) override
    {
        if (count < 1) {
            KVX_LOG(kNormCacheLogMask, "HDRPRBSNormCacheData::ExportData() failed. Unable to get data from HDRNormCorrection.");
            return errorNormalizationCacheInvalid;
        }
        return h.hdrNorm.SetNormData(vec(0), vec(1), vec(2));
    }
};

// --- the cache -------------------------------------------------------------------------

NormalizationCacheHolders NormalizationCacheHolders::Of(CalibrationConstants500& c, IFNormCorrection& ifNorm,
                                                        HDRNormCorrection& hdrNorm)
{
    // Dereferences every getter's result, so none may be null. The returned struct holds
    // references only, so the container and both correction objects must outlive it.
    return {*c.GetRFPathIFVGA(), *c.GetRFPathIFAtten(), *c.GetRFPathGainNorm(), *c.GetPRBSNorm(),
            *c.GetHDRNorm(),     ifNorm,                hdrNorm};
}

// The folder result is dropped because Save and Load both try again and report a failure
// themselves.
NormalizationCache::NormalizationCache()
    : path(kvx::platform::allUsersDataDir() / kNormCacheFolder / kNormCacheFileName)
{
    (void)CreateCacheFolder();
}

bool NormalizationCache::CreateCacheFolder()
{
    return kvx::platform::createCacheFolders(kvx::platform::allUsersDataDir(), path.parent_path());
}

// The order is the file format: the size table and the data follow it by index. A new section
// belongs at the end, together with a change to the count in ReadSectionSizes. currentFormat must
// be set before the call.
void NormalizationCache::CreateSections(std::vector<std::unique_ptr<NormalizationCacheDataBase>>& sections) const
{
    sections.clear();
    sections.push_back(std::make_unique<VgaNormCacheData>());
    sections.push_back(std::make_unique<AttenNormCacheData>());
    sections.push_back(std::make_unique<GainNormCacheData>());
    sections.push_back(std::make_unique<PrbsNormCacheData>());
    if (currentFormat)
        sections.push_back(std::make_unique<HDRPRBSNormCacheData>());
}

void NormalizationCache::SetFormatVersion(std::uint32_t version)
{
    // The comparison is signed, so a version word with its top bit set counts as older. Versions
    // above kFormatVersion are treated as current and read with the five-section layout.
    currentFormat = static_cast<std::int32_t>(version) >= static_cast<std::int32_t>(kFormatVersion);
}

// Fills bytes 0 to 127. WriteHardwareInfoHeader has to follow directly, because it writes the
// serial number at the current position without seeking.
void NormalizationCache::WriteVersionHeader(NormCacheByteWriter& out) const
{
    out.U32(kMagic);
    out.U32(kFormatVersion);
    out.ZerosUpTo(kSerialOffset);
}

void NormalizationCache::WriteHardwareInfoHeader(NormCacheByteWriter& out, KVX_API::DataManagerBase& dm,
                                                 double temperature) const
{
    std::string serial;
    (void)dm.GetDeviceSerialNumberString(serial);
    // Keeps at most 15 characters and then cuts at the first NUL, so the 16-byte field always ends
    // in a zero.
    serial = serial.substr(0, std::min(serial.size(), kSerialBytes - 1));
    serial.resize(std::strlen(serial.c_str()));
    for (std::size_t i = 0; i < kSerialBytes; ++i)
        out.U8(i < serial.size() ? static_cast<std::uint8_t>(serial[i]) : 0);

    std::wstring nomenclature;
    (void)dm.GetDeviceNomenclature(nomenclature);
    // One unit is held back so that the last of the 27 is always zero.
    const std::vector<std::uint16_t> units = normCacheUtf16(nomenclature, kNomenclatureUnits - 1);
    for (std::size_t i = 0; i < kNomenclatureUnits; ++i)
        out.U16(i < units.size() ? units[i] : 0);

    // Fields are packed without alignment: the nomenclature ends at byte 198, so the temperature
    // is at 198, the ticks at 206 and the warm-up flag at 214. ReadHardwareInfoHeader depends on
    // this sequence.
    out.F64(temperature);
    out.U64(normCacheNowTicks());
    // Starts as false, so if the call leaves it alone the file records an instrument that was not
    // warm, and Restore will not report it as aligned.
    bool warm = false;
    (void)dm.IsWarmedUp(&warm);
    out.U8(warm ? 1 : 0);
    out.ZerosUpTo(kSizeTableOffset);
}

Status NormalizationCache::ReadHardwareInfoHeader(double& temperature, std::uint8_t& warm, std::uint64_t& ticks,
                                                  NormCacheByteReader& in, KVX_API::DataManagerBase& dm) const
{
    char stored[kSerialBytes] = {};
    in.Seek(kSerialOffset);
    if (!in.Raw(stored, sizeof stored))
        return errorFileRead;
    std::string mine;
    if (dm.GetDeviceSerialNumberString(mine) != noError)
        return errorFileRead;
    // Shortened just as the writer does it; otherwise a serial number of 20 characters, stored as
    // its first 15, would never match its own file.
    mine = mine.substr(0, std::min(mine.size(), kSerialBytes - 1));
    // strnlen bounds the stored text, since a file may fill all 16 bytes without a terminating
    // zero.
    if (std::strcmp(std::string(stored, strnlen(stored, sizeof stored)).c_str(), mine.c_str()) != 0) {
        KVX_LOG(kNormCacheLogMask, "NormalizationCache::ReadHardwareInfoHeader() failed. Device serial number does "
                                   "not match cache serial number.");
        return errorFileRead;
    }
    std::uint8_t nomenclature[2 * kNomenclatureUnits];
    // Read only to step over its 54 bytes to the temperature; the text is not compared.
    in.Raw(nomenclature, sizeof nomenclature);
    temperature = in.F64();
    ticks = in.U64();
    warm = in.U8();
    return in.Failed() ? errorFileRead : noError;
}

void NormalizationCache::ReadSectionSizes(std::vector<std::uint32_t>& sizes, NormCacheByteReader& in) const
{
    in.Seek(kSizeTableOffset);
    // Must give as many words as CreateSections makes sections, since Restore pairs them by index.
    // If the reader fails the sizes are 0, and the failure shows up in Restore.
    sizes.assign(currentFormat ? 5 : 4, 0);
    for (std::uint32_t& s : sizes)
        s = in.U32();
}

Status NormalizationCache::Save(const NormalizationCacheHolders& holders, KVX_API::DataManagerBase& dm,
                                double temperature)
{
    // Set before CreateSections, which reads it: a file is always written with all five sections,
    // even if an older one was loaded before.
    currentFormat = true;
    std::vector<std::unique_ptr<NormalizationCacheDataBase>> sections;
    CreateSections(sections);
    // Every import runs before any output, so a holder that refuses ends Save with the existing
    // file untouched.
    for (auto& s : sections)
        if (const Status st = s->ImportData(holders))
            return st;

    NormCacheByteWriter out;
    WriteVersionHeader(out);
    WriteHardwareInfoHeader(out, dm, temperature);
    // The sizes go out before the data, so GetDataSize has to predict exactly what WriteData will
    // append. With ten IF VGA points the first size is 44 and the attenuator section starts at 384
    // + 44 = 428.
    for (const auto& s : sections)
        out.U32(s->GetDataSize());
    out.ZerosUpTo(kSectionsOffset);
    for (auto& s : sections)
        if (const Status st = s->WriteData(out))
            return st;

    // The folder may have gone since the connection began; one reached through a symlink
    // is refused.
    if (!CreateCacheFolder()) {
        KVX_LOG(KVX_API::LOG_ERROR, "NormalizationCache::Save() unusable folder for %s, err code %d", path.c_str(),
                errno);
        return errorFileOpen;
    }
    kvx::platform::ReplaceOptions options;
    options.mode = 0600;
    options.sync = true;
    // Applies the cache's access rule to the temporary file it is handed, not to the file at
    // `path`.
    options.prepare = [](const std::filesystem::path& temporary) {
        return kvx::platform::applyCacheFileAccess(temporary);
    };
    const auto& bytes = out.Bytes();
    if (kvx::platform::replaceFile(path, bytes.data(), bytes.size(), options) != kvx::platform::ReplaceResult::Replaced) {
        KVX_LOG(KVX_API::LOG_ERROR, "NormalizationCache::Save() unable to write %s, err code %d", path.c_str(), errno);
        return errorFileOpen;
    }
    return noError;
}

Status NormalizationCache::Load(const NormalizationCacheHolders& holders, KVX_API::DataManagerBase& dm)
{
    // Checked before the disk is touched. Restore checks it again because it is public and can be
    // called without Load.
    if (!holders.prbsNorm.OkToUse())
        return errorInvalidCalibration;
    if (!CreateCacheFolder())
        return errorFileOpen;
    const kvx::platform::FileBytes file = kvx::platform::readRegularFile(path, kMaxFileBytes);
    if (file.result != kvx::platform::FileBytes::Read)
        return errorFileOpen;
    return Restore(file.bytes, holders, dm);
}

Status NormalizationCache::Restore(const std::string& bytes, const NormalizationCacheHolders& holders,
                                   KVX_API::DataManagerBase& dm)
{
    if (!holders.prbsNorm.OkToUse())
        return errorInvalidCalibration;
    NormCacheByteReader in(bytes);
    (void)in.U32();  // the magic is not compared
    // Must come before ReadSectionSizes and CreateSections, which both depend on currentFormat.
    SetFormatVersion(in.U32());

    double temperature = 0.0;
    std::uint8_t warm = 0;
    std::uint64_t ticks = 0;
    if (ReadHardwareInfoHeader(temperature, warm, ticks, in, dm) != noError)
        return errorFileRead;

    std::vector<std::uint32_t> sizes;
    ReadSectionSizes(sizes, in);
    std::vector<std::unique_ptr<NormalizationCacheDataBase>> sections;
    CreateSections(sections);
    Status st = noError;
    // 64 bits wide, so adding up to five 32-bit sizes from the file cannot wrap back to a small
    // offset.
    std::uint64_t offset = kSectionsOffset;
    for (std::size_t i = 0; i < sections.size() && i < sizes.size() && st == noError; ++i) {
        // A section cannot begin past the end of the file: the table contradicts the file.
        if (!in.Failed() && offset > bytes.size()) {
            st = errorNormalizationCacheInvalid;
            break;
        }
        st = sections[i]->ReadData(in, offset, sizes[i]);
        offset += sizes[i];
        // A short file takes precedence over whatever the section answered, so truncation is
        // reported as errorFileRead.
        if (in.Failed())
            st = errorFileRead;
    }
    // Leaves without exporting and without setting an alignment status. A contradictory size table
    // does not return here: its error skips the export and is published as the status at the end.
    if (in.Failed())
        return errorFileRead;

    // Starts only once all sections have been read, so a malformed file changes no holder. A
    // refusal stops the loop, and sections exported before it stay in their holders.
    for (std::size_t i = 0; i < sections.size() && st == noError; ++i)
        st = sections[i]->ExportData(holders);

    if (st == noError) {
        // Values from an older format or a cold instrument remain restored, but the result is
        // errorInvalidAlignmentCache.
        if (warm != 0 && currentFormat) {
            // Time and temperature are handed over before the two queries below, so that those are
            // answered with the restored alignment in place.
            dm.SetAlignmentTime(&ticks);
            dm.SetAlignmentTemperature(temperature);
            bool outside = false, tooOld = false;
            const Status tempStatus = dm.IsTemperatureOutsideAlignmentWindow(&outside);
            dm.IsRealignmentDue(&tooOld);
            // Being outside the window or due for realignment outranks the temperature query's own
            // status, which is returned only when neither flag is set.
            st = outside || tooOld ? errorInvalidAlignmentCache : tempStatus;
        } else {
            st = errorInvalidAlignmentCache;
        }
    }
    dm.SetAlignmentStatus(static_cast<std::uint32_t>(st));
    return st;
}

}  // namespace KVX500_API
