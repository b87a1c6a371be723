#pragma once
// The cross-process mutex that serialises every flash file system operation and the
// calibration cache's list update of all processes ("CVN_USB_CAPTURE_FLASH").
#include "toolbelt/GlobalMutex.hpp"

namespace KVX_API {

GlobalMutex& FlashCaptureMutex();

}  // namespace KVX_API
