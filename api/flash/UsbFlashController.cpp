/*
 * Runs page reads, page writes and sub-sector erases on the instrument's flash, each as one packet
 * exchange with the USB controller. An operation first checks its arguments, then takes the
 * capture mutex, lengthens the command time-out and builds its request between begin and finish.
 * xferPacket leaves the response in the same packet object, so the read methods check its word
 * count before they copy data out of it. Setting the MFC serial number is built from the erase and
 * the write, in that order.
 */
#include "api/flash/UsbFlashController.hpp"

#include <cstring>

#include "toolbelt/Log.hpp"
#include "kvxusb/Usb.hpp"
#include "toolbelt/GlobalMutex.hpp"
#include "api/usb/cUSBController.hpp"

namespace KVX_API {

namespace {

constexpr std::uint16_t kTerminator = 0xFFFF;
// Payload starts at word 5 in a response but at word 3 in a request, which has no error or aux
// word. The two directions therefore need different indices.
constexpr int kHeaderWords = 5;  // number, length, command, error, aux

// Raises the command-IN time-out for one slow flash exchange and restores it after.
class ScopedCommandTimeout {
public:
    ScopedCommandTimeout(cUSBController& usb, unsigned ms)
    {
        // Without a device or a command-IN endpoint ep_ stays null, and the destructor then has
        // nothing to restore.
        if (kvx::usb::Device* d = usb.UsbDevice())
            if ((ep_ = d->commandIn()))
                previous_ = ep_->timeoutMs.exchange(ms);
    }
    ~ScopedCommandTimeout()
    {
        if (ep_)
            ep_->timeoutMs.store(previous_);
    }

private:
    kvx::usb::Endpoint* ep_ = nullptr;
    unsigned previous_ = 0;
};

// Leaves word 1 open, because the length is known only once finish has run. Reading and advancing
// the counter are two separate steps, so callers hold the capture mutex. Only the low 16 bits are
// sent: counter 65,536 goes out as 0.
void begin(cUSBController& usb, FX3Packet& p, std::uint16_t command)
{
    std::uint32_t n = usb.PacketCounter();
    usb.SetPacketCounter(n + 1);
    p.words[0] = static_cast<std::uint16_t>(n);
    p.words[2] = command;
    p.count = 3;
}

// The length is in bytes and includes the header and the terminator. A single-page read has 3
// header words, the page and the terminator, so 5 words give a length of 10.
void finish(FX3Packet& p)
{
    p.words[p.count++] = kTerminator;
    p.words[1] = static_cast<std::uint16_t>(2 * p.count);
}

}  // namespace

ReturnStatus UsbFlashController::ReadFlashPage(std::uint32_t page, std::uint8_t* buffer, std::uint32_t type)
{
    // The page number travels in one 16-bit word, so a larger one would be cut to a different
    // page.
    if (!buffer || page > 0xFFFF)
        return errorParameter;
    ScopedGlobalMutex hold(UsbCaptureMutex(), "ReadFlashPage");
    // Declared after the mutex guard and so destroyed before it: the old time-out is back in place
    // before another thread can start an exchange.
    ScopedCommandTimeout timeout(usb_, kPageTimeoutMs);
    FX3Packet p;
    begin(usb_, p, type ? cmdMFCRdFl : cmdRdFlash);
    p.words[p.count++] = static_cast<std::uint16_t>(page);
    finish(p);
    // The response must carry the whole page.
    if (!usb_.xferPacket(p, false) || p.count < kHeaderWords + 128) {
        KVX_LOG(LOG_ERROR, "-cUSBController::ReadFlashPage - page %u type %u - FAILED", page, type);
        return errorFlashReadFailure;
    }
    // Each word holds its first byte in the low half: 0x1234 becomes 0x34, then 0x12.
    for (int i = 0; i < 128; ++i) {
        buffer[2 * i] = static_cast<std::uint8_t>(p.words[kHeaderWords + i]);
        buffer[2 * i + 1] = static_cast<std::uint8_t>(p.words[kHeaderWords + i] >> 8);
    }
    return noError;
}

ReturnStatus UsbFlashController::ReadFlashPages(std::uint32_t firstPage, std::uint32_t* buffer, std::uint32_t count)
{
    if (!usb_.ExtendedPackets()) {
        KVX_LOG(LOG_USBFLASH, "-cUSBController::ReadFlashPages() not supported");
        return errorParameter;
    }
    // At most 11 pages go in one exchange, and the range may end at page 65,535: first page 65,535
    // passes with a count of 1 and fails with 2.
    if (count >= 12 || count == 0 || !buffer || firstPage + count > 0x10000) {
        KVX_LOG(LOG_USBFLASH, "-cUSBController::ReadFlashPages(startPage=%u, numPages=%u), too many pages", firstPage,
                count);
        return errorParameter;
    }
    ScopedGlobalMutex hold(UsbCaptureMutex(), "ReadFlashPages");
    ScopedCommandTimeout timeout(usb_, kPageTimeoutMs);
    FX3Packet p;
    begin(usb_, p, cmdRdPages);
    p.words[p.count++] = static_cast<std::uint16_t>(firstPage);
    p.words[p.count++] = static_cast<std::uint16_t>(count);
    finish(p);
    // One extra word, the byte-order flag, stands between the header and the pages. For 11 pages
    // the response needs 5 + 1 + 1,408 = 1,414 words.
    const int need = kHeaderWords + 1 + static_cast<int>(count) * 128;
    if (!usb_.xferPacket(p, false) || p.count < need)
        return errorFlashReadFailure;
    const bool swap = p.words[kHeaderWords] != 0;
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < count * 128; ++i) {
        std::uint16_t w = p.words[kHeaderWords + 1 + i];
        bytes[2 * i] = static_cast<std::uint8_t>(w);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
    }
    // The firmware may answer in the other byte order of its 32-bit words.
    if (swap)
        for (std::uint32_t i = 0; i < count * 64; ++i)
            buffer[i] = __builtin_bswap32(buffer[i]);
    return noError;
}

