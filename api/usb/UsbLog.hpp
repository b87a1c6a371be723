#pragma once
// Log and option access for the USB transport and the status lookup. The mask test comes
// first and costs one shared-memory read; formatting happens only for enabled categories.
#include <cstdint>

namespace KVX_API::usblog {

// Log-mask bits used by this layer.
inline constexpr std::uint64_t kError = 1ull << 0;
inline constexpr std::uint64_t kStrongbox = 1ull << 1;
inline constexpr std::uint64_t kTrace = 1ull << 2;
inline constexpr std::uint64_t kEvent = 1ull << 4;
inline constexpr std::uint64_t kUsbCtrl = 1ull << 7;
inline constexpr std::uint64_t kUsbDetail = 1ull << 8;
inline constexpr std::uint64_t kConnection = 1ull << 9;
inline constexpr std::uint64_t kUsbFlash = 1ull << 10;
inline constexpr std::uint64_t kLoLock = 1ull << 12;
inline constexpr std::uint64_t kRegister = 1ull << 17;
inline constexpr std::uint64_t kAuxData = 1ull << 20;
// Every category but errors and the blob store.
inline constexpr std::uint64_t kAllButError = 0xFFFFFFFFFFFFFFFCull;

// Option-mask bits that change USB behaviour.
inline constexpr std::uint64_t kOptLimitUsbSearchMru = 1ull << 5;
inline constexpr std::uint64_t kOptMinimalConnect = 1ull << 6;
inline constexpr std::uint64_t kOptAllowConnectAllModels = 1ull << 7;
inline constexpr std::uint64_t kOptDisableWriteRegisterOverlapped = 1ull << 25;
inline constexpr std::uint64_t kOptFx3Profile = 1ull << 41;
inline constexpr std::uint64_t kOptIgnoreErrorsOnConnect = 1ull << 43;
inline constexpr std::uint64_t kOptBypassCalFiles = 1ull << 46;
inline constexpr std::uint64_t kOptBypassRebootOnConnect = 1ull << 49;

bool enabled(std::uint64_t mask);
bool option(std::uint64_t mask);
void write(std::uint64_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace KVX_API::usblog

#define KVX_USBLOG(mask, ...)                                   \
    do {                                                        \
        if (::KVX_API::usblog::enabled(mask))                   \
            ::KVX_API::usblog::write((mask), __VA_ARGS__);      \
    } while (0)
