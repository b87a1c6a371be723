#include "datafile/VersionedHeaderFile.hpp"

namespace KVX_API {

ItemCluster* VersionedHeaderFile::AddCluster(std::string name, VersionTriple version, std::uint32_t size)
{
    clusters_.push_back(std::make_unique<ItemCluster>(std::move(name), version, size));
    return clusters_.back().get();
}

ItemCluster* VersionedHeaderFile::FindCluster(const std::string& name) const
{
    for (const auto& c : clusters_)
        if (*c->GetName() == name)
            return c->PresentIn(formatVersion_) ? c.get() : nullptr;
    return nullptr;
}

void VersionedHeaderFile::Read(std::FILE* stream)
{
    formatVersion_ = ReadFileFormat(stream);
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
    static const std::uint8_t zeros[1024] = {};
    for (std::uint64_t left = headerSize_ > total ? headerSize_ - total : 0; left > 0;) {
        const std::size_t chunk = left < sizeof zeros ? static_cast<std::size_t>(left) : sizeof zeros;
        std::fwrite(zeros, 1, chunk, stream);
        left -= chunk;
    }
}

}  // namespace KVX_API
