// VNA calibration objects, their file and the registry behind the clients' handles.
#include "consumers/vna/VNACalibration.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <istream>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <ostream>

#include "platform/file_io.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

// Little-endian field writer.
class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) { put(v, 4); }
    // Goes through the unsigned type of the same width, so a negative value is stored as its two's
    // complement bits.
    void i32(std::int32_t v) { put(static_cast<std::uint32_t>(v), 4); }
    void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v), 8); }
    void f64(double v)
    {
        // The bit pattern is copied, not converted, so each value, NaN included, reads back
        // exactly.
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        put(bits, 8);
    }
    // The characters up to the first NUL, then one NUL: what the reader takes back.
    void text(const std::string& s)
    {
        const std::size_t n = std::strlen(s.c_str());
        out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
        out_.push_back(0);
    }
    // No length is written with the bytes, so the reader has to ask for the same fixed size.
    void bytes(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    // Shifting makes the file independent of the host's byte order: 0x0102 in four bytes becomes
    // 02 01 00 00.
    void put(std::uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> out_;
};

// Little-endian field reader over the file's bytes; once a read fails, every later read
// gives zero and the reader stays failed.
class Reader {
public:
    // Keeps a pointer into the caller's bytes without owning them; they must outlive the reader.
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), left_(n) {}
    bool good() const { return good_; }
    // Lets a value that reads well but breaks a rule stop the parse in the same way as a short
    // file.
    void fail() { good_ = false; }
    std::size_t left() const { return left_; }

    std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
    std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(get(4))); }
    std::int64_t i64() { return static_cast<std::int64_t>(get(8)); }
    double f64()
    {
        const std::uint64_t bits = get(8);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    std::string text()
    {
        if (!good_)
            return {};
        // The search stops at the end of the data, so a string without its NUL fails the reader
        // instead of running past the buffer.
        const void* nul = std::memchr(p_, 0, left_);
        if (nul == nullptr) {
            good_ = false;
            return {};
        }
        const auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p_);
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n + 1;
        left_ -= n + 1;
        return s;
    }
    void bytes(void* out, std::size_t n)
    {
        // On failure the destination stays as it was, unlike the number reads, which give zero.
        if (!good_ || left_ < n) {
            good_ = false;
            return;
        }
        std::memcpy(out, p_, n);
        p_ += n;
        left_ -= n;
    }

private:
    std::uint64_t get(int n)
    {
        // The length is checked before anything is consumed, so a field cut short by the end of
        // the file is not read in part.
        if (!good_ || left_ < static_cast<std::size_t>(n)) {
            good_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
        p_ += n;
        left_ -= static_cast<std::size_t>(n);
        return v;
    }
    const std::uint8_t* p_;
    std::size_t left_;
    bool good_ = true;
};

// True when count values of size bytes each fit in what is left.
bool fits(const Reader& r, std::uint64_t count, std::uint64_t size) { return count <= r.left() / size; }

// Call it only after readShape for the same matrix: that has shown the sizes to be positive and
// the values to be present, and a refused shape has failed the reader, so nothing is resized.
void readMatrix(Reader& r, std::int32_t rows, std::int32_t cols, Numa::MatReal64& m)
{
    if (!r.good())
        return;
    m.Resize(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    double* p = m.GetPtr();
    for (std::size_t i = 0; i < m.GetSize(); ++i)
        p[i] = r.f64();
}

// Reads and checks one matrix shape; a shape from a failed read is 0 x 0 and logged.
void readShape(Reader& r, std::int32_t& rows, std::int32_t& cols, std::int32_t numFreqs)
{
    // The caller passes rows and cols as 0; a reader that has already failed leaves them so, and
    // the range checks below then refuse them.
    if (r.good())
        rows = r.i32();
    if (r.good())
        cols = r.i32();
    if (rows < 1 || rows > static_cast<std::int32_t>(VNACalibration::kMaxStandards)) {
        KVX_LOG(LOG_ERROR, "VNACalibration::operator>>() Invalid numRows : %d", rows);
        r.fail();
    }
    if (cols < 1 || cols != numFreqs) {
        KVX_LOG(LOG_ERROR, "VNACalibration::operator>>() Invalid numCols : %d", cols);
        r.fail();
    }
    // Checked before the matrix is sized, so a short file that claims a huge shape causes no large
    // allocation. Both factors are positive 32-bit values here, so their product fits in 64 bits.
    if (r.good() && !fits(r, static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols), 8))
        r.fail();
}

}  // namespace

