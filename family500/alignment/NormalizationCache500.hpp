#pragma once
// The normalisation cache: the results of the last alignment (IF VGA and IF attenuator
// steps, RF path gain, PRBS and HDR PRBS normalisations) kept on disk in "norm.bin", with
// the instrument's serial number and the temperature, time and warm-up state of the
// alignment, so that the next connection of the same instrument can restore them and
// judge whether a new alignment is needed.
//
// The file lives under the all-users data folder (Corvane/KVX/NormalizationCache), one
// per computer, private to the user or shared with the cache group (platform cache rule).
// Save replaces it whole or not at all; Load treats it as outside input.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/data_manager_base.hpp"
#include "common/family_types.hpp"

namespace KVX500_API {

class CalibrationConstants500;
class RFPathIFVGACalibConstant;
class RFPathIFAttenCalibConstant;
class RFPathGainNormCalibConstant;
class PRBSNormCalibConstant;
class HDRNormConstant;
class IFNormCorrection;
class HDRNormCorrection;

// What the cache saves and restores, by reference: members of the constant container and
// the calibration object's first IF normalisation holder and its HDR normalisation holder.
struct NormalizationCacheHolders {
    RFPathIFVGACalibConstant& ifVga;
    RFPathIFAttenCalibConstant& ifAtten;
    RFPathGainNormCalibConstant& gainNorm;
    PRBSNormCalibConstant& prbsNorm;
    HDRNormConstant& hdrNormConstant;
    IFNormCorrection& ifNorm;
    HDRNormCorrection& hdrNorm;

    static NormalizationCacheHolders Of(CalibrationConstants500& constants, IFNormCorrection& ifNorm,
                                        HDRNormCorrection& hdrNorm);
};

class NormCacheByteReader;
class NormCacheByteWriter;

// One section of the file. Sections live only during one Save or Load.
class NormalizationCacheDataBase {
public:
    virtual ~NormalizationCacheDataBase() = default;
    // Reads the section at `offset`; `sectionBytes` is its size in the file's table. A count
    // that contradicts the table answers 3904; a file that ends early fails the reader.
    virtual KVX_API::Status ReadData(NormCacheByteReader& in, std::uint64_t offset, std::uint32_t sectionBytes) = 0;
    virtual KVX_API::Status WriteData(NormCacheByteWriter& out) = 0;
    virtual KVX_API::Status ImportData(const NormalizationCacheHolders& holders) = 0;
    virtual KVX_API::Status ExportData(const NormalizationCacheHolders& holders) = 0;
    virtual std::uint32_t GetDataSize() const = 0;
    virtual std::int32_t GetCount() const = 0;
};

class NormalizationCache {
public:
    static constexpr std::uint32_t kMagic = 0x12345678;
    static constexpr std::uint32_t kFormatVersion = 0x01000001;
    static constexpr std::size_t kSerialOffset = 128;
    static constexpr std::size_t kSerialBytes = 16;
    static constexpr std::size_t kNomenclatureUnits = 27;
    static constexpr std::size_t kSizeTableOffset = 256;
    static constexpr std::size_t kSectionsOffset = 384;
    // A file larger than this is not a cache this library wrote (a full one is some 50 kB).
    static constexpr std::size_t kMaxFileBytes = std::size_t {16} << 20;

    // Builds the path under the all-users data folder in force now and creates the folder.
    NormalizationCache();

    // Writes the holders' values, the instrument's identity, `temperature` (degC), the
    // system clock's time and the warm-up state. 3904 (nothing written) when a holder has
    // nothing to save, 3003 when the file could not be replaced (the old one stays).
    KVX_API::Status Save(const NormalizationCacheHolders& holders, KVX_API::DataManagerBase& dm, double temperature);
    // Restores the file's values into the holders and hands the alignment state to the
    // connection: 0 aligned, 3905 restored but not current, 3003 no file, 3013 another
    // instrument's or unreadable file (nothing restored), 3903 without PRBS constants,
    // 3904 a file that contradicts itself or values the holders refuse.
    KVX_API::Status Load(const NormalizationCacheHolders& holders, KVX_API::DataManagerBase& dm);
    // Load's work on the file's bytes.
    KVX_API::Status Restore(const std::string& bytes, const NormalizationCacheHolders& holders,
                            KVX_API::DataManagerBase& dm);

    const std::filesystem::path& Path() const { return path; }
    bool IsCurrentFormat() const { return currentFormat; }

private:
    bool CreateCacheFolder();
    void CreateSections(std::vector<std::unique_ptr<NormalizationCacheDataBase>>& sections) const;
    void WriteVersionHeader(NormCacheByteWriter& out) const;
    void WriteHardwareInfoHeader(NormCacheByteWriter& out, KVX_API::DataManagerBase& dm, double temperature) const;
    KVX_API::Status ReadHardwareInfoHeader(double& temperature, std::uint8_t& warm, std::uint64_t& ticks,
                                           NormCacheByteReader& in, KVX_API::DataManagerBase& dm) const;
    void ReadSectionSizes(std::vector<std::uint32_t>& sizes, NormCacheByteReader& in) const;
    void SetFormatVersion(std::uint32_t version);

    std::filesystem::path path;
    bool currentFormat = false;
};

}  // namespace KVX500_API
