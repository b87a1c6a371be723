#pragma once
// The common base of the 300 family's calibration constants. Each constant lives in one
// numbered cal-config block of the instrument's USB controller as a bare payload (no
// header, no checksum); the same bytes go to and come from files. The base keeps the
// version, loaded and enabled bookkeeping and moves payloads between a constant and its
// block or file; each class serialises and decodes its own payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/family_types.hpp"

namespace KVX300_API {

// One row of the block table: the block number, the constant's description (the text of
// the status reports) and its debug payload file in the engineering folder (null: none).
struct CalBlockInfo {
    std::int32_t block;
    const char* description;
    const char* debugFile;
};

inline constexpr CalBlockInfo kCalBlocks[8] = {
    {1, "Reference Oscillator calibration constants", "c:\\temp\\qm_refOscCC.bin"},
    {2, "LF signal path gain calibration constants", "c:\\temp\\qm_lfspGainCC.bin"},
    {3, "RF signal path IF-VGA calibration constants", "c:\\temp\\qm_rfspIFVGACC.bin"},
    {4, "RF signal path RF attenuator calibration constants", "c:\\temp\\qm_rfspRFAttenCC.bin"},
    {5, "RF signal path gain calibration constants", "c:\\temp\\qm_rfspGainCC.bin"},
    {6, "IF channel response calibration constants", "c:\\temp\\qm_ifChanRespCC.bin"},
    {7, "RF signal path gain normalization calibration constants", nullptr},
    {8, "IF channel response normalization calibration constants", "c:\\temp\\qm_ifChanRespNormCC.bin"},
};

// Largest payload a block (or a constant file) may hold, bytes.
inline constexpr std::int64_t kMaxCalPayloadBytes = 10000000;

// The straight line through (x0, y0) and (x1, y1), evaluated at x (extrapolated outside).
float InterpolateTwoPoint(float x0, float x1, float y0, float y1, float x);
double InterpolateTwoPoint(double x0, double x1, double y0, double y1, double x);

// A payload buffer as SerializePayload hands it out (allocated with new[]).
using PayloadBuffer = std::unique_ptr<std::uint8_t[]>;

class CalibConstantBase {
public:
    // hw: the 300-family hardware object; usb: the controller holding the blocks. Either
    // may be null (a constant then only works with files and nominal values).
    CalibConstantBase(KVX_API::cHW* hw, KVX_API::cUSBControlBase* usb);
    CalibConstantBase(const CalibConstantBase&) = delete;
    CalibConstantBase& operator=(const CalibConstantBase&) = delete;
    virtual ~CalibConstantBase();

    // Reads a whole file as one payload and decodes it.
    virtual KVX_API::Status ImportFromFile(const char* path);
    // Serialises the payload and writes it to a file (created or truncated).
    virtual KVX_API::Status ExportToFile(const char* path);
    // Reads the constant's block and decodes it.
    virtual KVX_API::Status LoadFromDevice();
    // Serialises the payload and writes it into the constant's block; marks it loaded.
    virtual KVX_API::Status StoreToDevice();
    // Allocates a buffer with new[] and fills it; the caller frees it with delete[].
    virtual KVX_API::Status SerializePayload(std::uint8_t** data, std::int32_t* size) = 0;
    // Decodes a payload; a refused payload leaves the previous contents in place.
    virtual KVX_API::Status DeserializePayload(const std::uint8_t* data, std::int32_t size);

    bool IsLoaded() const { return loaded != 0; }
    void SetLoaded(bool value) { loaded = value ? 1 : 0; }
    bool IsEnabled() const { return enabled != 0; }
    bool IsValid() const { return loaded != 0 && enabled != 0; }

    // ImportFromFile / ExportToFile with the block's debug file of the engineering folder
    // (3003 for a block without one). The file is never reached through a link.
    KVX_API::Status ImportDebugFile();
    KVX_API::Status ExportDebugFile();

    // Whether the FPGA firmware can keep the normalisation blocks (0.7 and later).
    bool IsNormStorageSupported() const;

