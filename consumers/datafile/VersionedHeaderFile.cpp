/*
 * Keeps the clusters in file order and moves them to and from a stream at one format version. Read
 * first takes that version from the stream, which then decides what is present for reading, lookup
 * and any later Write. Items are read and written by the clusters themselves; this class adds the
 * length check and the final padding.
 */
#include "consumers/datafile/VersionedHeaderFile.hpp"

namespace KVX_API {

ItemCluster* VersionedHeaderFile::AddCluster(std::string name, VersionTriple version, std::uint32_t size)
{
    clusters_.push_back(std::make_unique<ItemCluster>(std::move(name), version, size));
    return clusters_.back().get();
}

ItemCluster* VersionedHeaderFile::FindCluster(const std::string& name) const
{
    // The first cluster of that name decides: if it is newer than the format, the search ends with
    // null.
    for (const auto& c : clusters_)
        if (*c->GetName() == name)
            return c->PresentIn(formatVersion_) ? c.get() : nullptr;
    return nullptr;
}

std::uint64_t VersionedHeaderFile::RequiredSize() const
{
    std::uint64_t total = 0;
    for (const auto& c : clusters_)
        if (c->PresentIn(formatVersion_))
            total += c->GetSize();
    return total;
}

void VersionedHeaderFile::Read(std::FILE* stream)
{
    formatVersion_ = ReadFileFormat(stream);
    // Clusters skip their padding by seeking, which succeeds past the end: the length is
    // checked once against what the format needs.
    const long start = std::ftell(stream);
    long end = -1;
    if (start >= 0 && std::fseek(stream, 0, SEEK_END) == 0)
        end = std::ftell(stream);
    std::fseek(stream, start < 0 ? 0 : start, SEEK_SET);
    complete_ = start >= 0 && end >= start && static_cast<std::uint64_t>(end - start) >= RequiredSize();
    for (const auto& c : clusters_)
        c->Read(formatVersion_, stream);
}

void VersionedHeaderFile::Write(std::FILE* stream)
{
    std::uint64_t total = 0;
    for (const auto& c : clusters_) {
        c->Write(formatVersion_, stream);
        total += c->GetSize();
    }
    // Clusters of 12,288 bytes in a 16,384-byte header leave 4096, written as four chunks of 1024.
    static const std::uint8_t zeros[1024] = {};
    for (std::uint64_t left = headerSize_ > total ? headerSize_ - total : 0; left > 0;) {
        const std::size_t chunk = left < sizeof zeros ? static_cast<std::size_t>(left) : sizeof zeros;
        std::fwrite(zeros, 1, chunk, stream);
        left -= chunk;
    }
}

}  // namespace KVX_API
