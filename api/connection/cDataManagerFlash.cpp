// The connection object's flash services: product information and cal-config erase in the
// controller flash, the two flash file systems, the factory flash commands and the
// Strongbox. Each forwards to the FlashServices built at connect; simulated and replaying
// connection objects have none and answer 9901 without touching anything.
#include <string>

#include "rfcontrol/RFControl.hpp"
#include "common/calibration_base.hpp"
#include "common/chw.hpp"
#include "toolbelt/Log.hpp"
#include "api/connection/cDataManager.hpp"
#include "api/flash/FlashServices.hpp"
#include "common/hw_records.hpp"
#include "kvxusb/Usb.hpp"
#include "platform/settings.hpp"
#include "api/status/StatusText.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

namespace {
// Every category except LOG_ERROR and LOG_STRONGBOX.
// Longest missing-files text factory command 200 reports, terminator included.
constexpr std::size_t kMissingTextMax = 1000;
}  // namespace

// Needs usb_ to be set, since it is dereferenced at once. The serial number is handed over as a
// callback into this object, so FlashServices asks for it through GetDeviceSerialNumberString
// instead of getting a fixed text here.
void cDataManager::CreateFlashObjects(std::uint32_t family)
{
    // The old services go first: with the assignment alone, the new object would be built on the
    // same USB controller while the old one still existed.
    flash_.reset();
    flash_ = std::make_unique<FlashServices>(*usb_, [this](std::string& serial) -> ReturnStatus {
        return static_cast<ReturnStatus>(GetDeviceSerialNumberString(serial));
    });
    FlashServices::Instrument inst;
    inst.productFamily = family;
    // Without a USB device the product id is 0.
    inst.productId = usb_->UsbDevice() != nullptr ? usb_->UsbDevice()->productId() : 0;
    inst.minimalConnect = LogOption(OPT_MINIMAL_CONNECT);
    // The RF board is questioned only on a full connect of family 1. In the other cases
    // extendedBoard, mfcPresent and mfcBoardRevision keep what the Instrument structure starts
    // with.
    if (!inst.minimalConnect && family == 1 && rf_ != nullptr) {
        inst.extendedBoard = rf_->QueryExtendedBoard();
        inst.mfcPresent = rf_->IsMFCPresent();
        // The board revision is asked for only when an MFC is present; otherwise it is passed on
        // as 0.
        inst.mfcBoardRevision = inst.mfcPresent ? rf_->GetMFCBoardRevision() : 0;
    }
    // A failed mount does not undo the connect: flash_ stays in place and the status goes only to
    // the log. On a minimal connect even the log entry is left out.
    const Status mounted = flash_->CreateAtConnect(inst);
    if (mounted != 0 && !inst.minimalConnect)
        KVX_LOG(LOG_ERROR, "Failed to mount system flash file system: %s (%d)", statusText(mounted), mounted);
}

std::string cDataManager::FactoryWorkFolder()
{
    // Only builds the text, ending in a slash; the folder itself is made by the caller with
    // ensurePrivateDir.
    return (kvx::platform::engineeringDir() / "KVX_FactoryCal").string() + "/";
}

Status cDataManager::EraseCalConfig(std::uint32_t block)
{
    // The trace is written before flash_ is looked at, so a call that is refused for want of flash
    // services still shows up in the log. The other forwarders keep this order.
    KVX_LOG(LOG_TRACE, "-cDataManager::EraseCalConfig(%u)", block);
    return flash_ ? flash_->EraseCalConfig(block) : errorNotSupported;
}

Status cDataManager::SetFlashProductInfoData(const char* model, const char* productSerial, const char* boardSerial,
                                             const char* options)
{
    // The model, serial number and option texts are not written to the log, only the call itself.
    KVX_LOG(LOG_TRACE, "-cDataManager::SetFlashProductInfoData");
    return flash_ ? flash_->SetFlashProductInfoData(model, productSerial, boardSerial, options) : errorNotSupported;
}

Status cDataManager::GetFlashProductInfoData(char* model, char* productSerial, char* boardSerial, char* options,
                                             int length)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::GetFlashProductInfoData(%d)", length);
    // The one length is passed on for all four buffers, so each has to be at least that large.
    return flash_ ? flash_->GetFlashProductInfoData(model, productSerial, boardSerial, options, length)
                  : errorNotSupported;
}

Status cDataManager::SetFlashProductInfoItem(std::uint32_t index, const char* text)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::SetFlashProductInfoItem(%u)", index);
    return flash_ ? flash_->SetFlashProductInfoItem(index, text) : errorNotSupported;
}