void VNACalRecord::Clear()
{
    hwConfig = VNAHwConfig {};
    calKit = VNACalKitData {};
    freqs = Numa::VecReal64();
    measuredRe = Numa::MatReal64();
    measuredIm = Numa::MatReal64();
    standardIds.clear();
    // The number alone does not say that there is no temperature; temperatureValid does. Parse
    // sets it once it has read one.
    temperature = -1.0;
    temperatureValid = false;
}

// Starts a new calibration with the current time and the device's identity. The user, notes, flag,
// source power level and custom frequency count keep their values. Without a data manager the
// version and device strings stay empty.
void VNACalibration::Reset(std::uint32_t type, std::uint32_t standards, DataManagerBase* dataManager)
{
    record.Clear();
    creationTime = static_cast<std::int64_t>(std::time(nullptr));
    softwareVersion.clear();
    nomenclature.clear();
    serialNumber.clear();
    if (dataManager != nullptr) {
        char version[256] = {};
        // The length is bounded by the buffer, so the string ends inside it even if no NUL was
        // written.
        if (dataManager->GetAPIVersion(version) == 0)
            softwareVersion.assign(version, strnlen(version, sizeof version));
        dataManager->GetDeviceNomenclatureString(nomenclature);
        dataManager->GetDeviceSerialNumberString(serialNumber);
    }
    calType = type;
    numStandards = standards;
}

