/*
 * Moves a constant's bytes between its object and either the instrument store or a file. Both
 * outward paths start at EncodeImage and both inward paths end at DecodeImage, so a subclass
 * overriding that pair changes the store and file formats together; by default the pair passes
 * straight through to Serialize and DeserializePayload. Without a store the device calls return
 * errorNotSupported, while file transfers still work. Here only a successful StoreToDevice sets
 * loaded; the load and import paths do not touch it themselves.
 */
#include "common/calkit/constant_life.hpp"

#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.hpp"
#include "platform/settings.hpp"

namespace KVX_API::calkit {

namespace {

// Closes a descriptor when it leaves scope.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

kvx::platform::Links links(bool noFollow)
{
    return noFollow ? kvx::platform::Links::Refused : kvx::platform::Links::Followed;
}

}  // namespace

ConstantStore::~ConstantStore() = default;

CalibConstantLife::CalibConstantLife(ConstantStore* store) : store_(store) {}

CalibConstantLife::~CalibConstantLife() = default;

// A class that does not override this accepts any payload and takes nothing from it.
Status CalibConstantLife::DeserializePayload(const std::uint8_t*, std::int32_t) { return noError; }

Status CalibConstantLife::Serialize(PayloadBuffer& out, std::int32_t& size)
{
    std::uint8_t* data = nullptr;
    size = 0;
    const Status st = SerializePayload(&data, &size);
    // Ownership is taken before the status is looked at, so a buffer handed back along with an
    // error is freed too.
    out.reset(data);
    if (st == noError && (data == nullptr || size < 0))
        return errorMismatchedCalibConstantsSize;
    return st;
}

Status CalibConstantLife::EncodeImage(PayloadBuffer& out, std::int32_t& size) { return Serialize(out, size); }

Status CalibConstantLife::DecodeImage(const std::uint8_t* data, std::int32_t size)
{
    return DeserializePayload(data, size);
}

Status CalibConstantLife::LoadFromDevice()
{
    if (store_ == nullptr)
        return errorNotSupported;
    PayloadBuffer data;
    std::int32_t size = 0;
    if (const Status st = store_->Fetch(data, size); st != noError)
        return st;
    // Checked before decoding, so DecodeImage gets a non-null buffer and a size from 0 to
    // kMaxCalPayloadBytes.
    if (data == nullptr || size < 0 || size > kMaxCalPayloadBytes)
        return errorCalConfigFileSize;
    return DecodeImage(data.get(), size);
}

Status CalibConstantLife::StoreToDevice()
{
    if (store_ == nullptr)
        return errorNotSupported;
    PayloadBuffer data;
    std::int32_t size = 0;
    if (const Status st = EncodeImage(data, size); st != noError)
        return st;
    const Status st = store_->Put(data.get(), size);
    if (st == noError)
        loaded = 1;
    return st;
}

Status CalibConstantLife::importFrom(int fd)
{
    struct stat sb {};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read below.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        return errorFileOpen;
    if (sb.st_size > kMaxCalPayloadBytes)
        return errorCalConfigFileSize;
    const auto size = static_cast<std::size_t>(sb.st_size);
    // An empty file still gets a one-byte buffer, but DecodeImage is told size 0: whether an empty
    // payload is acceptable is the decoder's decision.
    PayloadBuffer data(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
    if (!data)
        return errorCalConfigFileSize;
    if (!kvx::platform::readFully(fd, data.get(), size))
        return errorFileOpen;  // the file shrank or could not be read
    return DecodeImage(data.get(), static_cast<std::int32_t>(size));
}

Status CalibConstantLife::importFrom(const char* path, bool noFollow)
{
    if (path == nullptr || *path == '\0')
        return errorFileOpen;
    const Fd f {kvx::platform::openRegularFile(path, O_RDONLY, 0, links(noFollow))};
    if (f.fd < 0)
        return errorFileOpen;
    return importFrom(f.fd);
}

Status CalibConstantLife::ImportFromFile(const char* path) { return importFrom(path, false); }

Status CalibConstantLife::ImportFromFileNoFollow(const char* path) { return importFrom(path, true); }

Status CalibConstantLife::exportTo(const char* path, bool noFollow)
{
    if (path == nullptr || *path == '\0')
        return errorFileOpen;
    // Encoded first: a constant that cannot be encoded leaves an existing file alone.
    PayloadBuffer data;
    std::int32_t size = 0;
    if (const Status st = EncodeImage(data, size); st != noError)
        return st;
    // The mode applies only when the file is created; an existing one keeps its permissions.
    const Fd f {kvx::platform::openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, links(noFollow))};
    if (f.fd < 0)
        return errorFileOpen;
    if (!kvx::platform::writeFully(f.fd, data.get(), static_cast<std::size_t>(size)))
        return errorFileOpen;
    return noError;
}

Status CalibConstantLife::ExportToFile(const char* path) { return exportTo(path, false); }

Status CalibConstantLife::ExportToFileNoFollow(const char* path) { return exportTo(path, true); }

Status CalibConstantLife::ImportDebugFile()
{
    if (debugFile_ == nullptr)
        return errorFileOpen;
    return importFrom(kvx::platform::mapFixedPath(debugFile_).c_str(), true);
}

Status CalibConstantLife::ExportDebugFile()
{
    if (debugFile_ == nullptr)
        return errorFileOpen;
    // Held in a named variable because exportTo uses the c_str() pointer after this statement
    // ends.
    const auto path = kvx::platform::mapFixedPath(debugFile_);
    // O_CREAT makes the file but not its folder, so the folder has to come first.
    kvx::platform::ensurePrivateDir(path.parent_path());
    return exportTo(path.c_str(), true);
}

}  // namespace KVX_API::calkit