    std::int32_t GetExpectedVersion() const { return expectedVersion; }
    std::int32_t GetLoadedVersion() const { return loadedVersion; }
    const char* GetDescription() const { return description; }
    std::int32_t GetBlockId() const { return blockId; }

protected:
    // Sets block number and description from the block table.
    void SetBlock(std::int32_t block);
    // SerializePayload into an owning buffer.
    KVX_API::Status Serialize(PayloadBuffer& out, std::int32_t& size);

    std::int32_t expectedVersion = -1;
    std::int32_t loadedVersion = -1;
    const char* description = nullptr;
    std::int32_t blockId = 20;
    KVX_API::cHW* hw;
    KVX_API::cUSBControlBase* usb;
    std::uint8_t loaded = 0;
    std::uint8_t enabled = 1;

private:
    KVX_API::Status importFrom(int fd);
    KVX_API::Status exportTo(const char* path, bool noFollow);
};

// Bounds-checked little-endian reading of a payload: every read reports whether it lay
// inside the received bytes, computed without overflow.
class PayloadReader {
public:
    PayloadReader(const std::uint8_t* data, std::int32_t size)
        : data_(data), size_(data != nullptr && size > 0 ? static_cast<std::int64_t>(size) : 0)
    {}
    std::int64_t Size() const { return size_; }
    // The i32 at byte offset `at`.
    bool Word(std::int64_t at, std::int32_t& out) const;
    // One field of T (1, 4 or 8 bytes) at byte offset `at`.
    template <typename T> bool Field(std::int64_t at, T& out) const
    {
        if (!Fits(at, 1, static_cast<std::int64_t>(sizeof(T))))
            return false;
        if constexpr (sizeof(T) == 1)
            out = static_cast<T>(data_[at]);
        else
            out = Get<T>(at);
        return true;
    }
    // `count` elements of T from byte offset `at` (offsets and counts from the header).
    template <typename T> bool Array(std::int64_t at, std::int64_t count, std::vector<T>& out) const
    {
        if (!Fits(at, count, static_cast<std::int64_t>(sizeof(T))))
            return false;
        out.resize(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            out[static_cast<std::size_t>(i)] = Get<T>(at + i * static_cast<std::int64_t>(sizeof(T)));
        return true;
    }
    bool Fits(std::int64_t at, std::int64_t count, std::int64_t width) const
    {
        return at >= 0 && count >= 0 && at <= size_ && count <= (size_ - at) / width;
    }

private:
    template <typename T> T Get(std::int64_t at) const
    {
        using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        U u = 0;
        for (std::size_t b = 0; b < sizeof(T); ++b)
            u |= static_cast<U>(data_[at + static_cast<std::int64_t>(b)]) << (8 * b);
        T v;
        std::memcpy(&v, &u, sizeof(T));
        return v;
    }
    const std::uint8_t* data_;
    std::int64_t size_;
};

// Little-endian writing of a payload.
class PayloadWriter {
public:
    template <typename T> void Put(T v)
    {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8);
        using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        U u;
        std::memcpy(&u, &v, sizeof(T));
        for (std::size_t b = 0; b < sizeof(T); ++b)
            bytes_.push_back(static_cast<std::uint8_t>(u >> (8 * b)));
    }
    void PutByte(std::uint8_t v) { bytes_.push_back(v); }
    void PutZeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }
    template <typename T> void PutAll(const T* p, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            Put(p[i]);
    }
    std::size_t Size() const { return bytes_.size(); }
    // Hands the bytes out as SerializePayload does (new[]).
    KVX_API::Status Release(std::uint8_t** data, std::int32_t* size);

private:
    std::vector<std::uint8_t> bytes_;
};

// Whether every element is finite and each is above the one before.
template <typename T> bool StrictlyIncreasing(const T* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (!(p[i] - p[i] == 0))  // NaN or infinity
            return false;
        if (i > 0 && !(p[i] > p[i - 1]))
            return false;
    }
    return true;
}

// A copy of n elements in an array the caller frees with delete[].
template <typename T> T* NewArrayCopy(const T* p, std::size_t n)
{
    T* out = new T[n == 0 ? 1 : n];
    if (n != 0)
        std::memcpy(out, p, n * sizeof(T));
    return out;
}

}  // namespace KVX300_API
