#pragma once
// Identity and version answers of the connection object: one interface, answered by the
// connected instrument or, in replay, by the header of the recorded file.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "consumers/datafile/VersionedHeaderFile.hpp"
#include "common/family_types.hpp"

namespace KVX_API {

class cDataManager;

// {minor, major}; read together as major * 256 + minor.
using VersionBytes = std::array<std::uint8_t, 2>;

class AbstractRevisionInfo {
public:
    virtual ~AbstractRevisionInfo() = default;
    virtual std::wstring GetSerialNumber() = 0;
    virtual std::wstring GetNomenclature() = 0;
    virtual VersionBytes GetFX3Version() = 0;
    virtual VersionBytes GetFPGAVersion() = 0;
    virtual std::uint8_t GetHWVersion() = 0;
    virtual Status GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count) = 0;
};

// Answers from the connected instrument.
class KVXVersionInfo : public AbstractRevisionInfo {
public:
    explicit KVXVersionInfo(cDataManager* dm) : dm_(dm) {}
    std::wstring GetSerialNumber() override;
    std::wstring GetNomenclature() override;
    VersionBytes GetFX3Version() override;
    VersionBytes GetFPGAVersion() override;
    std::uint8_t GetHWVersion() override;
    Status GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count) override;

private:
    cDataManager* dm_;
};

// Answers from the header of a replayed data file; absent items give empty texts and
// zero versions.
class ReplayVersionInfo : public AbstractRevisionInfo {
public:
    // Nomenclature of a file whose header lacks the item.
    static constexpr const wchar_t* kDefaultNomenclature = L"KVX300";

    ReplayVersionInfo(cDataManager* dm, std::shared_ptr<VersionedHeaderFile> header)
        : dm_(dm), header_(std::move(header))
    {}
    std::wstring GetSerialNumber() override;
    std::wstring GetNomenclature() override;
    VersionBytes GetFX3Version() override;
    VersionBytes GetFPGAVersion() override;
    std::uint8_t GetHWVersion() override;
    Status GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count) override;

private:
    VersionBytes Triple(const char* item) const;

    cDataManager* dm_;
    std::shared_ptr<VersionedHeaderFile> header_;
};

std::shared_ptr<ReplayVersionInfo> MakeReplayVersionInfo(std::shared_ptr<VersionedHeaderFile> header, cDataManager* dm);

// Typed header readers: true and the value only when the item exists with that type and is
// not newer than the file's format; never throw.
bool GetStringItem(const VersionedHeaderFile* header, const std::string& cluster, const std::string& item,
                   std::string& out);
bool GetVersionInfoTriple(const VersionedHeaderFile* header, const std::string& item, VersionTriple& out);
bool GetInstrumentSetupInt(const VersionedHeaderFile* header, const std::string& item, std::int32_t& out);
bool GetUIntItem(const VersionedHeaderFile* header, const std::string& cluster, const std::string& item,
                 std::uint32_t& out);
bool GetChannelCorrectionTable(const VersionedHeaderFile* header, const std::string& item, ChannelCorrectionTable& out);
bool GetWallTime(const VersionedHeaderFile* header, WallTime& out);
bool GetDataFormatU64(const VersionedHeaderFile* header, const std::string& item, std::uint64_t& out);

}  // namespace KVX_API
