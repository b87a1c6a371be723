#pragma once
// The instrument's flash objects as the connection object owns them, and the services it
// offers on them: product information in cal-config block 0, cal-config erase, the two flash
// file systems (area 1 = MFC, any other value = system) bracketed by the controller's flash
// mode, the system-flash archive and the Strongbox.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/flash/FlashDevice.hpp"
#include "api/flash/FlashFileSystem.hpp"
#include "api/flash/Strongbox.hpp"
#include "api/flash/UsbFlashController.hpp"

namespace KVX_API {

class cUSBController;

class FlashServices {
public:
    // What connect knows about the instrument when it builds the flash objects.
    struct Instrument {
        std::uint32_t productFamily = 1;
        std::uint16_t productId = 0xA500;
        bool extendedBoard = false;
        bool mfcPresent = false;
        int mfcBoardRevision = 0;  // 0: the MFC flash is kept in a file
        bool minimalConnect = false;
    };
    // What decides the list of expected calibration files of an archive.
    struct ArchiveExpectations {
        double maxFrequencyHz = 0;
        bool trackingGenerator = false;
        bool mfc = false;
        int boardRevision = 0;
    };
    using SerialSource = std::function<ReturnStatus(std::string&)>;

    // serial: the instrument's serial number for the cache folder (defaults to the
    // controller's USB serial).
    explicit FlashServices(cUSBController& usb, SerialSource serial = {});
    // File-backed devices save their images.
    ~FlashServices();
    FlashServices(const FlashServices&) = delete;
    FlashServices& operator=(const FlashServices&) = delete;

    // Builds the devices, Strongbox and file systems and mounts the system area. The mount
    // result is returned for the log; the connection goes on regardless.
    ReturnStatus CreateAtConnect(const Instrument& instrument);

    ReturnStatus EraseCalConfig(std::uint32_t block);
    ReturnStatus SetFlashProductInfoData(const char* model, const char* productSerial, const char* boardSerial,
                                         const char* options);
    ReturnStatus GetFlashProductInfoData(char* model, char* productSerial, char* boardSerial, char* options,
                                         int length);
    ReturnStatus SetFlashProductInfoItem(std::uint32_t index, const char* text);
    ReturnStatus GetFlashProductInfoItem(std::uint32_t index, char* text, int size);

    ReturnStatus MountFlash(std::uint32_t area, bool format);
    ReturnStatus AddFlashFile(std::uint32_t area, const wchar_t* path, const char* name, bool commit);
    ReturnStatus RetrievePathToFlashFile(std::uint32_t area, wchar_t* path, std::int32_t capacity, const char* name);
    ReturnStatus RetrieveFlashFile(std::uint32_t area, const wchar_t* destination, const char* name);
    ReturnStatus DeleteFlashFile(std::uint32_t area, const char* nameOrPattern);
    ReturnStatus ExistFlashFile(std::uint32_t area, const char* name, bool* exists);
    ReturnStatus GetFlashDirectory(std::uint32_t area, char* buffer, std::int32_t size);
    ReturnStatus ArchiveSystemFlash(const std::string& folder, const ArchiveExpectations& expect, std::string& missing);
    static std::vector<std::string> ExpectedCalibrationFiles(const ArchiveExpectations& expect);

    ReturnStatus UpdateStrongbox(const std::uint8_t* data, std::int32_t length);
    ReturnStatus ReadStrongbox(std::uint8_t* buffer, std::int32_t* length);
    ReturnStatus UpdateStrongboxTimestamp(std::int64_t value);
    ReturnStatus ReadStrongboxTimestamp(std::int64_t* value);
    ReturnStatus ClearStrongbox();

    FlashFileSystem* FileSystem(std::uint32_t area) { return area == 1 ? mfcFs_.get() : systemFs_.get(); }
    FlashDevice* SystemDevice() { return systemDevice_.get(); }
    FlashDevice* MfcDevice() { return mfcDevice_.get(); }
    Strongbox* GetStrongbox() { return strongbox_.get(); }
    FlashController& Controller() { return controller_; }

    // Runs body between the controller's flash mode and run mode: 3006 (body not run) when
    // flash mode is refused, 3007 in place of body's status when run mode is refused.
    template <class Body> ReturnStatus InFlashMode(Body body)
    {
        if (!controller_.ChangeControllerMode(1))
            return errorChangeToFlashMode;
        ReturnStatus st = body();
        if (!controller_.ChangeControllerMode(0))
            st = errorChangeToRunMode;
        return st;
    }

private:
    ReturnStatus logged(ReturnStatus st, const char* format, ...) __attribute__((format(printf, 3, 4)));

    cUSBController& usb_;
    UsbFlashController controller_;
    SerialSource serial_;
    std::unique_ptr<FlashDevice> systemDevice_;
    std::unique_ptr<FlashDevice> mfcDevice_;
    std::unique_ptr<FlashFileSystem> systemFs_;
    std::unique_ptr<FlashFileSystem> mfcFs_;
    std::unique_ptr<Strongbox> strongbox_;
    std::atomic<bool> productInfoLogged_ {false};
};

}  // namespace KVX_API