Status cDataManager::GetFlashProductInfoItem(std::uint32_t index, char* text, int size)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::GetFlashProductInfoItem(%u, %d)", index, size);
    return flash_ ? flash_->GetFlashProductInfoItem(index, text, size) : errorNotSupported;
}

Status cDataManager::MountFlash(std::uint32_t area, bool format)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::MountFlash(%u, %d)", area, format ? 1 : 0);
    return flash_ ? flash_->MountFlash(area, format) : errorNotSupported;
}

Status cDataManager::AddFlashFile(std::uint32_t area, const wchar_t* path, const char* name, std::uint8_t flag)
{
    // A null name is replaced before logging, because %s must not be given a null pointer; the
    // services still receive the name as it came. The wide path is left out of the trace.
    KVX_LOG(LOG_TRACE, "-cDataManager::AddFlashFile(%u, %s, %d)", area, name ? name : "(null)", flag);
    // The flag arrives as a byte, and any value other than 0 counts as true.
    return flash_ ? flash_->AddFlashFile(area, path, name, flag != 0) : errorNotSupported;
}

Status cDataManager::RetrievePathToFlashFile(std::uint32_t area, wchar_t* path, std::uint32_t capacity,
                                             const char* name)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::RetrievePathToFlashFile(%u, %s, %u)", area, name ? name : "(null)", capacity);
    if (flash_ == nullptr)
        return errorNotSupported;
    // The services take a signed capacity. A value above 0x7FFFFFFF would turn negative in the
    // cast, so it is cut to that limit: 0x80000000 becomes 0x7FFFFFFF, while 260 stays 260.
    const auto cap = static_cast<std::int32_t>(capacity > 0x7FFFFFFFu ? 0x7FFFFFFFu : capacity);
    return flash_->RetrievePathToFlashFile(area, path, cap, name);
}

Status cDataManager::RetrieveFlashFile(std::uint32_t area, const wchar_t* destination, const char* name)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::RetrieveFlashFile(%u, %s)", area, name ? name : "(null)");
    return flash_ ? flash_->RetrieveFlashFile(area, destination, name) : errorNotSupported;
}

Status cDataManager::DeleteFlashFile(std::uint32_t area, const char* nameOrPattern)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::DeleteFlashFile(%u, %s)", area, nameOrPattern ? nameOrPattern : "(null)");
    return flash_ ? flash_->DeleteFlashFile(area, nameOrPattern) : errorNotSupported;
}

Status cDataManager::ExistFlashFile(std::uint32_t area, const char* name, bool* exists)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::ExistFlashFile(%u, %s)", area, name ? name : "(null)");
    return flash_ ? flash_->ExistFlashFile(area, name, exists) : errorNotSupported;
}

Status cDataManager::GetFlashDirectory(std::uint32_t area, char* buffer, std::int32_t size)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::GetFlashDirectory(%u, %d)", area, size);
    // Checked ahead of flash_, so a null buffer gives errorParameter even on an object without
    // flash services.
    if (buffer == nullptr)
        return errorParameter;
    return flash_ ? flash_->GetFlashDirectory(area, buffer, size) : errorNotSupported;
}

Status cDataManager::ArchiveSystemFlash(const std::string& folder, std::string& missing)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::ArchiveSystemFlash(%s)", folder.c_str());
    // Emptied before any check, so a refused call does not leave the caller with the list of an
    // earlier archive.
    missing.clear();
    // Only family 1 is archived, and the family is taken from the RF object, so rf_ is needed here
    // as well as flash_.
    if (rf_ == nullptr || rf_->GetProductFamily() != 1 || flash_ == nullptr)
        return errorNotSupported;
    // Describes the instrument to the archive. Without a hardware object, or without its
    // capabilities record, the expectations keep their starting values and the archive still runs.
    FlashServices::ArchiveExpectations expect;
    if (hw_ != nullptr) {
        if (const HardwareCapabilities* caps = hw_->GetHardwareCapabilities()) {
            expect.maxFrequencyHz = caps->MaxFreq;
            expect.trackingGenerator = caps->TgInstalled != 0;
            expect.mfc = caps->MFCInstalled != 0;
            expect.boardRevision = static_cast<int>(caps->BoardRevision);
        }
    }
    return flash_->ArchiveSystemFlash(folder, expect, missing);
}

Status cDataManager::TestFlash(std::uint32_t code)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::TestFlash(%u)", code);
    if (flash_ == nullptr)
        return errorNotSupported;
    // The command runs inside InFlashMode. The lambda turns exceptions into a status itself, so
    // none passes through the mode switch.
    return flash_->InFlashMode([&]() -> ReturnStatus {
        try {
            return static_cast<ReturnStatus>(RunFactoryFlashCommand(code));
        } catch (...) {
            // Folders that cannot be made; run mode is restored all the same.
            return errorFailed;
        }
    });
}

