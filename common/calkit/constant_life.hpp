#pragma once
// The family-neutral life of a calibration constant: its version, loaded and enabled
// bookkeeping, its payload moved to and from the instrument through a store the family
// provides, to and from files, and its debug copy in the engineering folder. Each
// constant class serialises and decodes its own payload.
#include <cstdint>

#include "common/calkit/payload.hpp"
#include "common/family_types.hpp"

namespace KVX_API::calkit {

// Where a family keeps one constant's bytes on the instrument (a numbered cal-config
// block, a file of the flash file system).
class ConstantStore {
public:
    ConstantStore() = default;
    ConstantStore(const ConstantStore&) = delete;
    ConstantStore& operator=(const ConstantStore&) = delete;
    virtual ~ConstantStore();

    // The stored bytes in a new buffer, and their count; the transport's code on failure.
    virtual Status Fetch(PayloadBuffer& data, std::int32_t& size) = 0;
    // Replaces the stored bytes.
    virtual Status Put(const std::uint8_t* data, std::int32_t size) = 0;
};

class CalibConstantLife {
public:
    // store: where LoadFromDevice and StoreToDevice go (null: files and nominal values only).
    explicit CalibConstantLife(ConstantStore* store = nullptr);
    CalibConstantLife(const CalibConstantLife&) = delete;
    CalibConstantLife& operator=(const CalibConstantLife&) = delete;
    virtual ~CalibConstantLife();

    // Reads a whole file and decodes it.
    virtual Status ImportFromFile(const char* path);
    // Encodes the constant and writes it to a file (created or truncated).
    virtual Status ExportToFile(const char* path);
    // ImportFromFile / ExportToFile for a fixed name in a shared folder: a name that is a
    // link is refused (3003) when it is opened, so nothing is read or written through it.
    Status ImportFromFileNoFollow(const char* path);
    Status ExportToFileNoFollow(const char* path);
    // Fetches the constant's bytes from its store and decodes them.
    virtual Status LoadFromDevice();
    // Encodes the constant and puts it into its store; marks it loaded.
    virtual Status StoreToDevice();
    // Allocates a buffer with new[] and fills it; the caller frees it with delete[].
    virtual Status SerializePayload(std::uint8_t** data, std::int32_t* size) = 0;
    // Decodes a payload; a refused payload leaves the previous contents in place.
    virtual Status DeserializePayload(const std::uint8_t* data, std::int32_t size);

    bool IsLoaded() const { return loaded != 0; }
    void SetLoaded(bool value) { loaded = value ? 1 : 0; }
    bool IsEnabled() const { return enabled != 0; }
    bool IsValid() const { return loaded != 0 && enabled != 0; }

    // ImportFromFile / ExportToFile with the constant's debug file in the engineering
    // folder (3003 for a constant without one). The file is never reached through a link.
    Status ImportDebugFile();
    Status ExportDebugFile();

    std::int32_t GetExpectedVersion() const { return expectedVersion; }
    std::int32_t GetLoadedVersion() const { return loadedVersion; }
    const char* GetDescription() const { return description; }
    // The fixed engineering path of the debug copy (null: none).
    const char* GetDebugFile() const { return debugFile_; }

protected:
    void SetStore(ConstantStore* store) { store_ = store; }
    void SetDebugFile(const char* fixedPath) { debugFile_ = fixedPath; }
    // SerializePayload into an owning buffer.
    Status Serialize(PayloadBuffer& out, std::int32_t& size);
    // The bytes of a file or a store entry and back. Here they are the bare payload; a
    // family whose files frame the payload (a header, a checksum) replaces both.
    virtual Status EncodeImage(PayloadBuffer& out, std::int32_t& size);
    virtual Status DecodeImage(const std::uint8_t* data, std::int32_t size);

    std::int32_t expectedVersion = -1;
    std::int32_t loadedVersion = -1;
    const char* description = nullptr;
    std::uint8_t loaded = 0;
    std::uint8_t enabled = 1;

private:
    Status importFrom(const char* path, bool noFollow);
    Status importFrom(int fd);
    Status exportTo(const char* path, bool noFollow);

    ConstantStore* store_;
    const char* debugFile_ = nullptr;
};

}  // namespace KVX_API::calkit