ReturnStatus UsbFlashController::WriteFlashPage(std::uint32_t page, const std::uint8_t* buffer, std::uint32_t type)
{
    if (!buffer || page > 0xFFFF)
        return errorParameter;
    bool erased = true;
    for (int i = 0; i < 256 && erased; ++i)
        erased = buffer[i] == 0xFF;
    // Success here means that nothing was sent, so a page still holding older data keeps it.
    // Callers erase the sub-sector before they rewrite its pages.
    if (erased) {
        KVX_LOG(LOG_USBFLASH, "-cUSBController::WriteFlashPage - page %u  bytes %d  total %d  type %u  EMPTY PAGE",
                page, 256, 256, type);
        return noError;
    }
    ScopedGlobalMutex hold(UsbCaptureMutex(), "WriteFlashPage");
    ScopedCommandTimeout timeout(usb_, kPageTimeoutMs);
    FX3Packet p;
    begin(usb_, p, type ? cmdMFCWrFl : cmdWrFlash);
    // The byte count, CRC and page number precede the data. With the 3 header words, 128 data
    // words and the terminator the request is 135 words, or 270 bytes.
    p.words[p.count++] = 256;
    p.words[p.count++] = usb_.FlashPageCrc(buffer);
    p.words[p.count++] = static_cast<std::uint16_t>(page);
    for (int i = 0; i < 128; ++i)
        p.words[p.count++] = static_cast<std::uint16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
    finish(p);
    if (!usb_.xferPacket(p, false)) {
        KVX_LOG(LOG_ERROR, "-cUSBController::WriteFlashPage - page %u  bytes %d  total %d  type %u - FAILED", page, 256,
                256, type);
        return errorFlashWriteFailure;
    }
    return noError;
}

ReturnStatus UsbFlashController::EraseFlashSubSectors(std::uint32_t first, std::uint32_t last, std::uint32_t type)
{
    // Both ends are included, so first equal to last erases a single sub-sector.
    if (last < first || last > 0xFFFF)
        return errorParameter;
    KVX_LOG(LOG_USBFLASH, "-cUSBController::EraseFlashSubSectors(%u..%u type %u)", first, last, type);
    ScopedGlobalMutex hold(UsbCaptureMutex(), "EraseFlashSubSectors");
    ScopedCommandTimeout timeout(usb_, kEraseTimeoutMs);
    FX3Packet p;
    begin(usb_, p, type ? cmdMFCErFl : cmdErSect);
    p.words[p.count++] = static_cast<std::uint16_t>(first);
    p.words[p.count++] = static_cast<std::uint16_t>(last);
    finish(p);
    if (!usb_.xferPacket(p, false)) {
        KVX_LOG(LOG_ERROR, "-cUSBController::EraseFlashSubSectors(%u..%u type %u) - FAILED", first, last, type);
        return errorFlashWriteFailure;
    }
    KVX_LOG(LOG_USBFLASH, "-cUSBController::EraseFlashSubSectors(%u..%u type %u) - DONE", first, last, type);
    return noError;
}

ReturnStatus UsbFlashController::SetMFCSerialNumber(const char* text)
{
    if (!text)
        return errorParameter;
    KVX_LOG(LOG_USBFLASH, "SetMFCSerialNumber(%s)", text);
    std::size_t len = strnlen(text, 128);
    // A result of 128 means no terminator was found in the first 128 bytes. The longest accepted
    // text has 127 characters and its terminator lands at byte 127.
    if (len >= 128) {
        KVX_LOG(LOG_ERROR, "SetMFCSerialNumber(%.127s), length too long: %d", text,
                static_cast<int>(std::strlen(text)));
        return errorParameter;
    }
    std::uint8_t page[256];
    std::memset(page, 0xFF, sizeof page);
    std::memcpy(page, text, len + 1);
    // Computed after the fill and the copy, because the CRC covers the padding as well as the
    // text. "ABC" takes bytes 0 to 3, and bytes 4 to 251 stay 0xFF.
    flash::putU32(page + 252, flash::crc32(page, 252));
    // Flash is erased by whole sub-sectors, so anything else stored in this one goes too; only the
    // serial page is written again.
    const std::uint32_t subsector = kMfcSerialPage / flash::kPagesPerSubsector;
    if (ReturnStatus st = EraseFlashSubSectors(subsector, subsector, 1); st != noError) {
        KVX_LOG(LOG_ERROR, "SetMFCSerialNumber(%s), erase sector %d failed, error %d", text,
                static_cast<int>(subsector), static_cast<int>(st));
        return st;
    }
    // By now the old serial number is erased. After a failure here the whole method has to be run
    // again, not just the write.
    if (ReturnStatus st = WriteFlashPage(kMfcSerialPage, page, 1); st != noError) {
        KVX_LOG(LOG_ERROR, "SetMFCSerialNumber(%s), write page %d failed, error %d", text,
                static_cast<int>(kMfcSerialPage), static_cast<int>(st));
        return st;
    }
    return noError;
}

bool UsbFlashController::ChangeControllerMode(std::uint32_t mode) { return usb_.ChangeControllerMode(mode); }
bool UsbFlashController::SupportsExtendedPackets() { return usb_.ExtendedPackets(); }
std::uint32_t UsbFlashController::GetProductFamily() { return usb_.ProductFamily(); }
GlobalMutex* UsbFlashController::CaptureMutex() { return &UsbCaptureMutex(); }

}  // namespace KVX_API