Status cDataManager::RunFactoryFlashCommand(std::uint32_t code)
{
    // A code that is not known counts as done and succeeds without the connection check. This
    // filter also means that the default branch of the switch below can only be command 200.
    if (code != 100 && code != 101 && code != 102 && code != 200)
        return noError;
    if (const Status st = CheckConnection(); st != 0)
        return static_cast<ReturnStatus>(st);
    switch (code) {
    case 100: {
        if (calibration_ == nullptr)
            return errorParameter;
        const std::string folder = FactoryWorkFolder();
        // The folder has to exist before the archive is stored in it. If it cannot be made, the
        // exception ends in TestFlash as errorFailed.
        kvx::platform::ensurePrivateDir(folder);
        return static_cast<ReturnStatus>(calibration_->StoreMfcCalibrationArchive(folder.c_str()));
    }
    case 101:
        if (calibration_ == nullptr)
            return errorParameter;
        return static_cast<ReturnStatus>(calibration_->CalGP_MFC_CSOConvertCalData());
    case 102: {
        // The store's own result is not the command's: the factory tool reads the log.
        if (calibration_ != nullptr) {
            double frequency = 4.62e9;
            std::int32_t level = -2;
            // A failure is only logged. The command answers noError here, and also when there is
            // no calibration object at all.
            if (const Status st = calibration_->StoreLo1OutputPowerCal(1, &frequency, &level, nullptr); st != 0)
                KVX_LOG(LOG_ERROR, "cDataManager::TestFlash(102) StoreLo1OutputPowerCal returned %s (%d)",
                        statusText(st), st);
        }
        return noError;
    }
    default: {
        std::string missing;
        const std::string folder = kvx::platform::nightjarDir().string() + "/";
        kvx::platform::ensurePrivateDir(folder);
        // This runs while TestFlash already holds flash mode. The archive's own refusals, such as
        // another product family, become the command's status.
        const Status st = ArchiveSystemFlash(folder, missing);
        if (st != 0)
            return static_cast<ReturnStatus>(st);
        // The terminator is counted: 999 characters make 1000 and pass, 1000 characters make 1001
        // and are refused. The archive call has already succeeded by then, so this error concerns
        // the text only.
        if (missing.size() + 1 > kMissingTextMax)
            return static_cast<ReturnStatus>(errorBufferLengthTooSmall);
        // The text goes through "%s" so that a percent sign in a file name is not read as a
        // format. An empty list is logged too.
        KVX_LOG(LOG_ALL_BUT_ERROR, "%s", missing.c_str());
        return noError;
    }
    }
}

Status cDataManager::UpdateStrongbox(const std::uint8_t* data, std::int32_t length)
{
    // Only the size is logged, not the Strongbox bytes.
    KVX_LOG(LOG_TRACE, "-cDataManager::UpdateStrongbox(size=%d)", length);
    // The Strongbox calls test the simulation mode as well as flash_, unlike the file and product
    // information calls above, which test flash_ alone.
    if (simulation_ != 0 || flash_ == nullptr)
        return errorNotSupported;
    return flash_->UpdateStrongbox(data, length);
}

Status cDataManager::ReadStrongbox(std::uint8_t* buffer, std::int32_t* length)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::ReadStrongbox()");
    if (simulation_ != 0 || flash_ == nullptr)
        return errorNotSupported;
    return flash_->ReadStrongbox(buffer, length);
}

Status cDataManager::UpdateStrongboxTimestamp(std::int64_t value)
{
    // The cast matches %lld on platforms where std::int64_t is long and not long long.
    KVX_LOG(LOG_TRACE, "-cDataManager::UpdateStrongboxTimestamp(%lld)", static_cast<long long>(value));
    if (simulation_ != 0 || flash_ == nullptr)
        return errorNotSupported;
    return flash_->UpdateStrongboxTimestamp(value);
}

Status cDataManager::ReadStrongboxTimestamp(std::int64_t* value)
{
    KVX_LOG(LOG_TRACE, "-cDataManager::ReadStrongboxTimestamp()");
    if (simulation_ != 0 || flash_ == nullptr)
        return errorNotSupported;
    return flash_->ReadStrongboxTimestamp(value);
}

Status cDataManager::ClearStrongbox()
{
    KVX_LOG(LOG_TRACE, "-cDataManager::ClearStrongbox()");
    if (simulation_ != 0 || flash_ == nullptr)
        return errorNotSupported;
    return flash_->ClearStrongbox();
}

}  // namespace KVX_API
