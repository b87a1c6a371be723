/*
 * Builds the flash devices, file systems and Strongbox for a connected instrument and routes
 * requests to them. CreateAtConnect decides which of these exist, and later calls return an error
 * status when the one they need is absent. File system requests look up the area, convert wide
 * paths, then run the operation through InFlashMode. Product information bypasses the file systems
 * and is kept as one block read and written through the USB controller. Strongbox requests go
 * straight to the Strongbox object, with failures logged on the way out.
 */
#include "api/flash/FlashServices.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "toolbelt/Log.hpp"
#include "platform/settings.hpp"
#include "api/status/StatusText.hpp"
#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/StringConversions.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

namespace {

// The product information block is four fixed fields in the order model, product serial, board
// serial, options. kInfoDefaults and the item indexes 0 to 3 follow the same order.
constexpr std::size_t kInfoField = 256;
constexpr std::size_t kInfoBlock = 4 * kInfoField;
const char* const kInfoDefaults[4] = {"kvx5xx", "noProduct", "noSerial", "noOption"};

// Copies at most capacity - 1 characters and terminates the result: "kvx5xx" into a capacity of 4
// gives "kvx". The source needs no terminator, since its length is passed in. capacity must be at
// least 1, because 0 would turn into a huge size_t limit.
void copyCut(char* out, const char* in, std::size_t inLength, int capacity)
{
    std::size_t n = std::min<std::size_t>(inLength, static_cast<std::size_t>(capacity - 1));
    std::memcpy(out, in, n);
    out[n] = 0;
}

// Turns a null pointer or a throwing conversion into false, so callers can answer with a status
// instead of letting an exception out.
bool narrow(const wchar_t* w, std::string& out)
{
    if (!w)
        return false;
    try {
        out = wstring2string(w);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

FlashServices::FlashServices(cUSBController& usb, SerialSource serial)
    : usb_(usb), controller_(usb), serial_(std::move(serial))
{
    // Without a supplied source the serial number comes from the USB controller, and exceptions
    // become errorFailed. The lambda captures this, so it's only usable while this object stays
    // alive at the same address.
    if (!serial_)
        serial_ = [this](std::string& out) -> ReturnStatus {
            try {
                out = wstring2string(usb_.GetSerialNumber());
                return noError;
            } catch (...) {
                return errorFailed;
            }
        };
}

FlashServices::~FlashServices()
{
    // The Strongbox and the file systems were built on the devices, so they're released before
    // them. File-backed devices save their image while they still exist.
    strongbox_.reset();
    for (FlashDevice* d : {systemDevice_.get(), mfcDevice_.get()})
        if (d && d->IsFileBacked())
            d->SaveImage();
    systemFs_.reset();
    mfcFs_.reset();
    systemDevice_.reset();
    mfcDevice_.reset();
}

ReturnStatus FlashServices::logged(ReturnStatus st, const char* format, ...)
{
    // Returns the status unchanged, so callers can log and return in one expression. Success
    // formats nothing.
    if (st != noError && GLOGGER().isSetCurrentLogMask(LOG_ERROR)) {
        char line[512];
        va_list ap;
        va_start(ap, format);
        // Text beyond 511 characters is cut. The finished line is then logged through "%s", so a
        // percent sign inside it isn't taken as a format again.
        std::vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        GLOGGER().logMessage(LOG_ERROR, "%s", line);
    }
    return st;
}

ReturnStatus FlashServices::CreateAtConnect(const Instrument& in)
{
    // The same size goes to both the system device and the Strongbox, which have to agree on it.
    const std::uint32_t sizeMiB = in.productFamily == 1 ? 16 : 4;
    systemDevice_ = std::make_unique<ControllerFlashDevice>(0, controller_, sizeMiB);
    strongbox_ = std::make_unique<Strongbox>(controller_, *systemDevice_, sizeMiB);
    // A minimal connect ends here with a device and a Strongbox but no file systems, and so
    // without any mount.
    if (in.minimalConnect)
        return noError;
    const bool fileSystems = in.productId == 0xA500 && in.productFamily == 1;
    ReturnStatus mount = noError;
    if (fileSystems) {
        systemFs_ = std::make_unique<FlashFileSystem>(*systemDevice_, 1600, in.extendedBoard ? 8192 : 960);
        // A failed mount is logged and remembered but doesn't stop the setup: the MFC device is
        // still created below, and the mount status is returned at the end.
        mount = MountFlash(0, false);
        if (mount != noError)
            KVX_LOG(LOG_ERROR, "Failed to mount system flash file system: %s (%d)", statusText(mount),
                    static_cast<int>(mount));
    }
    if (in.mfcPresent) {
        // Board revision 0 gets a file-backed device in place of one reached through the
        // controller. The code after this point treats both alike.
        if (in.mfcBoardRevision == 0)
            mfcDevice_ = std::make_unique<FileBackedFlashDevice>(1, 2);
        else
            mfcDevice_ = std::make_unique<ControllerFlashDevice>(1, controller_, 2);
        // This file system is only constructed here; unlike the system one, it isn't mounted
        // during connect.
        if (fileSystems)
            mfcFs_ = std::make_unique<FlashFileSystem>(*mfcDevice_, 576, 1472);
    }
    return mount;
}

ReturnStatus FlashServices::EraseCalConfig(std::uint32_t block)
{
    // The controller takes a 16-bit block number. Without this check 0x10000 would be cut to 0 and
    // erase block 0 instead.
    if (block > 0xFFFF)
        return errorParameter;
    return InFlashMode([&]() -> ReturnStatus {
        return usb_.EraseBlockData(static_cast<std::uint16_t>(block)) ? noError : errorCalConfigErase;
    });
}

ReturnStatus FlashServices::SetFlashProductInfoData(const char* model, const char* productSerial,
                                                    const char* boardSerial, const char* options)
{
    if (!model || !productSerial || !boardSerial || !options)
        return errorParameter;
    std::uint8_t block[kInfoBlock] = {};
    const char* items[4] = {model, productSerial, boardSerial, options};
    // At most 255 characters are copied into each zeroed 256-byte field, so every field keeps a
    // terminator and its unused tail is zero. A 300-character model is stored as its first 255
    // characters.
    for (int i = 0; i < 4; ++i)
        std::memcpy(block + i * kInfoField, items[i], strnlen(items[i], kInfoField - 1));
    return static_cast<ReturnStatus>(usb_.CalConfigWrite(0, static_cast<int>(kInfoBlock), block));
}

ReturnStatus FlashServices::GetFlashProductInfoData(char* model, char* productSerial, char* boardSerial, char* options,
                                                    int length)
{
    if (!model || !productSerial || !boardSerial || !options || length < 1)
        return errorParameter;
    char* out[4] = {model, productSerial, boardSerial, options};
    std::uint32_t size = 0;
    std::uint8_t* data = nullptr;
    // Three outcomes follow. A missing header yields the defaults and noError, data with a bad CRC
    // is still delivered but with errorCRC, and other failures empty the outputs.
    auto st = static_cast<ReturnStatus>(usb_.CalConfigRead(0, &size, &data));
    // Takes ownership straight after the read, so the buffer is released on every return path,
    // including a failed read that still delivered data.
    std::unique_ptr<std::uint8_t[]> owned(data);
    if (st == errorCalConfigHeaderRead) {
        for (int i = 0; i < 4; ++i)
            copyCut(out[i], kInfoDefaults[i], std::strlen(kInfoDefaults[i]), length);
        st = noError;
    } else if ((st == noError || st == errorCRC) && data) {
        // A block shorter than four fields is read only as far as it goes.
        for (std::size_t i = 0; i < 4; ++i) {
            std::size_t begin = i * kInfoField;
            // For a block of 600 bytes, the third field starts at 512 and has 88 bytes available,
            // while the fourth would start at 768 and has none. Its pointer is clamped to offset
            // 600 and nothing is read through it, so the item comes out empty.
            std::size_t avail = size > begin ? std::min<std::size_t>(kInfoField - 1, size - begin) : 0;
            const char* field = reinterpret_cast<const char*>(data + std::min<std::size_t>(begin, size));
            copyCut(out[i], field, strnlen(field, avail), length);
        }
    } else {
        // Emptying the outputs keeps callers from reading uninitialised buffers after a failure.
        for (char* o : out)
            o[0] = 0;
        KVX_LOG(LOG_ERROR, "cDataManager::GetFlashProductInfoData returned error %s (%d)", statusText(st),
                static_cast<int>(st));
        return st;
    }
    // exchange returns the old flag, so only the first call that fills the outputs logs the
    // identity.
    if (!productInfoLogged_.exchange(true)) {
        KVX_LOG(LOG_ALL_BUT_ERROR, "model: %s,  product serial: %s,  board serial: %s,  options: %s", model,
                productSerial, boardSerial, options);
    }
    return st;
}

ReturnStatus FlashServices::SetFlashProductInfoItem(std::uint32_t index, const char* text)
{
    char items[4][kInfoField];
    // The block is written as a whole, so changing one item means reading all four first. With no
    // stored header, the other three are written as their defaults: setting index 1 stores
    // "kvx5xx", the new serial, "noSerial" and "noOption".
    ReturnStatus st = GetFlashProductInfoData(items[0], items[1], items[2], items[3], static_cast<int>(kInfoField));
    // A read that failed on the way (transfer, mode) left the other items empty: writing
    // them would wipe the stored identity. No block, a bad length or a bad CRC hold
    // nothing better than what was read.
    if (st != noError && st != errorCRC && st != errorCalConfigFileSize)
        return st;
    if (index > 3 || !text)
        return errorParameter;
    // Replaces just the chosen item, cut to 255 characters, which is what a stored field can hold.
    copyCut(items[index], text, strnlen(text, kInfoField - 1), static_cast<int>(kInfoField));
    return SetFlashProductInfoData(items[0], items[1], items[2], items[3]);
}

ReturnStatus FlashServices::GetFlashProductInfoItem(std::uint32_t index, char* text, int size)
{
    char items[4][1000];
    // Unlike the setter, this treats a bad CRC as a failure and leaves text untouched. The
    // 1000-byte buffers hold any stored field whole, so cutting happens only in the final copy to
    // the caller's size.
    if (ReturnStatus st = GetFlashProductInfoData(items[0], items[1], items[2], items[3], 1000); st != noError)
        return st;
    if (index > 3 || !text || size < 1)
        return errorParameter;
    copyCut(text, items[index], std::strlen(items[index]), size);
    return noError;
}

ReturnStatus FlashServices::MountFlash(std::uint32_t area, bool format)
{
    FlashFileSystem* fs = FileSystem(area);
    if (!fs)
        return errorFlashFileSystemNotMounted;
    std::string model;
    // A model name that can't be read is tolerated and becomes empty, whereas a failing serial
    // source below ends the mount with its status.
    try {
        model = wstring2string(usb_.GetDeviceNomenclature(true));
    } catch (...) {
        model.clear();
    }
    // Limits the model passed to Mount to 99 characters.
    model = model.substr(0, std::min<std::size_t>(model.size(), 99));
    std::string serial;
    if (ReturnStatus st = serial_(serial); st != noError)
        return st;
    return InFlashMode([&] { return fs->Mount(model, serial, format); });
}

ReturnStatus FlashServices::AddFlashFile(std::uint32_t area, const wchar_t* path, const char* name, bool commit)
{
    FlashFileSystem* fs = FileSystem(area);
    if (!fs)
        return errorFlashFileSystemNotMounted;
    std::string p;
    // The path is converted before InFlashMode is entered, so an unusable one is refused without
    // starting a flash operation.
    if (!narrow(path, p))
        return errorFlashFileSystemBadArgument;
    return InFlashMode([&] { return fs->AddFile(p, name, commit); });
}

ReturnStatus FlashServices::RetrievePathToFlashFile(std::uint32_t area, wchar_t* path, std::int32_t capacity,
                                                    const char* name)
{
    FlashFileSystem* fs = FileSystem(area);
    if (!fs)
        return errorFlashFileSystemNotMounted;
    return InFlashMode([&] { return fs->RetrievePathToFlashFile(path, capacity, name); });
}

ReturnStatus FlashServices::RetrieveFlashFile(std::uint32_t area, const wchar_t* destination, const char* name)
{
    FlashFileSystem* fs = FileSystem(area);
    if (!fs)
        return errorFlashFileSystemNotMounted;
    std::string p;
    if (!narrow(destination, p))
        return errorFlashFileSystemBadArgument;
    return InFlashMode([&] { return fs->RetrieveFile(p, name); });
}

ReturnStatus FlashServices::DeleteFlashFile(std::uint32_t area, const char* nameOrPattern)
{
    FlashFileSystem* fs = FileSystem(area);
    if (!fs)
        return errorFlashFileSystemNotMounted;
    return InFlashMode([&] { return fs->RemoveFile(nameOrPattern, true); });
}

ReturnStatus FlashServices::ExistFlashFile(std::uint32_t area, const char* name, bool* exists)
{
    FlashFileSystem* fs = FileSystem(area);
    if (!fs)
        return errorFlashFileSystemNotMounted;
    return InFlashMode([&] { return fs->ExistFile(name, exists); });
}

ReturnStatus FlashServices::GetFlashDirectory(std::uint32_t area, char* buffer, std::int32_t size)
{
    // Checked before the area lookup, so a null buffer reports errorParameter even when the area
    // has no file system.
    if (!buffer)
        return errorParameter;
    FlashFileSystem* fs = FileSystem(area);
    if (!fs)
        return errorFlashFileSystemNotMounted;
    return InFlashMode([&] { return fs->GetFileList(buffer, size); });
}

std::vector<std::string> FlashServices::ExpectedCalibrationFiles(const ArchiveExpectations& e)
{
    // These names apply to every instrument; the conditions below append more according to the
    // fitted hardware.
    std::vector<std::string> names = {"nj_lo1OutputPowerCC.fbt", "nj_lo1VcoCC.bin",          "nj_refOscCC.bin",
                                      "nj_rfspGainNormCC.bin",   "nj_rfspIFAttenCC.bin",     "nj_rfspIFVGACC.bin",
                                      "nj_prbsNormCalCC.bin",    "nj_rfspRF1dBAttenCC.bin",  "nj_ifChanRespCC.bin",
                                      "nj_rfspRF1dBAttenCC.bin", "nj_rfspRF20dBAttenCC.bin", "nj_lfspGainCC.bin",
                                      "nj_rfChanRespCC.bin"};
    // The comparison is strict: an instrument limited to exactly 4e9 doesn't get this file.
    if (e.maxFrequencyHz > 4e9)
        names.push_back("nj_prbsHighCalCC.bin");
    if (e.trackingGenerator)
        for (const char* n : {"nj_tgVcoCC.bin", "nj_tgFlatnessCC.bin", "nj_vnaOnePortCC.bin"})
            names.push_back(n);
    if (e.mfc) {
        // Adds five names, from xr_MFCGainConfig_A.csv to xr_MFCGainConfig_E.csv.
        for (char c = 'A'; c <= 'E'; ++c)
            names.push_back(std::string("xr_MFCGainConfig_") + c + ".csv");
        names.push_back("nj_rfspRF10dBAttenCC.bin");
    }
    if (e.boardRevision >= 11)
        names.push_back("nj_lo1VcoFreqOverride.bin");
    return names;
}

ReturnStatus FlashServices::ArchiveSystemFlash(const std::string& folder, const ArchiveExpectations& expect,
                                               std::string& missing)
{
    // Cleared before the checks, so an early error can't leave names from a previous run in
    // missing.
    missing.clear();
    // The family test comes first, so other product families get errorNotSupported rather than a
    // message about mounting.
    if (usb_.ProductFamily() != 1)
        return errorNotSupported;
    if (!systemFs_)
        return errorFlashFileSystemNotMounted;
    auto names = ExpectedCalibrationFiles(expect);
    return InFlashMode([&] { return systemFs_->Archive(folder, names, missing); });
}

ReturnStatus FlashServices::UpdateStrongbox(const std::uint8_t* data, std::int32_t length)
{
    if (!strongbox_)
        return errorNotSupported;
    // Refused before the cast to unsigned, where -1 would become a length of 4294967295.
    if (length < 0)
        return logged(errorParameter, " cDataManager::UpdateStrongbox(size=%d) returned %s (%d)", length,
                      statusText(errorParameter), static_cast<int>(errorParameter));
    ReturnStatus st = strongbox_->UpdateBlob(data, static_cast<std::uint32_t>(length));
    return logged(st, " cDataManager::UpdateStrongbox(size=%d) returned %s (%d)", length, statusText(st),
                  static_cast<int>(st));
}

ReturnStatus FlashServices::ReadStrongbox(std::uint8_t* buffer, std::int32_t* length)
{
    if (!strongbox_)
        return errorNotSupported;
    ReturnStatus st = strongbox_->ReadBlob(buffer, length);
    return logged(st, " cDataManager::ReadStrongbox() returned %s (%d)", statusText(st), static_cast<int>(st));
}

ReturnStatus FlashServices::UpdateStrongboxTimestamp(std::int64_t value)
{
    if (!strongbox_)
        return errorNotSupported;
    ReturnStatus st = strongbox_->UpdateTimestamp(value);
    // The cast to long long matches %lld, since std::int64_t may be a plain long on this platform.
    return logged(st, "cDataManager::UpdateStrongboxTimestamp(%lld) returned %s (%d)", static_cast<long long>(value),
                  statusText(st), static_cast<int>(st));
}

ReturnStatus FlashServices::ReadStrongboxTimestamp(std::int64_t* value)
{
    if (!strongbox_)
        return errorNotSupported;
    ReturnStatus st = strongbox_->ReadTimestamp(value);
    return logged(st, "cDataManager::ReadStrongboxTimestamp() returned %s (%d)", statusText(st), static_cast<int>(st));
}

ReturnStatus FlashServices::ClearStrongbox()
{
    if (!strongbox_)
        return errorNotSupported;
    // As with the other Strongbox calls, a failure is logged and its status still reaches the
    // caller, while an absent Strongbox returns above without a log line.
    ReturnStatus st = strongbox_->Clear();
    return logged(st, "cDataManager::ClearStrongbox() returned %s (%d)", statusText(st), static_cast<int>(st));
}

}  // namespace KVX_API
