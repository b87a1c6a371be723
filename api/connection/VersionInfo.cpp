/*
 * Answers identity and version questions from two sources behind one interface: the live
 * controller and RF control reached through the data manager, or the header of a replayed file.
 * The header readers turn a null header into a plain false, so replay methods can pass
 * header_.get() unchecked and fall back to empty text or zero bytes. The live methods fetch their
 * object anew on each call and fall back likewise when it is null.
 */
#include "api/connection/VersionInfo.hpp"

#include "rfcontrol/RFControl.hpp"
#include "common/calibration_base.hpp"
#include "common/calibration_base_constants.hpp"
#include "api/connection/cDataManager.hpp"
#include "toolbelt/StringConversions.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

// --- header readers -----------------------------------------------------------------------

bool GetStringItem(const VersionedHeaderFile* header, const std::string& cluster, const std::string& item,
                   std::string& out)
{
    return header != nullptr && header->Get(cluster, item, out);
}

bool GetVersionInfoTriple(const VersionedHeaderFile* header, const std::string& item, VersionTriple& out)
{
    return header != nullptr && header->Get("VersionInfo", item, out);
}

// One call serves both kinds of setup item: a stored word 7 gives 7, a stored flag true gives 1.
// When neither read succeeds, out keeps the caller's value.
bool GetInstrumentSetupInt(const VersionedHeaderFile* header, const std::string& item, std::int32_t& out)
{
    if (header == nullptr)
        return false;
    // The setup items are stored as 32-bit words, the alignment state as a flag.
    std::uint32_t u = 0;
    if (header->Get("InstrumentSetup", item, u)) {
        out = static_cast<std::int32_t>(u);
        return true;
    }
    bool b = false;
    if (header->Get("InstrumentSetup", item, b)) {
        out = b ? 1 : 0;
        return true;
    }
    return false;
}

bool GetUIntItem(const VersionedHeaderFile* header, const std::string& cluster, const std::string& item,
                 std::uint32_t& out)
{
    return header != nullptr && header->Get(cluster, item, out);
}

bool GetChannelCorrectionTable(const VersionedHeaderFile* header, const std::string& item, ChannelCorrectionTable& out)
{
    return header != nullptr && header->Get("Channel_Correction", item, out);
}

bool GetWallTime(const VersionedHeaderFile* header, WallTime& out)
{
    return header != nullptr && header->Get("DataFormat", "Wall_Time", out);
}

bool GetDataFormatU64(const VersionedHeaderFile* header, const std::string& item, std::uint64_t& out)
{
    return header != nullptr && header->Get("DataFormat", item, out);
}

// --- connected instrument -------------------------------------------------------------------

std::wstring KVXVersionInfo::GetSerialNumber()
{
    cUSBController* usb = dm_->Controller();
    return usb != nullptr ? usb->GetSerialNumber() : std::wstring();
}

std::wstring KVXVersionInfo::GetNomenclature()
{
    cUSBController* usb = dm_->Controller();
    return usb != nullptr ? usb->GetDeviceNomenclature(true) : std::wstring();
}

// The bytes go out minor first, the reverse of GetVersion's arguments: version 2.5 becomes {5, 2},
// read as 2 * 256 + 5 = 517. A failed read gives the same {0, 0} as a missing controller.
VersionBytes KVXVersionInfo::GetFX3Version()
{
    std::uint8_t major = 0, minor = 0;
    cUSBController* usb = dm_->Controller();
    if (usb == nullptr || !usb->GetVersion(&major, &minor))
        return {0, 0};
    return {minor, major};
}

VersionBytes KVXVersionInfo::GetFPGAVersion()
{
    RFControl* rf = dm_->RF();
    if (rf == nullptr)
        return {0, 0};
    return {static_cast<std::uint8_t>(rf->GetFWMinorRev()), static_cast<std::uint8_t>(rf->GetFWMajorRev())};
}

std::uint8_t KVXVersionInfo::GetHWVersion()
{
    RFControl* rf = dm_->RF();
    return rf != nullptr ? rf->GetPCBRevision() : 0;
}

namespace {
// Walks from data manager to calibration object to constants; a null at any step ends in
// errorParameter with names, texts and count untouched.
Status calibFileInfo(cDataManager* dm, char** names, char** texts, std::uint32_t* count)
{
    // Without a calibration object (simulation) there is no table to report.
    CalibrationBase* cal = dm != nullptr ? dm->GetCalibration() : nullptr;
    CalibrationBaseConstants* constants = cal != nullptr ? cal->GetCalibrationConstants() : nullptr;
    if (constants == nullptr)
        return errorParameter;
    return constants->GetCalibConstantFileInfo(names, texts, count);
}
}  // namespace

Status KVXVersionInfo::GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count)
{
    return calibFileInfo(dm_, names, texts, count);
}

// --- replayed file ---------------------------------------------------------------------------

std::wstring ReplayVersionInfo::GetSerialNumber()
{
    std::string s;
    if (!GetStringItem(header_.get(), "VersionInfo", "Device_SN", s))
        return {};
    return string2wstring(s);
}

std::wstring ReplayVersionInfo::GetNomenclature()
{
    // This test must come first: GetStringItem returns false both for a null header and for a
    // missing item, but the first gives empty text and the second kDefaultNomenclature.
    if (header_ == nullptr)
        return {};
    std::string s;
    if (!GetStringItem(header_.get(), "VersionInfo", "Device_Nomenclature", s))
        return kDefaultNomenclature;
    return string2wstring(s);
}

VersionBytes ReplayVersionInfo::Triple(const char* item) const
{
    VersionTriple t;
    if (!GetVersionInfoTriple(header_.get(), item, t))
        return {0, 0};
    return {t.minor, t.major};
}

VersionBytes ReplayVersionInfo::GetFX3Version() { return Triple("FX3_SW_Version"); }
VersionBytes ReplayVersionInfo::GetFPGAVersion() { return Triple("FPGA_FW_Version"); }

// Just the major part of the stored triple is returned; 0 also stands for a missing item.
std::uint8_t ReplayVersionInfo::GetHWVersion()
{
    VersionTriple t;
    return GetVersionInfoTriple(header_.get(), "HW_Version", t) ? t.major : 0;
}

// Unlike the other replay answers, this one asks the data manager's calibration object, not the
// header.
Status ReplayVersionInfo::GetCalibConstantFileInfo(char** names, char** texts, std::uint32_t* count)
{
    return calibFileInfo(dm_, names, texts, count);
}

// The answer object shares ownership of the header but keeps dm as a plain pointer, so dm must
// stay valid while calibration information may be asked for.
std::shared_ptr<ReplayVersionInfo> MakeReplayVersionInfo(std::shared_ptr<VersionedHeaderFile> header, cDataManager* dm)
{
    return std::make_shared<ReplayVersionInfo>(dm, std::move(header));
}

}  // namespace KVX_API
