/*
 * Forwards the USB layer's log and option queries to the global logger. KVX_USBLOG calls enabled
 * before write, because write makes no mask test of its own.
 */
#include "usb/UsbLog.hpp"

#include <cstdarg>

#include "toolbelt/GlobalLogger.hpp"
#include "toolbelt/LogBits.hpp"

namespace KVX_API::usblog {

// The header repeats the logger's bit values so that its users need not include the logger. These
// checks stop the build when one side changes without the other.
static_assert(kError == LOG_ERROR && kStrongbox == LOG_STRONGBOX && kTrace == LOG_TRACE && kEvent == LOG_EVENT &&
              kUsbCtrl == LOG_USBCTRL && kUsbDetail == LOG_USBDETAIL && kConnection == LOG_CONNECTION &&
              kUsbFlash == LOG_USBFLASH && kLoLock == LOG_LOLOCK && kRegister == LOG_REGISTER &&
              kAuxData == LOG_AUX_DATA);
static_assert(kOptLimitUsbSearchMru == OPT_LIMIT_USB_SEARCH_MRU && kOptMinimalConnect == OPT_MINIMAL_CONNECT &&
              kOptAllowConnectAllModels == OPT_ALLOW_CONNECT_ALL_MODELS &&
              kOptDisableWriteRegisterOverlapped == DISABLE_WRITE_REGISTER_OVERLAPPED &&
              kOptFx3Profile == OPT_FX3_PROFILE && kOptIgnoreErrorsOnConnect == OPT_IGNORE_ERRORS_ON_CONNECT &&
              kOptBypassCalFiles == OPT_BYPASS_CAL_FILES && kOptBypassRebootOnConnect == OPT_BYPASS_REBOOT_ON_CONNECT);

bool enabled(std::uint64_t mask) { return GLOGGER().isSetCurrentLogMask(mask); }
bool option(std::uint64_t mask) { return GLOGGER().isSetCurrentOptionMask(mask); }

void write(std::uint64_t mask, const char* format, ...) {
    va_list args;
    va_start(args, format);
    GLOGGER().logMessageV(mask, format, args);
    va_end(args);
}

}  // namespace KVX_API::usblog
