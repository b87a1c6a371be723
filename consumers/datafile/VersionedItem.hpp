#pragma once
// Fixed-layout binary headers that grow by version: named items grouped in named,
// fixed-size clusters. An item or cluster is present in a file only when the file's
// format version is not older than the version that introduced it; absent items take
// no bytes and every present cluster is padded to its size. Values are little-endian.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/version_triple.hpp"

namespace KVX_API {

static_assert(std::endian::native == std::endian::little, "header values are stored little-endian");

// "3.13.0087.0" -> 3.13.87; throws std::invalid_argument when major, minor and build are all 0.
VersionTriple ParseVersionTriple(const std::string& text);

struct WallTime {
    std::int32_t year = 0;
    std::int32_t month = 0;  // 1 to 12
    std::int32_t day = 0;
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t second = 0;
    std::int32_t nanoseconds = 0;

    // Current UTC date and time of the (injectable) system clock, nanoseconds 0.
    static WallTime Now();
    // Every field within its calendar range (years 1900 to 9999), so it converts safely.
    bool Plausible() const;
    // Seconds since 1970 broken down as UTC or as local time.
    static WallTime FromSeconds(std::int64_t seconds, std::int32_t nanoseconds, bool local);
    friend bool operator==(const WallTime&, const WallTime&) = default;
};
static_assert(sizeof(WallTime) == 28);

struct FileDataDescriptor {
    std::uint32_t frameBytes = 0;
    std::uint64_t frameBytes64 = 0;  // stored unaligned at offset 4
    std::uint32_t samplesPerFrame = 0;
    std::uint32_t sampleBytesPerFrame = 0;
    std::uint32_t footerBytesPerFrame = 0;

    static FileDataDescriptor Framed() { return {16384, 16384, 8178, 16356, 28}; }
    friend bool operator==(const FileDataDescriptor&, const FileDataDescriptor&) = default;
};

struct ChannelCorrectionTable {
    static constexpr std::size_t kValues = 501;
    std::array<float, kValues> values {};
    friend bool operator==(const ChannelCorrectionTable&, const ChannelCorrectionTable&) = default;
};

class IVersionedItem {
public:
    IVersionedItem(std::string name, VersionTriple version, std::uint32_t size)
        : version_(version), size_(size), name_(std::move(name))
    {}
    IVersionedItem(const IVersionedItem&) = delete;
    IVersionedItem& operator=(const IVersionedItem&) = delete;
    virtual ~IVersionedItem() = default;

    virtual void Read(const VersionTriple& fileVersion, std::FILE* stream) = 0;
    virtual void Write(const VersionTriple& fileVersion, std::FILE* stream) = 0;
    virtual std::uint32_t GetSize() const { return size_; }
    virtual const VersionTriple* GetVersion() const { return &version_; }
    virtual const std::string* GetName() const { return &name_; }

    bool PresentIn(const VersionTriple& fileVersion) const { return !(fileVersion < version_); }

protected:
    VersionTriple version_;
    std::uint32_t size_;
    std::string name_;
};

// Byte image of one value type; specialised in the source file.
template <class T> struct ItemCodec;

template <class T> class VersionedItem : public IVersionedItem {
public:
    VersionedItem(std::string name, VersionTriple version, T value, std::uint32_t size)
        : IVersionedItem(std::move(name), version, size), value_(std::move(value))
    {}

    void Read(const VersionTriple& fileVersion, std::FILE* stream) override;
    void Write(const VersionTriple& fileVersion, std::FILE* stream) override;

    const T& Value() const { return value_; }
    void SetValue(const T& value) { value_ = value; }

private:
    T value_;
};

extern template class VersionedItem<std::string>;
extern template class VersionedItem<std::uint32_t>;
extern template class VersionedItem<double>;
extern template class VersionedItem<std::uint64_t>;
extern template class VersionedItem<bool>;
extern template class VersionedItem<VersionTriple>;
extern template class VersionedItem<WallTime>;
extern template class VersionedItem<FileDataDescriptor>;
extern template class VersionedItem<ChannelCorrectionTable>;

class ItemCluster : public IVersionedItem {
public:
    ItemCluster(std::string name, VersionTriple version, std::uint32_t size)
        : IVersionedItem(std::move(name), version, size)
    {}

    void Read(const VersionTriple& fileVersion, std::FILE* stream) override;
    void Write(const VersionTriple& fileVersion, std::FILE* stream) override;

    // Appends in file order; the cluster owns the item.
    template <class T> VersionedItem<T>* Add(std::string name, VersionTriple version, T value, std::uint32_t size)
    {
        auto item = std::make_unique<VersionedItem<T>>(std::move(name), version, std::move(value), size);
        VersionedItem<T>* raw = item.get();
        items_.push_back(std::move(item));
        return raw;
    }
    IVersionedItem* FindItem(const std::string& name) const;
    // Bytes the items present in `fileVersion` take.
    std::uint32_t UsedSize(const VersionTriple& fileVersion) const;
    const std::vector<std::unique_ptr<IVersionedItem>>& Items() const { return items_; }

private:
    std::vector<std::unique_ptr<IVersionedItem>> items_;
};

}  // namespace KVX_API
