#pragma once
// The flash page operations of the instrument's USB controller: page read (one, or up to 11
// with extended packets), page write with the flash-page CRC, sub-sector erase, each for the
// system flash (type 0) or the MFC flash (type 1), and the controller's flash/run mode.
#include "api/flash/FlashController.hpp"

namespace KVX_API {

class cUSBController;

class UsbFlashController : public FlashController {
public:
    static constexpr unsigned kPageTimeoutMs = 10000;
    static constexpr unsigned kEraseTimeoutMs = 250000;

    explicit UsbFlashController(cUSBController& controller) : usb_(controller) {}

    ReturnStatus ReadFlashPage(std::uint32_t page, std::uint8_t* buffer, std::uint32_t type) override;
    ReturnStatus ReadFlashPages(std::uint32_t firstPage, std::uint32_t* buffer, std::uint32_t count) override;
    // An erased page (all 0xFF) is not sent: programming it would change nothing.
    ReturnStatus WriteFlashPage(std::uint32_t page, const std::uint8_t* buffer, std::uint32_t type) override;
    ReturnStatus EraseFlashSubSectors(std::uint32_t first, std::uint32_t last, std::uint32_t type) override;
    bool ChangeControllerMode(std::uint32_t mode) override;
    bool SupportsExtendedPackets() override;
    std::uint32_t GetProductFamily() override;
    GlobalMutex* CaptureMutex() override;

    // The MFC module's serial number page (MFC page 2048): the text with its terminator,
    // 0xFF up to byte 251, then the CRC-32 of bytes 0 to 251. At most 127 characters.
    static constexpr std::uint32_t kMfcSerialPage = 2048;
    ReturnStatus SetMFCSerialNumber(const char* text);

private:
    cUSBController& usb_;
};

}  // namespace KVX_API
