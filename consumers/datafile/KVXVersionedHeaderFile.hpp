#pragma once
// The 16,384-byte header of the IF data files: identity, versions, instrument setup,
// data format and timing, signal path and channel correction, versioned so that files
// of older formats stay readable. Current format 1.2.0.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "common/family_types.hpp"
#include "consumers/datafile/VersionedHeaderFile.hpp"

namespace KVX_API {

class DataManagerBase;

class KVXVersionedHeaderFile : public VersionedHeaderFile {
public:
    static constexpr VersionTriple kFormatVersion {1, 2, 0};
    static constexpr std::uint64_t kHeaderSize = 16384;
    static constexpr long kFileFormatOffset = 516;
    static constexpr const char* kFileId = "Corvane KVX300 Data File";

    explicit KVXVersionedHeaderFile(DataManagerBase* dataManager);
    ~KVXVersionedHeaderFile() override;

    // Fills the items from the connection object. Throws the failing status (an int) when
    // a required value cannot be had, std::invalid_argument when a firmware version is
    // not available; the items set so far keep their new values.
    void Update() override;
    void Read(std::FILE* stream) override;
    void Write(std::FILE* stream) override;
    // The version at offset 516; 1.0.0 when it cannot be read. The stream is left at 0.
    VersionTriple ReadFileFormat(std::FILE* stream) override;
    // 1: whole frames with footers (.q7f); otherwise samples only (.q7a).
    virtual void SetFramedData(std::uint32_t framed) { framed_ = framed; }
    // Where the nomenclature item comes from while connected: the connection object's rule
    // of the device information, so the file names the instrument as DEVICE_GetInfo does.
    // Without a source, the connection object's own nomenclature.
    using NomenclatureSource = std::function<Status(std::wstring&)>;
    void SetNomenclatureSource(NomenclatureSource source) { nomenclatureSource_ = std::move(source); }

private:
    std::uint32_t framed_ = 0;
    NomenclatureSource nomenclatureSource_;
    DataManagerBase* dataManager_;
};

}  // namespace KVX_API