// Asks for the same things Parse insists on: at least one frequency, two matrices of equal shape
// with one column per frequency, and one standard id per row within range. Keep both in step, or
// Write could produce a file that Read refuses.
bool VNACalibration::IsWritable() const
{
    const std::size_t n = record.freqs.GetSize();
    const std::size_t rows = record.measuredRe.GetRows();
    // The file stores the count as a signed 32-bit number.
    if (n < 1 || n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return false;
    if (rows < 1 || rows > kMaxStandards || record.measuredRe.GetCols() != n)
        return false;
    if (record.measuredIm.GetRows() != rows || record.measuredIm.GetCols() != n)
        return false;
    if (record.standardIds.size() != rows)
        return false;
    for (std::uint32_t id : record.standardIds)
        if (id >= kMaxStandards)
            return false;
    return true;
}

// The fields carry no tags or names, so their order and widths are the format, and Parse must read
// them in exactly this sequence. It does not check the record; Write calls IsWritable first.
std::vector<std::uint8_t> VNACalibration::Serialize() const
{
    Writer w;
    w.i64(creationTime);
    w.text(softwareVersion);
    w.text(nomenclature);
    w.text(serialNumber);
    w.u32(srcPowerLevelId);
    w.u32(calType);
    w.u8(flag);
    w.text(user);
    w.text(notes);
    w.u32(numCustomFreqs);
    // The file keeps the open standard's values first.
    const VNACalKitData& k = record.calKit;
    for (double v : {k.openOffsetDelay, k.openOffsetZ0, k.openOffsetLoss, k.openC0, k.openC1, k.openC2, k.openC3})
        w.f64(v);
    w.f64(k.shortOffsetDelay);
    for (double v : {k.shortOffsetZ0, k.shortOffsetLoss, k.shortL0, k.shortL1, k.shortL2, k.shortL3})
        w.f64(v);
    w.f64(k.reserved);
    w.bytes(k.text, sizeof k.text);
    w.f64(record.temperature);
    const VNAHwConfig& h = record.hwConfig;
    w.f64(h.acquisitionBandwidth);
    w.u32(h.recordLength);
    w.f64(h.referenceLevel);
    w.f64(h.sourceLevel);
    w.u8(h.preamp ? 1 : 0);
    w.i32(static_cast<std::int32_t>(record.freqs.GetSize()));
    for (std::size_t i = 0; i < record.freqs.GetSize(); ++i)
        w.f64(record.freqs[i]);
    // Real parts first, then imaginary parts, each with its own shape in front.
    for (const Numa::MatReal64* m : {&record.measuredRe, &record.measuredIm}) {
        w.i32(static_cast<std::int32_t>(m->GetRows()));
        w.i32(static_cast<std::int32_t>(m->GetCols()));
        for (std::size_t i = 0; i < m->GetSize(); ++i)
            w.f64(m->GetPtr()[i]);
    }
    w.i32(static_cast<std::int32_t>(record.standardIds.size()));
    for (std::uint32_t id : record.standardIds)
        w.u32(id);
    return w.take();
}

// The plain fields are read without a check after each one, because a failed reader gives zeros
// from then on. The state is tested where a value decides a size or a range, and once at the end.
// Bytes after the last standard id are not looked at.
Status VNACalibration::Parse(const std::uint8_t* data, std::size_t size)
{
    Reader r(data, size);
    // Filled apart and kept only when the whole file reads; what the file does not carry
    // keeps this object's values.
    VNACalibration c = *this;
    c.creationTime = r.i64();
    c.softwareVersion = r.text();
    c.nomenclature = r.text();
    c.serialNumber = r.text();
    c.srcPowerLevelId = r.u32();
    c.calType = r.u32();
    c.flag = r.u8();
    c.user = r.text();
    c.notes = r.text();
    c.numCustomFreqs = r.u32();
    VNACalKitData& k = c.record.calKit;
    for (double* v : {&k.openOffsetDelay, &k.openOffsetZ0, &k.openOffsetLoss, &k.openC0, &k.openC1, &k.openC2,
                      &k.openC3, &k.shortOffsetDelay, &k.shortOffsetZ0, &k.shortOffsetLoss, &k.shortL0, &k.shortL1,
                      &k.shortL2, &k.shortL3, &k.reserved})
        *v = r.f64();
    r.bytes(k.text, sizeof k.text);
    const double temperature = r.f64();
    if (r.good()) {
        c.record.temperature = temperature;
        c.record.temperatureValid = true;
    }
    VNAHwConfig& h = c.record.hwConfig;
    h.acquisitionBandwidth = r.f64();
    h.recordLength = r.u32();
    h.referenceLevel = r.f64();
    h.sourceLevel = r.f64();
    h.preamp = r.u8() != 0;

    std::int32_t numFreqs = 0;
    if (r.good())
        numFreqs = r.i32();
    // Has to come before the cast to unsigned below, which would turn a negative count into a huge
    // one. A reader that failed earlier leaves 0 and ends here as well.
    if (numFreqs < 1) {
        KVX_LOG(LOG_ERROR, "VNACalibration::operator>>() Invalid numFreqs : %d", numFreqs);
        r.fail();
    } else if (r.good() && !fits(r, static_cast<std::uint64_t>(numFreqs), 8)) {
        r.fail();
    }
    if (r.good()) {
        c.record.freqs.Resize(static_cast<std::size_t>(numFreqs));
        for (std::int32_t i = 0; i < numFreqs; ++i)
            c.record.freqs[static_cast<std::size_t>(i)] = r.f64();
    }
    std::int32_t rows = 0, cols = 0;
    readShape(r, rows, cols, numFreqs);
    readMatrix(r, rows, cols, c.record.measuredRe);
    std::int32_t imRows = 0, imCols = 0;
    readShape(r, imRows, imCols, numFreqs);
    // The two matrices hold the parts of the same complex values, so a differing shape would leave
    // elements without a partner.
    if (r.good() && (imRows != rows || imCols != cols)) {
        KVX_LOG(LOG_ERROR, "VNACalibration::operator>>() Invalid numRows : %d", imRows);
        r.fail();
    }
    readMatrix(r, imRows, imCols, c.record.measuredIm);

    std::int32_t standards = 0;
    if (r.good())
        standards = r.i32();
    // Each matrix row belongs to one standard, so the number of ids must equal the number of rows.
    if (standards < 1 || standards != rows) {
        KVX_LOG(LOG_ERROR, "VNACalibration::operator>>() Invalid numStandards : %d", standards);
        r.fail();
    }
    if (r.good() && fits(r, static_cast<std::uint64_t>(standards), 4)) {
        c.record.standardIds.assign(static_cast<std::size_t>(standards), 0);
        for (std::uint32_t& id : c.record.standardIds) {
            id = r.u32();
            // The id of a failed read is 0 and would pass the range test; the reader's own state
            // already records that failure.
            if (r.good() && id >= kMaxStandards) {
                KVX_LOG(LOG_ERROR, "VNACalibration::operator>>() Invalid standard id : %u", id);
                r.fail();
            }
        }
    } else {
        r.fail();
    }
    // The only exit for a bad file, taken before the assignment below, so this object is unchanged
    // after any failure.
    if (!r.good())
        return errorFailed;
    *this = std::move(c);
    return noError;
}

Status VNACalibration::Write(const std::string& path) const
{
    // Tested before the path is touched, so an incomplete calibration does not replace a good
    // file.
    if (!IsWritable()) {
        KVX_LOG(LOG_ERROR, "VNACalibration::Write() the calibration holds no complete data: not written");
        return errorFailed;
    }
    const std::vector<std::uint8_t> bytes = Serialize();
    // Flushed to the disk before it replaces the file.
    kvx::platform::ReplaceOptions options;
    options.mode = 0666;
    options.sync = true;
    switch (kvx::platform::replaceFile(path, bytes.data(), bytes.size(), options)) {
    case kvx::platform::ReplaceResult::Replaced:
        break;
    case kvx::platform::ReplaceResult::CreateFailed:
        KVX_LOG(LOG_ERROR, "VNACalibration::Write() Opening File %s failed: %s", path.c_str(), std::strerror(errno));
        return errorFileOpen;
    // Both mean the new content did not take the file's place; the caller can tell them from a
    // failed creation by the status.
    case kvx::platform::ReplaceResult::PrepareFailed:
    case kvx::platform::ReplaceResult::Failed:
        KVX_LOG(LOG_ERROR, "VNACalibration::Write() writing %s failed: %s", path.c_str(), std::strerror(errno));
        return errorFailed;
    }
    return noError;
}

Status VNACalibration::Read(const std::string& path)
{
    // A regular file only (a FIFO in its place is refused, not waited on); no size bound
    // beyond the parser's own checks.
    const kvx::platform::FileBytes file = kvx::platform::readRegularFile(
        path, static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()), kvx::platform::Links::Followed);
    // Whatever kept the file from being read gives the same status, while content that does not
    // parse gives errorFailed from Parse.
    if (file.result != kvx::platform::FileBytes::Read)
        return errorFileOpen;
    return Parse(reinterpret_cast<const std::uint8_t*>(file.bytes.data()), file.bytes.size());
}

