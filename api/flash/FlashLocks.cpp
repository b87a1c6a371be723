/*
 * Hands out one process-wide GlobalMutex object, built on first use.
 */
#include "api/flash/FlashLocks.hpp"

namespace KVX_API {

GlobalMutex& FlashCaptureMutex()
{
    static GlobalMutex mutex(L"CVN_USB_CAPTURE_FLASH");
    return mutex;
}

}  // namespace KVX_API
