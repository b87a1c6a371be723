/*
 * Moves one block of calibration constants between memory, the device and files. Loading and
 * importing fetch a payload, bound its size and hand it to DeserializePayload; storing and
 * exporting obtain one from SerializePayload by way of Serialize. The block number set by SetBlock
 * selects both the device block and the debug file, so it has to be set before either is used.
 * PayloadBuffer holds the bytes in transit, so early returns need no cleanup of their own.
 */
#include "family300/CalibConstantBase.hpp"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "common/chw.hpp"
#include "common/cUSBControlBase.hpp"
#include "common/rfcontrol_base.hpp"
#include "numa/Interpolation.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "toolbelt/Log.hpp"

namespace KVX300_API {

using namespace KVX_API;

namespace {

template <typename T, typename V> T twoPoint(T x0, T x1, T y0, T y1, T x)
{
    // The DSP library refuses a table that is not strictly increasing or holds a
    // non-finite value; such a pair gives the first value (or the plain formula's NaN)
    // rather than an exception.
    if (x1 > x0 && x0 - x0 == 0 && x1 - x1 == 0 && y0 - y0 == 0 && y1 - y1 == 0) {
        const V xs {x0, x1}, ys {y0, y1};
        return Numa::Interpolation::Interpolate(xs, ys, x);
    }
    // Equal x values would make the formula below divide by zero.
    if (x1 == x0)
        return y0;
    // A finite falling pair also ends here: x0 = 3, x1 = 1, y0 = 20, y1 = 10 and x = 2 give 20 +
    // (-10)(-1)/(-2) = 15.
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

// Closes a descriptor when it leaves scope.
struct Fd {
    // Negative after a failed open, which the destructor skips. A copy would close the same
    // descriptor twice, so pass the plain int on instead.
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

float InterpolateTwoPoint(float x0, float x1, float y0, float y1, float x)
{
    return twoPoint<float, Numa::VecReal32>(x0, x1, y0, y1, x);
}

double InterpolateTwoPoint(double x0, double x1, double y0, double y1, double x)
{
    return twoPoint<double, Numa::VecReal64>(x0, x1, y0, y1, x);
}

bool PayloadReader::Word(std::int64_t at, std::int32_t& out) const
{
    // The range is checked before the read, and out keeps its old value when the word does not
    // fit.
    if (!Fits(at, 1, 4))
        return false;
    out = Get<std::int32_t>(at);
    return true;
}

Status PayloadWriter::Release(std::uint8_t** data, std::int32_t* size)
{
    if (data == nullptr || size == nullptr)
        return errorParameter;
    if (bytes_.size() > static_cast<std::size_t>(kMaxCalPayloadBytes))
        return errorCalConfigFileSize;
    // An empty payload still gets one byte, because Serialize takes a null pointer with noError
    // for a mismatch. The caller owns the array, and both outputs are written only on success.
    auto* out = new (std::nothrow) std::uint8_t[bytes_.empty() ? 1 : bytes_.size()];
    if (out == nullptr)
        return errorFailed;
    if (!bytes_.empty())
        std::memcpy(out, bytes_.data(), bytes_.size());
    *data = out;
    *size = static_cast<std::int32_t>(bytes_.size());
    return noError;
}

CalibConstantBase::CalibConstantBase(cHW* hw, cUSBControlBase* usb) : hw(hw), usb(usb) {}

CalibConstantBase::~CalibConstantBase() = default;

void CalibConstantBase::SetBlock(std::int32_t block)
{
    blockId = block;
    // A number that is not in the table still becomes the block, but the description stays as it
    // was.
    for (const CalBlockInfo& b : kCalBlocks)
        if (b.block == block)
            description = b.description;
}

// Accepts any payload without reading it, so a load or import that ends here reports success and
// changes nothing.
Status CalibConstantBase::DeserializePayload(const std::uint8_t*, std::int32_t) { return noError; }

Status CalibConstantBase::Serialize(PayloadBuffer& out, std::int32_t& size)
{
    std::uint8_t* data = nullptr;
    size = 0;
    const Status st = SerializePayload(&data, &size);
    // Ownership is taken before the status is looked at, so a buffer handed out by a failing
    // encoder is released as well.
    out.reset(data);
    if (st == noError && (data == nullptr || size < 0))
        return errorMismatchedCalibConstantsSize;
    return st;
}

Status CalibConstantBase::LoadFromDevice()
{
    if (usb == nullptr)
        return errorNotSupported;
    std::uint32_t length = 0;
    std::uint8_t* raw = nullptr;
    const Status st = usb->CalConfigRead(static_cast<std::uint32_t>(blockId), &length, &raw);
    // Owns the buffer from here on, including when the read reports an error.
    const PayloadBuffer data(raw);
    KVX_LOG(LOG_TRACE, "CalibConstantBase::LoadFromDevice(block %d) = %d, %u bytes", blockId, st, length);
    if (st != noError)
        return st;
    // Compared while still unsigned; a huge length cast to a signed size first could turn negative
    // and pass.
    if (data == nullptr || length > static_cast<std::uint32_t>(kMaxCalPayloadBytes))
        return errorCalConfigFileSize;
    return DeserializePayload(data.get(), static_cast<std::int32_t>(length));
}

Status CalibConstantBase::StoreToDevice()
{
    if (usb == nullptr)
        return errorNotSupported;
    PayloadBuffer data;
    std::int32_t size = 0;
    if (const Status st = Serialize(data, size); st != noError)
        return st;
    const Status st = usb->CalConfigWrite(static_cast<std::uint32_t>(blockId), size, data.get());
    KVX_LOG(LOG_TRACE, "CalibConstantBase::StoreToDevice(block %d, %d bytes) = %d", blockId, size, st);
    // Set only once the device has accepted the block; a failed write leaves the flag alone.
    if (st == noError)
        loaded = 1;
    return st;
}

Status CalibConstantBase::importFrom(int fd)
{
    struct stat sb {};
    // The open descriptor is examined, not the path, so the file checked is the file read. The
    // descriptor stays the caller's to close.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        return errorFileOpen;
    if (sb.st_size > kMaxCalPayloadBytes)
        return errorCalConfigFileSize;
    const auto size = static_cast<std::size_t>(sb.st_size);
    // An empty file gets a one-byte buffer and reaches DeserializePayload with size 0.
    PayloadBuffer data(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
    if (!data)
        return errorCalConfigFileSize;
    if (!kvx::platform::readFully(fd, data.get(), size))
        return errorFileOpen;  // the file shrank or could not be read
    return DeserializePayload(data.get(), static_cast<std::int32_t>(size));
}

Status CalibConstantBase::ImportFromFile(const char* path)
{
    if (path == nullptr || *path == '\0')
        return errorFileOpen;
    // Non-blocking, so that a fifo cannot hold the caller; only regular files are read.
    const Fd f {::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0)
        return errorFileOpen;
    return importFrom(f.fd);
}

Status CalibConstantBase::exportTo(const char* path, bool noFollow)
{
    // Serialised first: a constant that cannot be encoded leaves an existing file alone.
    PayloadBuffer data;
    std::int32_t size = 0;
    if (const Status st = Serialize(data, size); st != noError)
        return st;
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const Fd f {noFollow ? kvx::platform::openNoFollow(path, flags, 0644) : ::open(path, flags, 0644)};
    if (f.fd < 0)
        return errorFileOpen;
    // Serialize has already refused a negative size, so the cast cannot wrap. A failed write
    // returns the same status as a failed open.
    if (!kvx::platform::writeFully(f.fd, data.get(), static_cast<std::size_t>(size)))
        return errorFileOpen;
    return noError;
}

Status CalibConstantBase::ExportToFile(const char* path)
{
    if (path == nullptr || *path == '\0')
        return errorFileOpen;
    return exportTo(path, false);
}

Status CalibConstantBase::ImportDebugFile()
{
    for (const CalBlockInfo& b : kCalBlocks) {
        // The first entry with this block and a debug file decides; a block without one ends in
        // errorFileOpen.
        if (b.block != blockId || b.debugFile == nullptr)
            continue;
        const Fd f {kvx::platform::openNoFollow(kvx::platform::mapFixedPath(b.debugFile), O_RDONLY | O_NONBLOCK)};
        if (f.fd < 0)
            return errorFileOpen;
        return importFrom(f.fd);
    }
    return errorFileOpen;
}

Status CalibConstantBase::ExportDebugFile()
{
    for (const CalBlockInfo& b : kCalBlocks) {
        if (b.block != blockId || b.debugFile == nullptr)
            continue;
        // Held in a local so that the pointer from c_str() stays valid throughout exportTo.
        const auto path = kvx::platform::mapFixedPath(b.debugFile);
        kvx::platform::ensurePrivateDir(path.parent_path());
        return exportTo(path.c_str(), true);
    }
    return errorFileOpen;
}

bool CalibConstantBase::IsNormStorageSupported() const
{
    RFControlBase* rf = hw != nullptr ? hw->GetRFControl() : nullptr;
    if (rf == nullptr)
        return false;
    // Firmware 0.7 and later qualifies: 0.6 gives false, while 0.7 and 1.0 give true.
    return rf->GetFWMajorRev() != 0 || rf->GetFWMinorRev() >= 7;
}

}  // namespace KVX300_API
