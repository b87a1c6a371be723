#pragma once
// The controller's names for the USB device layer: one instrument device, and the FX3
// bootloaders on the bus. The layer itself lives in KvxUsb (platform/usb).
#include "kvxusb/Usb.hpp"

namespace KVX_API {

using cUsbDevice = kvx::usb::Device;
using cUsbController = kvx::usb::BootloaderEnumerator;

}  // namespace KVX_API
