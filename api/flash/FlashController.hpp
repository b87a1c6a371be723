#pragma once
// What the flash layer needs of the instrument's USB controller: page transfers, sub-sector
// erase and the flash/run mode switch. UsbFlashController adapts the USB controller to it.
#include <cstdint>

#include "api/flash/FlashFormat.hpp"

namespace KVX_API {

class GlobalMutex;

class FlashController {
public:
    virtual ~FlashController() = default;
    // type: 0 system flash, 1 MFC flash.
    virtual ReturnStatus ReadFlashPage(std::uint32_t page, std::uint8_t* buffer, std::uint32_t type) = 0;
    // Up to 11 consecutive system-flash pages in one exchange (extended packets only).
    virtual ReturnStatus ReadFlashPages(std::uint32_t firstPage, std::uint32_t* buffer, std::uint32_t count) = 0;
    virtual ReturnStatus WriteFlashPage(std::uint32_t page, const std::uint8_t* buffer, std::uint32_t type) = 0;
    virtual ReturnStatus EraseFlashSubSectors(std::uint32_t first, std::uint32_t last, std::uint32_t type) = 0;
    // 1 flash mode, 0 run mode; false when the controller refuses.
    virtual bool ChangeControllerMode(std::uint32_t mode) = 0;
    virtual bool SupportsExtendedPackets() = 0;
    virtual std::uint32_t GetProductFamily() = 0;
    // The controller's own cross-process mutex (CVN_USB_CAPTURE), held around multi-step
    // flash work that must not interleave with other USB traffic; null when there is none.
    virtual GlobalMutex* CaptureMutex() { return nullptr; }
};

}  // namespace KVX_API