// Writes the same bytes as the file but without the IsWritable check, so an incomplete record goes
// out too and would be refused on reading. A file stream should be in binary mode.
std::ostream& operator<<(std::ostream& os, const VNACalibration& cal)
{
    const std::vector<std::uint8_t> bytes = cal.Serialize();
    os.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return os;
}

std::istream& operator>>(std::istream& is, VNACalibration& cal)
{
    // Takes everything up to the end of the stream, so nothing can follow a calibration in it. The
    // buffer iterators do not skip whitespace, which formatted reads would.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    if (cal.Parse(bytes.data(), bytes.size()) != noError)
        is.setstate(std::ios::failbit);
    return is;
}

// ---- Registry ---------------------------------------------------------------------------

namespace {

// Owns the calibrations. Clients hold plain pointers as handles; these stay valid while the list
// changes because each object has its own allocation.
struct Registry {
    std::mutex mutex;
    std::list<std::unique_ptr<VNACalibration>> objects;
};

// Never destroyed, so that a connection object ended late at exit still finds it.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

// The caller must hold the registry's mutex.
void destroyAllLocked(Registry& r) { r.objects.clear(); }

// Process exit deletes what clients left.
struct ExitCleanup {
    // Runs during static destruction, which works because the registry itself is never destroyed.
    ~ExitCleanup() { DestroyAllVNACalibrations(); }
} gExitCleanup;

}  // namespace

// For callers of IsRegisteredVNACalibrationLocked: hold it over both the check and the use of the
// object, or another thread could destroy it in between. It is not recursive, so creating,
// destroying or counting while holding it would deadlock.
std::mutex& VNACalibrationRegistryMutex() { return registry().mutex; }

VNACalibration* CreateVNACalibration()
{
    Registry& r = registry();
    // Built before the lock is taken, which keeps the locked part short; the plain pointer is
    // taken before the move empties obj.
    auto obj = std::make_unique<VNACalibration>();
    VNACalibration* p = obj.get();
    std::lock_guard lock(r.mutex);
    r.objects.push_front(std::move(obj));
    return p;
}

void DestroyVNACalibration(VNACalibration** handle)
{
    if (handle == nullptr || *handle == nullptr)
        return;
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        // Matches by address without looking into the object, so a handle the registry does not
        // know removes nothing. The client's variable is cleared in either case.
        r.objects.remove_if([&](const std::unique_ptr<VNACalibration>& p) { return p.get() == *handle; });
    }
    *handle = nullptr;
}

bool IsRegisteredVNACalibrationLocked(const void* handle)
{
    // Compares addresses only, so a stale pointer can be asked about. A new object at a reused
    // address would count as registered.
    for (const auto& p : registry().objects)
        if (p.get() == handle)
            return true;
    return false;
}

// Every handle still held by a client dangles afterwards, as only the registry's objects are
// reached here, not the clients' variables.
void DestroyAllVNACalibrations()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    destroyAllLocked(r);
}

std::size_t VNACalibrationCount()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.objects.size();
}

}  // namespace KVX_API
