#pragma once
// A versioned file header: an ordered list of clusters written at the file's format
// version, then zeros up to the header size.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "consumers/datafile/VersionedItem.hpp"

namespace KVX_API {

// unsigned long and unsigned long long are both 64-bit items; either name reaches them.
template <class T>
using StoredItemType =
    std::conditional_t<std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8, std::uint64_t, T>;

class VersionedHeaderFile {
public:
    VersionedHeaderFile(VersionTriple formatVersion, std::uint64_t headerSize)
        : formatVersion_(formatVersion), headerSize_(headerSize)
    {}
    VersionedHeaderFile(const VersionedHeaderFile&) = delete;
    VersionedHeaderFile& operator=(const VersionedHeaderFile&) = delete;
    virtual ~VersionedHeaderFile() = default;

    virtual void Update() {}
    // Reads the format version, then every cluster from offset 0. The stream is left
    // after the last cluster.
    virtual void Read(std::FILE* stream);
    // After Read: the stream held every byte the clusters of its format version take.
    // A shorter header would read the missing items as their defaults.
    bool Complete() const { return complete_; }
    // Bytes the clusters present in the format version take.
    std::uint64_t RequiredSize() const;
    // Writes every cluster at the format version, then zeros up to the header size.
    // Raises std::length_error when a value does not fit its item.
    virtual void Write(std::FILE* stream);
    virtual VersionTriple ReadFileFormat(std::FILE* stream) = 0;

    // A cluster newer than the file's format version counts as missing.
    ItemCluster* FindCluster(const std::string& name) const;
    const VersionTriple& FormatVersion() const { return formatVersion_; }
    std::uint64_t HeaderSize() const { return headerSize_; }
    std::size_t ClusterCount() const { return clusters_.size(); }

    // Typed access by cluster and item name: false (and nothing changed) when either is
    // missing, the item's type is not exactly T, or the item is absent at the format version.
    template <class T> bool Set(const std::string& cluster, const std::string& item, const T& value);
    template <class T> bool Get(const std::string& cluster, const std::string& item, T& value) const;

protected:
    ItemCluster* AddCluster(std::string name, VersionTriple version, std::uint32_t size);

    std::vector<std::unique_ptr<ItemCluster>> clusters_;
    VersionTriple formatVersion_;
    std::uint64_t headerSize_;
    bool complete_ = false;

private:
    template <class T> VersionedItem<T>* find(const std::string& cluster, const std::string& item) const;
};

template <class T>
VersionedItem<T>* VersionedHeaderFile::find(const std::string& cluster, const std::string& item) const
{
    ItemCluster* c = FindCluster(cluster);
    if (c == nullptr)
        return nullptr;
    auto* typed = dynamic_cast<VersionedItem<T>*>(c->FindItem(item));
    if (typed == nullptr || !typed->PresentIn(formatVersion_))
        return nullptr;
    return typed;
}

template <class T> bool VersionedHeaderFile::Set(const std::string& cluster, const std::string& item, const T& value)
{
    try {
        VersionedItem<StoredItemType<T>>* it = find<StoredItemType<T>>(cluster, item);
        if (it == nullptr)
            return false;
        if constexpr (std::is_same_v<T, std::string>) {
            if (value.size() > it->GetSize())
                return false;
        }
        it->SetValue(static_cast<StoredItemType<T>>(value));
        return true;
    } catch (...) {
        return false;
    }
}

template <class T> bool VersionedHeaderFile::Get(const std::string& cluster, const std::string& item, T& value) const
{
    try {
        const VersionedItem<StoredItemType<T>>* it = find<StoredItemType<T>>(cluster, item);
        if (it == nullptr)
            return false;
        value = static_cast<T>(it->Value());
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace KVX_API
