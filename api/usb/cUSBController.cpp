/*
 * Talks to the instrument in packets of 16-bit words and builds register access, block storage,
 * run control, device search and diagnostics on that exchange. A request is assembled by
 * BuildPacket, optional payload words and FinishPacket, then xferPacket sends it and overwrites
 * the same object with the response. Operations that exchange packets hold one global mutex and
 * call each other while holding it. Connect settles the packet size and the overlapped-write
 * ability that later register writes depend on. Streaming data does not pass through here: Run and
 * Stop only switch the producer together with the device.
 */
#include "api/usb/cUSBController.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kvx_status.h"
#include "kvxusb/Usb.hpp"
#include "platform/clock.hpp"
#include "platform/file_io.hpp"
#include "platform/settings.hpp"
#include "common/rfcontrol_base.hpp"
#include "common/scratch_cells.hpp"
#include "toolbelt/GlobalMutex.hpp"
#include "api/frames/Producer.hpp"
#include "api/usb/SerialText.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

// The mutex is created on the first call, which the language makes thread-safe, and every
// controller in the process shares it. Locks nest, for example Connect, then GetVersion, then
// xferPacket, so the owning thread must be able to take it again.
GlobalMutex& UsbCaptureMutex()
{
    static GlobalMutex m(L"CVN_USB_CAPTURE");
    return m;
}

namespace {

constexpr std::uint16_t kTerminator = 0xFFFF;
// The position in this table is the family number that setProduct stores and Connect compares with
// kFamily500. The two tables below use the same index, so all three must keep the same order.
constexpr std::uint16_t kProductIds[2] = {kvx::usb::kProductFamily300, kvx::usb::kProductFamily500};
constexpr bool kResetOnConnect[2] = {true, true};
constexpr bool kControllerLogReadable[2] = {false, true};
constexpr const char* kMostRecentFile = "nj_most_recent_connected_instrument.txt";
constexpr std::size_t kLogBufferBytes = 20000;

// Indexed by command number. An entry added or moved here must keep its place equal to the number
// it shows.
constexpr const char* kCommandNames[31] = {
    " 0:Unknown", " 1:Run    ", " 2:Stop   ", " 3:GetRev ", " 4:RdReg  ", " 5:WrReg  ", " 6:WrFlash", " 7:RdFlash",
    " 8:Abort  ", " 9:ErFlash", "10:ErSect ", "11:Mode   ", "12:RdGPIO ", "13:WrGPIO ", "14:CfgFPGA", "15:GetTick",
    "16:WrBkHdr", "17:RdBkHdr", "18:WrBkDta", "19:RdBkDta", "20:ErBkDta", "21:WrSPIRg", "22:Echo   ", "23:GetPOST",
    "24:WaitLO1", "25:ReadAux", "26:MFCErFl", "27:MFCWrFl", "28:MFCRdFl", "29:RdPages", "30:WrRegOv",
};

// Entries must be upper case, because knownModel raises only its argument before an exact
// comparison.
constexpr const char* kKnownModels[] = {
    "KVX306",  "KVX306B", "KVX306B-SMA", "KVX503A", "KVX507A", "KVX603A", "KVX607A", "KVX503B", "KVX507B", "KVX603B",
    "KVX607B", "KVX513A", "KVX518A",     "KVX526A", "KVX532A", "KVX613A", "KVX618A", "KVX626A", "KVX632A", "KVX513B",
    "KVX518B", "KVX526B", "KVX532B",     "KVX613B", "KVX618B", "KVX626B", "KVX632B", "KVX500P",
};

// Takes a copy because it changes the text. The whole name has to match: "kvx306b" is found, while
// a name with an extra suffix that is not in the table is not.
bool knownModel(std::string upper)
{
    // The cast to unsigned char is required, since std::toupper is undefined for negative char
    // values.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::any_of(std::begin(kKnownModels), std::end(kKnownModels), [&](const char* m) { return upper == m; });
}

// Widens byte by byte without decoding, so it is meant for ASCII text such as a model name.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Reads the most-recent-instrument file; nullopt-like false when it cannot be opened.
enum class FileRead { Missing, Error, Ok };

// The first line becomes the model and the second the serial number; later lines are ignored. A
// file without a newline is an Error, but the second line may lack its own, because substr with
// npos takes the rest. Both outputs stay untouched unless the result is Ok.
FileRead readMostRecent(std::string& nomenclature, std::string& serial)
{
    // Two short lines; anything much larger is not this file.
    kvx::platform::FileBytes file = kvx::platform::readRegularFile(kvx::platform::nightjarDir() / kMostRecentFile, 65536);
    if (file.result == kvx::platform::FileBytes::Missing)
        return FileRead::Missing;
    if (file.result != kvx::platform::FileBytes::Read)
        return FileRead::Error;
    const std::string& text = file.bytes;
    auto eol = text.find('\n');
    if (eol == std::string::npos)
        return FileRead::Error;
    nomenclature = text.substr(0, eol);
    auto rest = text.substr(eol + 1);
    serial = rest.substr(0, rest.find('\n'));
    // Accepts files with CR LF line ends: "KVX306B\r" becomes "KVX306B". Without this the exact
    // comparison in Search would fail.
    for (auto* s : {&nomenclature, &serial})
        if (!s->empty() && s->back() == '\r')
            s->pop_back();
    return FileRead::Ok;
}

}  // namespace

// Numbers above 30 map to entry 0, so the result is never null and can go straight into a log
// format.
const char* FX3CommandName(unsigned command) { return command < 31 ? kCommandNames[command] : kCommandNames[0]; }

// ---- construction -------------------------------------------------------------------

cUSBController::cUSBController(DataManagerBase* owner, const StreamingParameters* params)
    : owner_(owner), params_(params)
{
    {
        // The producer is created before the device because the removal handler installed below
        // needs it.
        ScopedGlobalMutex lock(UsbCaptureMutex(), "cUSBController::initialize_Stream");
        producer_ = Producer::Create(params_);
    }
    {
        ScopedGlobalMutex lock(UsbCaptureMutex(), "cUSBController::initialize");
        auto backend = kvx::usb::currentBackend();
        device_ = backend->createDevice();
        bootloaders_ = backend->createBootloaderEnumerator();
        Producer* producer = producer_.get();
        producer->SetDevice(device_.get());
        // The handler keeps a plain pointer to the producer, so it must be cleared before the
        // producer is destroyed. The destructor does that first.
        device_->setRemovalHandler([producer] { producer->SetDisconnected(true, errorDisconnectedDeviceRemoved); });
        // Builds the table for FlashPageCrc, highest bit first. Because the XOR comes before the
        // shift, 0x006C takes effect as 0x00D8: entry 1 starts as 0x0100, reaches 0x8000 after
        // seven shifts, and ends as 0x00D8.
        for (int i = 0; i < 256; ++i) {
            std::uint16_t c = static_cast<std::uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b) {
                if (c & 0x8000)
                    c ^= 0x006C;
                c = static_cast<std::uint16_t>(c << 1);
            }
            crcTable_[i] = c;
        }
    }
    // Echo comes first because xferPacket accepts a mismatched reply to it, which clears out a
    // response left from earlier use before the model is read. Virtual calls made in a constructor
    // run this class's versions, so overrides of a derived controller do not take part here.
    // Failures are not fatal: the model then becomes the placeholder.
    if (!LogOption(OPT_MINIMAL_CONNECT)) {
        Echo();
        GetDeviceNomenclature(false);
    }
}

cUSBController::~cUSBController()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "~cUSBController");
    // The order matters. The handler refers to the producer, and the producer was given a pointer
    // to the device, so the handler goes first, then the producer, then the device.
    if (device_)
        device_->setRemovalHandler(nullptr);
    bootloaders_.reset();
    producer_.reset();
    device_.reset();
}

// ---- packets ------------------------------------------------------------------------

void cUSBController::BuildPacket(FX3Packet& p, std::uint16_t command, std::initializer_list<std::uint16_t> payload)
{
    // Word 0 is a running number, cut to 16 bits, that xferPacket compares with the reply. Word 2
    // is the command. Word 1, the length, is left for FinishPacket because callers may still
    // append payload words at p.count.
    p.words[0] = static_cast<std::uint16_t>(packetCounter_++);
    p.words[2] = command;
    p.count = 3;
    for (auto w : payload)
        p.words[p.count++] = w;
}

// Must be the last step before xferPacket, after all payload has been added. The length counts
// bytes of the whole packet, header and terminator included: an Echo has three header words and
// the terminator, so word 1 becomes 8. Callers must bound their payload beforehand.
void cUSBController::FinishPacket(FX3Packet& p)
{
    p.words[p.count++] = kTerminator;
    p.words[1] = static_cast<std::uint16_t>(2 * p.count);
}

// In the response, word 0 repeats the packet number, word 2 the command, word 3 is an error code
// and word 4 an auxiliary value. Except for Echo, true means that both transfers worked, the
// header matched and no error remained. After false the packet may hold anything from the request
// to a partial reply. With waitLock set, the lock outcome of a valid reply is stored in
// waitLockOk_ and waitLockValue_, apart from the return value.
bool cUSBController::xferPacket(FX3Packet& p, bool waitLock)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "xferPacket");
    // The limit is in bytes, so a packet holds 512 words normally and 1536 once Connect has found
    // extended packets.
    const int maxLen = extendedPackets_ ? 3072 : 1024;
    const unsigned cmd = p.words[2];
    const unsigned pkt = p.words[0];
    const unsigned bytes = p.words[1];
    if (cmd < 1 || cmd > 30) {
        KVX_LOG(LOG_ERROR, "-cUSBController::xferPacket() - Invalid command - Send Cmd:%d, Pkt:%d, Bytes:%d/%d", cmd,
                pkt, bytes, maxLen);
        return false;
    }
    const char* name = FX3CommandName(cmd);
    KVX_LOG(LOG_USBCTRL, "-cUSBController::xferPacket() - Send[%s] Pkt:%5d, Bytes:%4d/%d%s", name, pkt, bytes, maxLen,
            waitLock ? ", WaitLock" : "");
    kvx::usb::Endpoint* out = device_ ? device_->commandOut() : nullptr;
    if (!out) {
        KVX_LOG(LOG_ERROR, "-cUSBController::xferPacket() - ERROR endpoint is null - Send[%s], Pkt:%d, Bytes:%d/%d",
                name, pkt, bytes, maxLen);
        return false;
    }
    if (static_cast<int>(bytes) > maxLen) {
        KVX_LOG(LOG_ERROR,
                "-cUSBController::xferPacket() - ERROR unexpected packet size - too large - Send[%s], Bytes:%d, "
                "Pkt:%d, bufLen:%d, maxLen:%d",
                name, bytes, pkt, p.count * 2, maxLen);
        return false;
    }

    // Whatever lies behind the terminator of a full-length transfer is zero.
    std::uint8_t buf[3072] = {};
    // The clamp keeps the copy inside the buffer whatever p.count says. The length sent comes from
    // word 1, not from this count.
    const int inUse = std::clamp(p.count, 0, maxLen / 2);
    // Words travel low byte first: 0x1234 is sent as 34 12. The response is decoded the same way
    // below.
    for (int i = 0; i < inUse; ++i) {
        buf[2 * i] = static_cast<std::uint8_t>(p.words[i]);
        buf[2 * i + 1] = static_cast<std::uint8_t>(p.words[i] >> 8);
    }
    // Packets under 1024 bytes go out at their exact size and larger ones at the full limit. In
    // extended mode a packet of 1500 bytes is therefore sent as 3072, with zeros after the
    // terminator.
    std::size_t outLen = bytes < 1024 ? bytes : static_cast<std::size_t>(maxLen);
    bool xferOk = device_->transfer(out, buf, outLen);
    // A failed send does not return yet. The response is still read, and xferOk carries the
    // failure to the final check.
    if (!xferOk)
        KVX_LOG(LOG_ERROR, "-cUSBController::xferPacket - ERROR, outbound transfer failed");

    kvx::usb::Endpoint* in = device_->commandIn();
    // Goes in as the buffer size and is used afterwards as the number of bytes received, which
    // limits the copy below.
    std::size_t inLen = static_cast<std::size_t>(maxLen);
    const bool inOk = in && device_->transfer(in, buf, inLen);
    if (!inOk) {
        KVX_LOG(LOG_ERROR, "-cUSBController::xferPacket - ERROR, inbound transfer failed");
        xferOk = false;
    }

    // Copy back no more than the response claims, the buffer holds and (after a good IN
    // transfer) the device actually sent.
    const unsigned claimed = static_cast<unsigned>(buf[2] | (buf[3] << 8)) / 2;
    unsigned words = std::min<unsigned>(claimed, static_cast<unsigned>(maxLen / 2));
    // A reply that claims 20 bytes but arrived with only 12 gives 6 words, not 10. Callers rely on
    // p.count to know which words are real.
    if (inOk)
        words = std::min<unsigned>(words, static_cast<unsigned>(inLen / 2));
    for (unsigned i = 0; i < words; ++i)
        p.words[i] = static_cast<std::uint16_t>(buf[2 * i] | (buf[2 * i + 1] << 8));
    p.count = static_cast<std::int32_t>(words);

    if (!inOk) {
        // No response: the buffer holds only what was sent, so there is nothing to match.
        if (waitLock) {
            // 65535 marks a wait whose result is unknown because the exchange failed. After a lock
            // timeout the value is the mask sent by the device instead.
            waitLockOk_ = false;
            waitLockValue_ = 65535;
        }
        KVX_LOG(LOG_ERROR, "-cUSBController::xferPacket() - Recv[%s] Pkt:%5d, Bytes:%4d/%d, Err:%d, Aux:%d, Xfer:%d",
                name, pkt, 0, maxLen, 0, 0, 0);
        return false;
    }

    // A missing word is replaced by a value that no 16-bit word can equal, so a reply too short to
    // hold the header always counts as a mismatch.
    const unsigned rPkt = words > 0 ? p.words[0] : 0xFFFFFFFFu;
    const unsigned rCmd = words > 2 ? p.words[2] : 0xFFFFFFFFu;
    if (rPkt != pkt || rCmd != cmd || words < 5) {
        // Echo is used to bring the two sides back in step, so a reply belonging to an earlier
        // request counts as success here. For other commands the same mismatch is an error, since
        // their data would be taken from the wrong answer.
        if (cmd == cmdEcho) {
            KVX_LOG(LOG_ALL_BUT_ERROR,
                    "-cUSBController::xferPacket() - Flushed stale transfer, ignoring packet mismatch - Sent[%s], "
                    "Pkt:%d, Bytes:%d/%d --> Recv CmdID:%d, Pkt:%d",
                    name, pkt, bytes, maxLen, static_cast<int>(rCmd), static_cast<int>(rPkt));
            return true;
        }
        KVX_LOG(LOG_ERROR,
                "-cUSBController::xferPacket() - ERROR invalid response - Sent[%s], Pkt:%d, Bytes:%d/%d --> Recv "
                "CmdID:%d, Pkt:%d",
                name, pkt, bytes, maxLen, static_cast<int>(rCmd), static_cast<int>(rPkt));
        return false;
    }

    unsigned err = p.words[3];
    const unsigned aux = p.words[4];
    if (waitLock) {
        // Error 29 is a lock timeout, not a failed transfer. It is recorded in waitLockOk_ with
        // the device's mask and then cleared, so the method can still return true. Callers that
        // wait for lock have to check waitLockOk_ as well as the result.
        if (err == 29) {
            waitLockOk_ = false;
            waitLockValue_ = static_cast<std::uint16_t>(aux);
            KVX_LOG(LOG_USBCTRL | LOG_LOLOCK, "USB packet footer indicates Wait for Lock timeout, mask: 0x%04X", aux);
            err = 0;
        } else if (err == 0) {
            waitLockOk_ = true;
            waitLockValue_ = 0;
            if (extendedPackets_)
                KVX_LOG(LOG_USBCTRL, "LO wait for lock - success, %d usec", aux);
            else
                KVX_LOG(LOG_USBCTRL, "LO wait for lock - success, loops: %d", aux);
        } else {
            // Any other error leaves err set, so the exchange itself fails below as well.
            waitLockOk_ = false;
            waitLockValue_ = 65535;
            KVX_LOG(LOG_ERROR, "USB Packet Footer Wait for Lock - misc xferdata error=%d aux=%d", err, aux);
        }
    }
    const unsigned term = words > 5 ? p.words[5] : 0;
    if (err != 0) {
        // These codes only get a quieter first message. The check that follows still returns false
        // for them, as for any nonzero error.
        if (err == 65535 || err == 1 || err == 25 || err == 31)
            KVX_LOG(LOG_USBDETAIL,
                    "-cUSBController::xferPacket() - Ignored error - Resp [%s], Pkt:%d, Bytes:%d/%d, Err:%d, "
                    "Aux:%d, Xfer:%d, Term:%d",
                    name, pkt, bytes, maxLen, err, aux, 0, term);
        else
            KVX_LOG(LOG_ERROR,
                    "-cUSBController::xferPacket() - Recv Err:%d, Aux:%d, Cmd:[%s], Bytes:%d/%d, Pkt:%d, Xfer:%d, "
                    "Term:%d",
                    err, aux, name, bytes, maxLen, pkt, 0, term);
    }
    if (err != 0 || !xferOk) {
        KVX_LOG(LOG_ERROR, "-cUSBController::xferPacket() - Recv[%s] Pkt:%5d, Bytes:%4d/%d, Err:%d, Aux:%d, Xfer:%d",
                name, pkt, words * 2, maxLen, err, aux, xferOk ? 1 : 0);
        return false;
    }
    KVX_LOG(LOG_USBCTRL, "-cUSBController::xferPacket() - Recv[%s] Pkt:%5d, Bytes:%4d/%d", name, pkt, words * 2,
            maxLen);
    return true;
}

// Sends all pairs in one packet and picks the command from their content. With standard packets
// 253 pairs take 4 + 506 + 1 = 511 words, or 1022 bytes, and fit into 1024. With 254 pairs the
// length is 1026 and xferPacket refuses the packet. A count of 0 is allowed and sends a packet
// without pairs.
bool cUSBController::WriteRegisters(const RegisterPair* pairs, int count)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "WriteRegisters");
    KVX_LOG(LOG_TRACE, "-cUSBController::WriteRegisters - Number: %d", count);
    // The packet holds 4 header words, two words a pair and the terminator.
    if (count < 0 || count > kMaxPairsExtended || (count > 0 && !pairs)) {
        KVX_LOG(LOG_ERROR, "-cUSBController::WriteRegisters - ERROR invalid count %d (at most %d)", count,
                kMaxPairsExtended);
        return false;
    }
    const bool profiling = LogOption(OPT_FX3_PROFILE);
    FX3Packet p;
    BuildPacket(p, cmdWrReg, {static_cast<std::uint16_t>(count)});
    // Number of following pairs that are raw SPI data and not address and value. They must skip
    // the address tests below, because their first word could equal a scratch address by chance.
    int raw = 0;
    bool hasSync = false, waitLock = false;
    for (int i = 0; i < count; ++i) {
        const std::uint16_t a = static_cast<std::uint16_t>(pairs[i].address);
        const std::uint16_t v = static_cast<std::uint16_t>(pairs[i].value);
        p.words[p.count++] = a;
        p.words[p.count++] = v;
        if (raw > 0) {
            --raw;
            if (!profiling)
                KVX_LOG(LOG_REGISTER, "-cUSBController::WriteRegisters - Index:%3d, Data: 0x%04x%04x", i, a, v);
            continue;
        }
        // The low byte of an SPI block's value tells how many raw pairs follow: 0x0103 makes the
        // next three pairs data. The sync and lock markers are only noted here; they are still
        // sent in the packet like other pairs.
        if (a == scratch::address(scratch::kSyncMark))
            hasSync = true;
        else if (a == scratch::address(scratch::kSpiBlock))
            raw = v & 0xFF;
        else if (a == scratch::address(scratch::kWaitForLock))
            waitLock = true;
        if (!profiling)
            KVX_LOG(LOG_REGISTER, "-cUSBController::WriteRegisters - Index:%3d, Addr: 0x%04x, Data: 0x%04x", i, a, v);
    }
    // The overlapped command is used only when the device reported it during Connect, the option
    // does not forbid it, and the list has neither a sync nor a wait-for-lock marker. With such a
    // marker the ordinary write command stays in the packet.
    if (overlappedWrites_ && !waitLock && !hasSync && !LogOption(DISABLE_WRITE_REGISTER_OVERLAPPED))
        p.words[2] = cmdWrRegOv;
    FinishPacket(p);
    const bool ok = xferPacket(p, waitLock);

    // Reads the device's timing of the write just made, so no other register access may come
    // between. Its outcome affects only the log, and the result of the write is returned
    // unchanged.
    if (profiling && count > 0) {
        std::vector<float> times;
        if (ReadProfilingData(times, count) == noError && !times.empty()) {
            // The raw count is run through the pairs a second time, so that the timed log shows
            // SPI data in the same way as the plain one.
            raw = 0;
            double sum = 0;
            const std::size_t perPair = times.size() - 1;  // the last entry is the total
            for (int i = 0; i < count && static_cast<std::size_t>(i) < perPair; ++i) {
                const std::uint16_t a = static_cast<std::uint16_t>(pairs[i].address);
                const std::uint16_t v = static_cast<std::uint16_t>(pairs[i].value);
                sum += times[static_cast<std::size_t>(i)];
                if (raw > 0) {
                    --raw;
                    KVX_LOG(LOG_ALL_BUT_ERROR,
                            "-cUSBController::WriteRegisters - Index:%3d, Data: 0x%04x%04x            Time:%8.2f usec",
                            i, a, v, times[static_cast<std::size_t>(i)]);
                    continue;
                }
                if (a == scratch::address(scratch::kSpiBlock))
                    raw = v & 0xFF;
                KVX_LOG(LOG_ALL_BUT_ERROR,
                        "-cUSBController::WriteRegisters - Index:%3d, Addr: 0x%04x, Data: 0x%04x  Time:%8.2f usec", i,
                        a, v, times[static_cast<std::size_t>(i)]);
            }
            // The sum and the overall time can differ, because ReadProfilingData takes 1 usec off
            // each single entry but not off the total.
            if (times.size() > 1)
                KVX_LOG(LOG_ALL_BUT_ERROR,
                        "-cUSBController::WriteRegisters - [%5.3f msec overall]                    %3d:%8.2f usec",
                        times.back() / 1000.0, static_cast<int>(perPair), sum);
        }
    }
    return ok;
}

// Sends the addresses and stores the answers back into the same pairs. The values are overwritten
// even when the exchange fails, so they mean something only if the result is true.
bool cUSBController::ReadRegisters(RegisterPair* pairs, int count)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "ReadRegisters");
    KVX_LOG(LOG_TRACE, "-cUSBController::ReadRegisters(%d)", count);
    // Must come before the other checks: it lets an empty request pass with a null pointer, and
    // the code below relies on pairs[0] existing.
    if (count == 0)
        return true;
    // The request holds 4 header words, the addresses and the terminator.
    if (count < 0 || count > FX3Packet::kWords - 5 || !pairs) {
        KVX_LOG(LOG_ERROR, "-cUSBController::ReadRegisters - ERROR invalid count %d", count);
        return false;
    }
    FX3Packet p;
    BuildPacket(p, cmdRdReg, {static_cast<std::uint16_t>(count)});
    for (int i = 0; i < count; ++i)
        p.words[p.count++] = static_cast<std::uint16_t>(pairs[i].address);
    FinishPacket(p);
    const bool ok = xferPacket(p, false);
    // Register values start at response word 6, one later than the data of most other commands
    // here. A value the response did not carry becomes 0.
    for (int i = 0; i < count; ++i)
        pairs[i].value = 6 + i < p.count ? p.words[6 + i] : 0;

    // ReadProfilingData reads its registers through this method, starting at kProfileCount.
    // Without this test a profiled read would request its own profile and recurse without end.
    if (pairs[0].address != scratch::address(scratch::kProfileCount)) {
        if (!LogOption(OPT_FX3_PROFILE)) {
            for (int i = 0; i < count; ++i)
                KVX_LOG(LOG_REGISTER, "-cUSBController::ReadRegisters  - Index:%3d, Addr: 0x%04x, Data: 0x%04x", i,
                        pairs[i].address & 0xFFFF, pairs[i].value & 0xFFFF);
        } else {
            std::vector<float> times;
            // As with writes, the timing is only logged. The last entry is the total, so the
            // registers use one entry fewer than the vector holds.
            if (ReadProfilingData(times, count) == noError && !times.empty()) {
                double sum = 0;
                const std::size_t perPair = times.size() - 1;
                for (int i = 0; i < count && static_cast<std::size_t>(i) < perPair; ++i) {
                    sum += times[static_cast<std::size_t>(i)];
                    KVX_LOG(LOG_ALL_BUT_ERROR,
                            "-cUSBController::ReadRegisters  - Index:%3d, Addr: 0x%04x, Data: 0x%04x, Time:%8.2f usec",
                            i, pairs[i].address & 0xFFFF, pairs[i].value & 0xFFFF, times[static_cast<std::size_t>(i)]);
                }
                KVX_LOG(LOG_ALL_BUT_ERROR,
                        "-cUSBController::ReadRegisters - [%5.3f msec overall]                     %3d:%8.2f usec",
                        times.back() / 1000.0, static_cast<int>(perPair), sum);
            }
        }
    }
    return ok;
}

bool cUSBController::Set3_3VEn(bool enable)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "Set3_3VEn");
    KVX_LOG(LOG_TRACE, "-cUSBController::Set3_3VEn(%d)", enable ? 1 : 0);
    FX3Packet p;
    // The last payload word carries the requested state as 0 or 1. With the header and terminator
    // the packet has 7 words, so its length word is 14.
    BuildPacket(p, cmdWrGPIO, {1, 22, static_cast<std::uint16_t>(enable ? 1 : 0)});
    FinishPacket(p);
    return xferPacket(p, false);
}

// The smallest exchange, with no payload. True does not prove that the reply belonged to this
// Echo, since xferPacket also accepts a leftover one.
bool cUSBController::Echo()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "Echo");
    FX3Packet p;
    BuildPacket(p, cmdEcho);
    FinishPacket(p);
    return xferPacket(p, false);
}

// ---- identity and connection --------------------------------------------------------

bool cUSBController::IdentityAccepted() const
{
    // The open test comes first, so the identifiers are read only from an open device.
    return device_->isOpen() && kvx::usb::isInstrumentIdentity(device_->vendorId(), device_->productId());
}

// Makes at most two attempts: when the first one fails although devices are listed, the device
// object is reset and the second result is final. It checks no identity, so callers that need an
// instrument must call IdentityAccepted afterwards.
bool cUSBController::OpenWithRetry(int index)
{
    // The device takes an 8-bit index. Without this check 256 would turn into 0 and open the wrong
    // device.
    if (index < 0 || index > 255)
        return false;
    if (device_->open(static_cast<std::uint8_t>(index)))
        return true;
    // With no device listed, a reset could not help, so the second attempt is skipped.
    if (device_->deviceCount() <= 0)
        return false;
    device_->reset();
    return device_->open(static_cast<std::uint8_t>(index));
}

void cUSBController::setProduct(std::uint16_t productId)
{
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::setProduct(0x%X)", productId);
    // Cleared first so that an unknown product does not keep the family of the previous device.
    family_ = kFamilyNotSet;
    for (std::uint32_t f = 0; f < 2; ++f)
        if (kProductIds[f] == productId)
            family_ = f;
}

// Probes each device by opening it with this controller's own device object, which is closed at
// the end. An existing connection does not survive the call, and nomenclature_ is left with the
// model of the last instrument probed. The index in a record is the position in this enumeration
// and can be passed to Connect as long as the list of devices stays the same.
std::vector<USBDeviceRecord> cUSBController::Search()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "Search");
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::Search");
    std::vector<USBDeviceRecord> found;
    const int n = device_->deviceCount();

    // The filter is switched on only if the file could be read. When it is missing or bad, the
    // search falls back to the model list and does not come back empty for that reason.
    bool useMru = false;
    std::string mruModel, mruSerial;
    if (LogOption(OPT_LIMIT_USB_SEARCH_MRU)) {
        switch (readMostRecent(mruModel, mruSerial)) {
        case FileRead::Ok:
            useMru = true;
            KVX_LOG(LOG_CONNECTION | LOG_TRACE, "Most recent instrument: %s (%s)", mruSerial.c_str(), mruModel.c_str());
            break;
        case FileRead::Error:
            KVX_LOG(LOG_ERROR, "Unable to read from %s",
                    (kvx::platform::nightjarDir() / kMostRecentFile).string().c_str());
            break;
        case FileRead::Missing:
            break;
        }
    }
    // These options lift the model list only. They do not widen a search that is limited to the
    // most recent instrument.
    const bool allModels = LogOption(OPT_BYPASS_CAL_FILES) || LogOption(OPT_ALLOW_CONNECT_ALL_MODELS);

    for (int i = 0; i < n; ++i) {
        KVX_LOG(LOG_CONNECTION | LOG_TRACE, "Open(%d)", i);
        if (!OpenWithRetry(i))
            continue;
        // Tested before the model is read, because that read sends command packets which only an
        // instrument should receive.
        if (!IdentityAccepted())
            continue;
        // Serial number and model are cut to 255 and 15 characters before they are compared and
        // stored, so the records have bounded texts.
        std::wstring wserial = device_->serialNumber();
        if (wserial.size() > 255)
            wserial.resize(255);
        std::wstring wnom = GetDeviceNomenclature(false);
        if (wnom.size() > 15)
            wnom.resize(15);
        const std::string serial = toUtf8(wserial);
        const std::string nom = toUtf8(wnom);
        bool accept;
        if (useMru) {
            // Both texts must match exactly, including upper and lower case, unlike the comparison
            // in knownModel.
            accept = serial == mruSerial && nom == mruModel;
            if (accept)
                KVX_LOG(LOG_CONNECTION | LOG_TRACE, "Matched most recently used device");
        } else {
            accept = allModels || knownModel(nom);
        }
        KVX_LOG(LOG_CONNECTION | LOG_TRACE, "Search dev %d: SN: %s (%s)%s", i, serial.c_str(), nom.c_str(),
                accept ? "" : " -- skipped");
        if (accept)
            found.push_back({wnom, wserial, i});
    }
    device_->close();
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::Search complete: %d devices found",
            static_cast<int>(found.size()));
    return found;
}

// Lists every device that can be opened, without the identity and model filters of Search. It
// reads only USB strings and sends no command packets, so it also works for devices that would not
// answer them. The device object is closed at the end here too.
std::vector<FX3DeviceRecord> cUSBController::SearchAvailableFX3Devices()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "SearchAvailableFX3Devices");
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::SearchAvailableFX3Devices");
    std::vector<FX3DeviceRecord> found;
    const int n = device_->deviceCount();
    for (int i = 0; i < n; ++i) {
        KVX_LOG(LOG_CONNECTION | LOG_TRACE, "Open(%d)", i);
        if (!OpenWithRetry(i))
            continue;
        std::wstring serial = device_->serialNumber();
        if (serial.size() > 255)
            serial.resize(255);
        found.push_back({toUtf8(device_->productString()), toUtf8(serial), i});
    }
    device_->close();
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::Search complete: %d devices found",
            static_cast<int>(found.size()));
    return found;
}

// Returns 0 when connected, 1 when the device cannot be opened or is not an instrument, and 2 when
// the link is not USB 3 and no option permits that. Only a full connect reaches the version and
// feature queries at the end; a minimal connect stays with standard packets and ordinary writes.
int cUSBController::Connect(int index)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "Connect");
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::Connect(%d)", index);
    // Abilities found on an earlier device must not carry over. The queries below have to go out
    // in the standard format until this device has reported more.
    extendedPackets_ = false;
    overlappedWrites_ = false;
    maxPairs_ = kMaxPairs;

    const bool opened = OpenWithRetry(index);
    // Clears the shared removal state even when the open failed, so a removal seen on an earlier
    // connection is not reported for this attempt.
    producer_->SetDisconnected(false, 0);
    if (!opened)
        return 1;
    const std::uint16_t vid = device_->vendorId(), pid = device_->productId();
    if (!IdentityAccepted()) {
        KVX_LOG(LOG_ERROR, "Failed connect!  VID: 0x%X  PID: 0x%X", vid, pid);
        return 1;
    }
    const bool minimal = LogOption(OPT_MINIMAL_CONNECT);
    // A USB 3 link is accepted in any case. On a slower link a minimal connect is still accepted,
    // otherwise the ignore-errors option decides between going on and closing the device.
    if (device_->isUsb3Link()) {
        setProduct(pid);
        if (minimal)
            return 0;
    } else if (minimal) {
        setProduct(pid);
        return 0;
    } else if (!LogOption(OPT_IGNORE_ERRORS_ON_CONNECT)) {
        device_->close();
        KVX_LOG(LOG_ERROR, "Failed connect!  *** USB 3 not supported ***    VID: 0x%X  PID: 0x%X", vid, pid);
        return 2;
    } else {
        setProduct(pid);
        KVX_LOG(LOG_CONNECTION | LOG_TRACE, "*** Overriding USB3 Requirement  VID: 0x%X  PID: 0x%X", vid, pid);
    }

    std::uint8_t major = 0, minor = 0;
    // A failed version read is logged but does not undo the connection.
    if (GetVersion(&major, &minor))
        KVX_LOG(LOG_CONNECTION, "Connected to FX3 V%d.%d", major, minor);
    else
        KVX_LOG(LOG_ERROR, "Connected, error reading FX3 version");

    // Only this family is asked for the two abilities; for others the defaults set above remain.
    if (family_ == kFamily500) {
        RegisterPair r {scratch::address(scratch::kExtendedPackets), 0};
        // The value counts only if the read succeeded, so a failure leaves the ability off. Once
        // extendedPackets_ is set, the next query already uses the 3072-byte limit.
        if (ReadRegisters(&r, 1) && r.value > 0)
            extendedPackets_ = true;
        maxPairs_ = extendedPackets_ ? kMaxPairsExtended : kMaxPairs;
        r = {scratch::address(scratch::kOverlappedWrites), 0};
        if (ReadRegisters(&r, 1) && r.value > 0)
            overlappedWrites_ = true;
    }
    return 0;
}

// Writes the model on the first line and the serial number on the second, which is the order
// readMostRecent expects. The model comes from the cached nomenclature_ and the serial number from
// the device, so the cache must be current and the device open when this is called.
void cUSBController::WriteMostRecentInstrument()
{
    const auto dir = kvx::platform::nightjarDir();
    kvx::platform::ensurePrivateDir(dir);
    const auto path = dir / kMostRecentFile;
    const std::string nom = toUtf8(nomenclature_);
    const std::string serial = toUtf8(device_->serialNumber());
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "Update most recent instrument: %s (%s)", nom.c_str(), serial.c_str());
    const std::string text = nom + "\n" + serial + "\n";
    const kvx::platform::ReplaceResult r = kvx::platform::replaceFile(path, text.data(), text.size());
    // A file that cannot be made is skipped silently.
    if (r == kvx::platform::ReplaceResult::Failed)
        KVX_LOG(LOG_ERROR, "Unable to write to %s", path.string().c_str());
}

// The result is true when the device is still open, so false is the normal outcome. Callers must
// not read it as a success flag.
bool cUSBController::Disconnect()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "Disconnect");
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::Disconnect");
    // Has to happen before the close, because the serial number is read from the open device.
    if (LogOption(OPT_LIMIT_USB_SEARCH_MRU) && device_->isOpen())
        WriteMostRecentInstrument();
    // The data endpoint is aborted before the producer is disconnected, so that a transfer still
    // pending there is ended. The device is closed last because the producer works with its
    // endpoint.
    producer_->BeginDisconnect();
    device_->abortEndpoint(device_->dataIn());
    producer_->Disconnect();
    device_->close();
    const bool stillOpen = device_->isOpen();
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::Disconnect - %s", stillOpen ? "FAILED" : "DONE");
    return stillOpen;
}

// Only answers whether the device should be rebooted before connecting; the caller has to do it.
// The answer is false for a device that cannot be opened, has another vendor or is not in the
// product table. After the check the device stays open.
bool cUSBController::ResetDeviceOnConnect(int index)
{
    // Tested before the mutex and the open, so with this option set the device is not touched at
    // all.
    if (LogOption(OPT_BYPASS_REBOOT_ON_CONNECT))
        return false;
    ScopedGlobalMutex lock(UsbCaptureMutex(), "ResetDeviceOnConnect");
    if (!OpenWithRetry(index))
        return false;
    const std::uint16_t vid = device_->vendorId(), pid = device_->productId();
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "vid 0x%x    pid 0x%x", vid, pid);
    if (vid != kvx::usb::kVendorInstrument)
        return false;
    for (int f = 0; f < 2; ++f)
        if (kProductIds[f] == pid)
            return kResetOnConnect[f];
    return false;
}

// Takes no mutex, so a status query does not queue behind a long transfer that holds it.
bool cUSBController::IsConnected() { return device_->isOpen(); }

// Sends the reset, closes the device and waits until the bus lists one again. Success means that
// at least one device is present, not that it is the same one, and the caller has to open it anew.
// The mutex is held throughout, so other operations can be blocked for more than 30 seconds.
bool cUSBController::Reboot(int index)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "Reboot");
    if (!OpenWithRetry(index)) {
        KVX_LOG(LOG_ERROR, "Unable to open device %d in order to reboot.", index);
        return false;
    }
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "Reboot(dev %d) started...", index);
    device_->sendResetRequest();
    device_->close();
    auto& clock = kvx::platform::currentClock();
    // Gives the device time to leave the bus. Polling at once could still count the old entry and
    // report success before the restart began.
    clock.sleepFor(std::chrono::milliseconds(3000));
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Time is compared in whole seconds, so the real limit lies between just over 29 and about 30
    // seconds: a start at 10.9 counts as 10, and the loop may end at 40.0.
    const auto start = duration_cast<seconds>(clock.systemNow().time_since_epoch());
    bool back = false;
    for (;;) {
        if (device_->deviceCount() > 0) {
            back = true;
            break;
        }
        // Checked only after looking for a device, so there is at least one look even if the time
        // is already over.
        if (duration_cast<seconds>(clock.systemNow().time_since_epoch()) - start >= seconds(30))
            break;
        clock.sleepFor(std::chrono::milliseconds(100));
    }
    if (!back) {
        KVX_LOG(LOG_CONNECTION, "Reboot(dev %d) timed out", index);
        return false;
    }
    KVX_LOG(LOG_CONNECTION, "Reboot(dev %d) done", index);
    return true;
}

int cUSBController::NumBootLoadersRunning()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "NumBootLoadersRunning");
    // Without an enumerator the answer is 0, the same as when none is running.
    const int n = bootloaders_ ? bootloaders_->numBootLoadersRunning() : 0;
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::NumBootLoadersRunning()=%d", n);
    return n;
}

std::wstring cUSBController::GetSerialNumber()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "GetSerialNumber");
    std::wstring s = device_->serialNumber();
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::GetSerialNumber()=%s", toUtf8(s).c_str());
    return s;
}

std::wstring cUSBController::GetProduct()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "GetProduct");
    return device_->productString();
}

// With cached set it returns the last stored model without any transfer. Otherwise it reads block
// 0 and replaces the stored text. A failed read stores the placeholder, so later cached calls
// return that too and not an older model.
std::wstring cUSBController::GetDeviceNomenclature(bool cached)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "GetDeviceNomenclature");
    if (!cached) {
        std::uint32_t length = 0;
        std::uint8_t* data = nullptr;
        if (CalConfigRead(0, &length, &data) == noError && data) {
            // The model is the block's first text; never read past the block.
            std::size_t n = 0;
            // Stops at 15 characters, at the end of the block or at the first zero byte, whichever
            // comes first. A block that starts with "KVX306B" and a zero byte gives n = 7.
            while (n < 15 && n < length && data[n] != 0)
                ++n;
            nomenclature_ = widen(std::string(reinterpret_cast<const char*>(data), n));
            KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::GetDeviceNomenclature()=%s",
                    toUtf8(nomenclature_).c_str());
        } else {
            nomenclature_ = L"KVXxxx";
        }
        // Needed after failures as well: a read can fail on a page or on the checksum after its
        // buffer was already handed over. Deleting null is harmless.
        delete[] data;
    }
    return nomenclature_;
}

void cUSBController::UpdateDeviceNomenclature()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "UpdateDeviceNomenclature");
    // The model must be read again before the file is written, because WriteMostRecentInstrument
    // takes it from the cache.
    GetDeviceNomenclature(false);
    if (LogOption(OPT_LIMIT_USB_SEARCH_MRU) && device_->isOpen())
        WriteMostRecentInstrument();
}

// The version is in response word 5, with the major number in the low byte: 0x0301 means V1.3.
// Either pointer may be null. Both outputs stay untouched when the exchange fails or the reply is
// too short to hold that word.
bool cUSBController::GetVersion(std::uint8_t* major, std::uint8_t* minor)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "GetVersion");
    FX3Packet p;
    BuildPacket(p, cmdGetRev);
    FinishPacket(p);
    if (!xferPacket(p, false) || p.count < 6)
        return false;
    if (major)
        *major = static_cast<std::uint8_t>(p.words[5] & 0xFF);
    if (minor)
        *minor = static_cast<std::uint8_t>(p.words[5] >> 8);
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::GetVersion(FX3)=V%d.%d", p.words[5] & 0xFF, p.words[5] >> 8);
    return true;
}

// True means that the query worked, not that the self-test passed; the caller has to look at
// *count for that. Both pointers are required, and *count is set to 0 before the exchange, so it
// is defined after a failed one too.
bool cUSBController::GetPOST(int* count, std::uint32_t* codes, int capacity)
{
    if (!count || !codes)
        return false;
    ScopedGlobalMutex lock(UsbCaptureMutex(), "GetPOST");
    *count = 0;
    FX3Packet p;
    BuildPacket(p, cmdGetPOST);
    FinishPacket(p);
    if (!xferPacket(p, false))
        return false;
    // Word 5 is the number of errors and the codes follow from word 6. If 5 are reported, the
    // reply has 10 words and the capacity is 3, then 4 codes were received and 3 are stored.
    // *count becomes 3, not the reported 5.
    const int reported = p.count > 5 ? p.words[5] : 0;
    if (reported > 0) {
        KVX_LOG(LOG_ERROR, "ERROR: USBController::GetPOST errors detected: %d", reported);
        // Only codes the response really carries and the caller's array holds.
        const int n = std::min({reported, std::max(capacity, 0), std::max(p.count - 6, 0)});
        for (int i = 0; i < n; ++i) {
            codes[i] = p.words[6 + i];
            KVX_LOG(LOG_ERROR, "ERROR: USBController::GetPOST Error #%d: %d", i + 1, p.words[6 + i]);
        }
        *count = n;
    }
    return true;
}

// The caller's array must have room for 8192 entries for each block, so 2 blocks need 16384. There
// is no result: after a bad request the array is simply left unchanged.
void cUSBController::GetDebugData(std::uint16_t* out, int blocks)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "GET_DEBUG_DATA");
    // At most 1,024 blocks (16 MiB) in one read; nothing for a bad request.
    constexpr int kMaxBlocks = 1024;
    if (!out || blocks <= 0 || blocks > kMaxBlocks)
        return;
    kvx::usb::Endpoint* ep = device_->dataIn();
    if (!ep)
        return;
    // The buffer starts zeroed, so bytes that a short or failed transfer does not deliver read as
    // 0.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(blocks) * 16384);
    // A generous but finite time-out, restored afterwards, so a silent device cannot hang
    // the caller with the capture mutex held.
    const unsigned previous = device_->endpointTimeout(ep);
    device_->setEndpointTimeout(ep, 30000);
    std::size_t len = buf.size();
    device_->transfer(ep, buf.data(), len);
    device_->setEndpointTimeout(ep, previous);
    const std::size_t words = static_cast<std::size_t>(blocks) * 8192;
    std::string csv;
    // An entry is at most 255, so three digits and a newline fit into the 4 bytes reserved for it
    // and the text never has to grow.
    csv.reserve(words * 4);
    for (std::size_t i = 0; i < words; ++i) {
        out[i] = buf[2 * i];
        csv += std::to_string(buf[2 * i]);
        csv += '\n';
    }
    const auto dir = kvx::platform::engineeringDir();
    kvx::platform::ensurePrivateDir(dir);
    // The same name is used each time, so a new read replaces the previous text.
    if (kvx::platform::replaceFile(dir / "test.csv", csv.data(), csv.size()) == kvx::platform::ReplaceResult::Failed)
        KVX_LOG(LOG_ERROR, "Unable to write to %s", (dir / "test.csv").string().c_str());
}


// Opens without the checks and setup of Connect: identity, link speed, family and packet limits
// stay as they were.
bool cUSBController::Open(int index)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "Open");
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "-cUSBController::Open(%d)", index);
    KVX_LOG(LOG_CONNECTION | LOG_TRACE, "Open(%d)", index);
    return OpenWithRetry(index);
}

// Like Disconnect it returns true when the device is still open. It does not tell the producer, so
// a running stream should go through Disconnect.
bool cUSBController::Close()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "Close");
    device_->close();
    return device_->isOpen();
}

void cUSBController::SetIQRecordActive(bool active) { producer_->SetIQRecordActive(active); }

bool cUSBController::Run()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "Run");
    FX3Packet p;
    BuildPacket(p, cmdRun);
    FinishPacket(p);
    KVX_LOG(LOG_TRACE, "-cUSBController::Run _dataProducer->InitializeBuffer(_usbDevice->BulkInEndPt)");
    // The endpoint is set before the run command goes out, so the producer knows where to read
    // once the device begins to send. The producer itself ignores the call while it is running.
    producer_->InitializeBuffer(device_->dataIn());
    // The producer starts only after the device accepted the command. If it did not, the run state
    // stays as it was.
    if (xferPacket(p, false)) {
        producer_->Start();
        return true;
    }
    KVX_LOG(LOG_ERROR, "ERROR: cUSBController::Run xferPacket() failed");
    return false;
}

bool cUSBController::Stop()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "Stop");
    FX3Packet p;
    BuildPacket(p, cmdStop);
    FinishPacket(p);
    const bool ok = xferPacket(p, false);
    // The producer is stopped only when the device confirmed. After a failed command GetRunState
    // therefore keeps reporting true, and Stop can be called again.
    if (ok)
        producer_->Stop();
    else
        KVX_LOG(LOG_ERROR, "ERROR: USBController::Stop xferPacket failed");
    return ok;
}

// Reports the producer's own flag without asking the device and without taking the mutex.
bool cUSBController::GetRunState()
{
    const bool r = producer_->IsRunning();
    KVX_LOG(LOG_TRACE, "-cUSBController::GetRunState()=%d", r ? 1 : 0);
    return r;
}

// ---- block store --------------------------------------------------------------------

std::uint16_t cUSBController::FlashPageCrc(const std::uint8_t* page) const
{
    // Needs exactly 256 bytes. The value starts at 0 and takes the highest bit first, so a page of
    // zeros gives 0 and a page whose only nonzero byte is a final 1 gives 0x00D8. It is not
    // interchangeable with Crc16Arc, which protects the stored blocks.
    std::uint16_t crc = 0;
    for (int i = 0; i < 256; ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ crcTable_[((crc >> 8) ^ page[i]) & 0xFF]);
    return crc;
}

// Works lowest bit first with the reversed polynomial 0xA001, starting at 0 and without a final
// XOR. The single byte 0x01 gives 0xC0C1, and empty input gives 0. Blocks already stored carry
// this checksum in their header, so a change here would make reading them fail with errorCRC.
std::uint16_t cUSBController::Crc16Arc(const std::uint8_t* data, std::size_t n)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

bool cUSBController::ChangeControllerMode(std::uint32_t mode)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "ChangeControllerMode");
    // The 500 family gets mode 1 whatever the caller asked for. The product is taken from the
    // device and not from family_, because Search reads models before Connect has set the family.
    const std::uint16_t m = device_->productId() == kvx::usb::kProductFamily500 ? 1 : static_cast<std::uint16_t>(mode);
    KVX_LOG(LOG_USBFLASH, "-cUSBController::ChangeControllerMode - mode %d", m);
    FX3Packet p;
    BuildPacket(p, cmdMode, {m});
    FinishPacket(p);
    return xferPacket(p, false);
}

bool cUSBController::EraseBlockData(std::uint16_t id)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "EraseBlockData");
    KVX_LOG(LOG_USBFLASH, "-cUSBController::EraseBlockData - block %d", id);
    FX3Packet p;
    BuildPacket(p, cmdErBkDta, {id});
    FinishPacket(p);
    return xferPacket(p, false);
}

bool cUSBController::WriteBlockDataHeader(std::uint16_t id, std::uint16_t crc, std::uint32_t length)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "WriteBlockDataHeader");
    KVX_LOG(LOG_USBFLASH, "-cUSBController::WriteBlockDataHeader - block %d, crc 0x%04x, size %u", id, crc, length);
    // The length is split with its low word first: 100000 is 0x186A0 and goes out as 0x86A0 and
    // then 0x0001. ReadBlockDataHeader joins the words in the same order.
    FX3Packet p;
    BuildPacket(p, cmdWrBkHdr,
                {id, crc, static_cast<std::uint16_t>(length & 0xFFFF), static_cast<std::uint16_t>(length >> 16)});
    FinishPacket(p);
    return xferPacket(p, false);
}

bool cUSBController::ReadBlockDataHeader(std::uint16_t id, std::uint16_t* crc, std::uint32_t* length)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "ReadBlockDataHeader");
    FX3Packet p;
    BuildPacket(p, cmdRdBkHdr, {id});
    FinishPacket(p);
    // Word 5 is the checksum and words 6 and 7 the length, so a shorter reply is useless. The
    // outputs are then left untouched.
    if (!xferPacket(p, false) || p.count < 8)
        return false;
    if (crc)
        *crc = p.words[5];
    // Words 0x86A0 and 0x0001 give 65536 + 34464 = 100000.
    const std::uint32_t len = static_cast<std::uint32_t>(p.words[7]) * 65536u + p.words[6];
    if (length)
        *length = len;
    KVX_LOG(LOG_USBFLASH, "-cUSBController::ReadBlockDataHeader - done block %d, size %d", id, static_cast<int>(len));
    return true;
}

// Reads 256 bytes from data in every case, so a shorter last page has to be padded by the caller.
bool cUSBController::WriteBlockData(std::uint16_t id, std::uint16_t page, const std::uint8_t* data)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "WriteBlockData");
    FX3Packet p;
    BuildPacket(p, cmdWrBkDta, {id, page});
    // Two bytes go into one word, low byte first, so the bytes reach the wire in their original
    // order.
    for (int i = 0; i < 128; ++i)
        p.words[p.count++] = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    FinishPacket(p);
    return xferPacket(p, false);
}

bool cUSBController::ReadBlockData(std::uint16_t id, std::uint16_t page, std::uint8_t* data)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "ReadBlockData");
    FX3Packet p;
    BuildPacket(p, cmdRdBkDta, {id, page});
    FinishPacket(p);
    // A page is accepted only if all 128 words after the 5 header words arrived. The caller's
    // buffer is therefore either filled with 256 bytes or not touched.
    if (!xferPacket(p, false) || p.count < 5 + 128)
        return false;
    for (int i = 0; i < 128; ++i) {
        data[2 * i] = static_cast<std::uint8_t>(p.words[5 + i]);
        data[2 * i + 1] = static_cast<std::uint8_t>(p.words[5 + i] >> 8);
    }
    return true;
}

// Erases the block, writes the pages and then the header. The controller must already be in flash
// mode, which CalConfigWrite arranges. The header goes last, so a write that stops half way never
// records the new length and checksum.
std::int32_t cUSBController::_lCalConfigWrite(std::uint32_t id, int length, const std::uint8_t* data)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "_lCalConfigWrite");
    // Checked before the erase, so a bad call does not cost the stored content.
    if (id > 19 || length < 1 || !data)
        return errorParameter;
    // Covers the caller's bytes only and not the padding, because the reader checks the same
    // length.
    const std::uint16_t crc = Crc16Arc(data, static_cast<std::size_t>(length));
    const auto bid = static_cast<std::uint16_t>(id);
    if (!EraseBlockData(bid))
        return errorCalConfigErase;
    // For 600 bytes there are two whole pages and a rest of 88, which goes into page 2.
    const int whole = length / 256;
    for (int pg = 0; pg < whole; ++pg)
        if (!WriteBlockData(bid, static_cast<std::uint16_t>(pg), data + 256 * pg))
            return errorCalConfigDataWrite;
    // Fills the rest of the last page with 0xFF. A length that is a multiple of 256 has no rest,
    // and no extra page is written.
    if (const int rest = length % 256) {
        std::uint8_t last[256];
        std::memset(last, 0xFF, sizeof last);
        std::memcpy(last, data + 256 * whole, static_cast<std::size_t>(rest));
        if (!WriteBlockData(bid, static_cast<std::uint16_t>(whole), last))
            return errorCalConfigDataWrite;
    }
    if (!WriteBlockDataHeader(bid, crc, static_cast<std::uint32_t>(length)))
        return errorCalConfigHeaderWrite;
    return noError;
}

std::int32_t cUSBController::CalConfigWrite(std::uint32_t id, int length, const std::uint8_t* data)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "CalConfigWrite");
    // If the change fails, nothing has been erased or written yet.
    if (!ChangeControllerMode(1))
        return errorChangeToFlashMode;
    std::int32_t r = _lCalConfigWrite(id, length, data);
    // Runs after a failed write as well, so the controller is not left in flash mode. If this
    // change fails, its error replaces the result of the write.
    if (!ChangeControllerMode(0))
        r = errorChangeToRunMode;
    return r;
}

std::int32_t cUSBController::_lCalConfigRead(std::uint32_t id, std::uint32_t* length, std::uint8_t** data)
{
    // Reads the header, then whole pages, then compares the checksum. Once the size was accepted,
    // the caller owns *data and must release it with delete[], even when a later step returns an
    // error. The controller must already be in flash mode, and CalConfigRead is the entry that
    // arranges it.
    ScopedGlobalMutex lock(UsbCaptureMutex(), "_lCalConfigRead");
    if (!length || !data)
        return errorParameter;
    *data = nullptr;
    *length = 0;
    // The block number travels as one word; a larger one would be cut and name a different block.
    if (id > 0xFFFF)
        return errorParameter;
    const auto bid = static_cast<std::uint16_t>(id);
    std::uint16_t crc = 0;
    std::uint32_t len = 0;
    if (!ReadBlockDataHeader(bid, &crc, &len))
        return errorCalConfigHeaderRead;
    // Refuses an empty or implausible header before memory is allocated. The limit also means at
    // most 39063 pages, which a 16-bit page number can hold.
    if (len == 0 || len > 10000000)
        return errorCalConfigFileSize;
    // Rounds up to whole pages, because ReadBlockData always stores 256 bytes. For 600 bytes this
    // is 855 / 256 = 3 pages and a buffer of 768, while *length stays 600.
    const std::uint32_t pages = (len + 255) / 256;
    auto* buf = new std::uint8_t[static_cast<std::size_t>(pages) * 256];
    *data = buf;
    *length = len;
    for (std::uint32_t pg = 0; pg < pages; ++pg)
        if (pg > 0xFFFF || !ReadBlockData(bid, static_cast<std::uint16_t>(pg), buf + 256 * pg))
            return errorCalConfigDataRead;
    // Only the true length is checked, not the padding of the last page. After errorCRC the caller
    // still holds the data that was read.
    if (Crc16Arc(buf, len) != crc)
        return errorCRC;
    return noError;
}

// Puts the read between the two mode changes. If the first one fails, length and data are not
// touched, so callers should set them to 0 and null beforehand. If the last one fails, the error
// replaces the result although a buffer may have been handed over, and it still has to be
// released.
std::int32_t cUSBController::CalConfigRead(std::uint32_t id, std::uint32_t* length, std::uint8_t** data)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "CalConfigRead");
    if (!ChangeControllerMode(1))
        return errorChangeToFlashMode;
    std::int32_t r = _lCalConfigRead(id, length, data);
    if (!ChangeControllerMode(0))
        r = errorChangeToRunMode;
    return r;
}

// ---- diagnostics ---------------------------------------------------------------------

int cUSBController::ReadAuxilliaryData(std::uint16_t typeMask, std::uint16_t selector, std::vector<std::uint16_t>& out)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "ReadAuxilliaryData");
    // Emptied first because the return value is 0 in every case. An empty vector is how the caller
    // recognises a failed exchange.
    out.clear();
    FX3Packet p;
    // The selector goes before the type mask, the reverse of the parameter order.
    BuildPacket(p, cmdReadAux, {selector, typeMask});
    FinishPacket(p);
    for (int i = 0; i < p.count; ++i)
        KVX_LOG(LOG_AUX_DATA, "-cUSBController::ReadAuxilliaryData - send word index:%3d, data: 0x%04x", i, p.words[i]);
    if (!xferPacket(p, false)) {
        KVX_LOG(LOG_ERROR, "-cUSBController::ReadAuxilliaryData failed");
        return 0;
    }
    for (int i = 0; i < p.count; ++i)
        KVX_LOG(LOG_AUX_DATA, "-cUSBController::ReadAuxilliaryData - recv word index:%3d, data: 0x%04x", i, p.words[i]);
    // Battery block: the second block when all five monitor types are present. Its
    // position comes from the first block's length; both must lie in what was received.
    if (p.count > 8 && p.words[6] == 0x1F) {
        // A block starts with its identifier and its length in words, and the first one begins at
        // word 7. With a length of 4 the second block starts at 9 + 4 = 13 and its content at 15.
        const int second = 9 + p.words[8];
        const int payload = second + 2;
        if (payload + 3 < p.count && (p.words[payload] & 3) == 3) {
            const unsigned pct = p.words[payload + 1], status = p.words[payload + 2], temp = p.words[payload + 3];
            // Only logs values outside the expected range. The received words are passed on
            // unchanged.
            if (pct > 100 || temp < 0x0600)
                KVX_LOG(LOG_ERROR, "ERROR battery percentage: 0x%x, smart status: 0x%x, temperature: 0x%x", pct, status,
                        temp);
        }
    }
    out.assign(p.words, p.words + p.count);
    return 0;
}

// Collects the controller's log piece by piece, passes it line by line to the event log and saves
// it to a file. The result tells only whether the file was written: an unsupported family or a
// failed exchange still produces a file, with whatever text had been collected, possibly none.
bool cUSBController::GetLog()
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "GetLog");
    std::string text;
    int family = -1;
    // Looks the product up anew and does not use family_, so it also works when the device was
    // opened without Connect.
    for (int f = 0; f < 2; ++f)
        if (kProductIds[f] == device_->productId())
            family = f;
    if (family >= 0 && kControllerLogReadable[family]) {
        KVX_LOG(LOG_AUX_DATA, "-cUSBController::GetLog()");
        constexpr std::size_t kAvailable = kLogBufferBytes - 2;
        // The first request has a mask of its own and the later ones fetch what follows. The loop
        // has no fixed number of rounds: it ends on an empty block, a failed or unexpected reply,
        // or when the buffer limit is reached.
        for (int s = 1;; ++s) {
            FX3Packet p;
            BuildPacket(p, cmdReadAux, {0, static_cast<std::uint16_t>(s == 1 ? 0x0300 : 0x0200)});
            FinishPacket(p);
            if (!xferPacket(p, false)) {
                KVX_LOG(LOG_ERROR, "-cUSBController::GetLog() failed");
                break;
            }
            // Word 7 must identify a log block, word 8 is its length in words and the text starts
            // at word 9.
            if (p.count < 8 || p.words[7] != 9) {
                KVX_LOG(LOG_ALL_BUT_ERROR,
                        "-cUSBController::GetLog() request not supported, return len=%d, block id=0x%x", p.count,
                        p.count > 7 ? p.words[7] : 0);
                break;
            }
            // A reply that ends right after the identifier is treated as an empty block and ends
            // the loop.
            const int len = p.count > 8 ? p.words[8] : 0;
            if (len == 0) {
                KVX_LOG(LOG_AUX_DATA, "-cUSBController::GetLog() sequence %d, read bytes=%d", s, 0);
                break;
            }
            // The block must lie within the words received.
            if (9 + len > p.count) {
                KVX_LOG(LOG_ERROR, "-cUSBController::GetLog() block length %d exceeds response (%d words)", len,
                        p.count);
                break;
            }
            // The limit is 19998 bytes. With 19990 bytes collected, a block of 5 words would reach
            // 20000, so it is dropped as a whole and the text so far is kept.
            if (text.size() + 2u * static_cast<unsigned>(len) > kAvailable) {
                // A log larger than the buffer (or one that never ends) stops here, so the
                // capture mutex is not held indefinitely.
                KVX_LOG(LOG_ALL_BUT_ERROR, "-cUSBController::GetLog, exhausted buffer space %d",
                        static_cast<int>(text.size()));
                break;
            }
            // Each word holds two characters, the first one in the low byte.
            for (int i = 0; i < len; ++i) {
                text.push_back(static_cast<char>(p.words[9 + i] & 0xFF));
                text.push_back(static_cast<char>(p.words[9 + i] >> 8));
            }
            KVX_LOG(LOG_AUX_DATA, "-cUSBController::GetLog() sequence %d, read bytes=%d", s, 2 * len);
        }
        // Drops everything from the first zero byte on. Without one, find returns npos and the
        // whole text stays.
        text = text.substr(0, text.find('\0'));
        if (GLOGGER().isSetCurrentLogMask(LOG_EVENT)) {
            KVX_LOG(LOG_EVENT, "---> Start FX3 Log: (%d bytes)", static_cast<int>(text.size()));
            std::size_t pos = 0;
            // A last line without a newline is still logged: eol is then the text size, and pos
            // moves past it and ends the loop. Lines of 250 characters or more are replaced in the
            // event log by a message with their length, but the file keeps them.
            while (pos < text.size()) {
                std::size_t eol = text.find('\n', pos);
                if (eol == std::string::npos)
                    eol = text.size();
                std::string line = text.substr(pos, eol - pos);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line.size() >= 250)
                    KVX_LOG(LOG_ERROR, "FX3 log line too long (%d char)", static_cast<int>(line.size()));
                else
                    KVX_LOG(LOG_EVENT, " <FX3> %s", line.c_str());
                pos = eol + 1;
            }
            KVX_LOG(LOG_EVENT, "<--- End FX3 Log");
        }
    }
    const auto dir = kvx::platform::nightjarDir();
    kvx::platform::ensurePrivateDir(dir);
    char name[64];
    const std::time_t now = std::chrono::system_clock::to_time_t(kvx::platform::currentClock().systemNow());
    std::tm tm {};
    // The reentrant form fills the local tm, so other threads that convert times do not interfere.
    localtime_r(&now, &tm);
    // The name changes once a second, so a second call within the same second uses the same file.
    std::strftime(name, sizeof name, "FX3LOG_%Y-%m-%d_%H-%M-%S.txt", &tm);
    return kvx::platform::replaceFile(dir / name, text);
}

// Reads 40 registers in one exchange and joins each group of four into one 64-bit value, which
// gives ten values. After an error the vector is empty.
std::int32_t cUSBController::ReadInlineTimestamps(std::vector<std::uint64_t>& out)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "ReadInlineTimestamps");
    out.clear();
    RegisterPair regs[40];
    for (int i = 0; i < 40; ++i)
        regs[i] = {0x1100u + static_cast<std::uint32_t>(i), 0};
    if (!ReadRegisters(regs, 40)) {
        KVX_LOG(LOG_ERROR, "cUSBController::ReadInlineTimestamps() failed due to error in ReadRegisters()");
        return errorFailed;
    }
    for (int k = 0; k < 10; ++k) {
        // The first register of a group holds the lowest 16 bits. A group of 1, 2, 0, 0 gives
        // 0x20001, or 131073.
        const std::uint64_t v = (static_cast<std::uint64_t>(regs[4 * k + 3].value & 0xFFFF) << 48) |
            (static_cast<std::uint64_t>(regs[4 * k + 2].value & 0xFFFF) << 32) |
            (static_cast<std::uint64_t>(regs[4 * k + 1].value & 0xFFFF) << 16) | (regs[4 * k].value & 0xFFFF);
        out.push_back(v);
    }
    return noError;
}

// Fetches count samples in chunks. The result noError also covers a capture that still waits for
// its trigger: then *status has bit 0 set and samples is not written. To poll, call again without
// reset, since reset would arm the capture anew. If a later chunk fails, the samples before it
// have already been stored.
std::int32_t cUSBController::GetCaptureADCData(std::int16_t* samples, int count, std::uint16_t* status, bool freeRun,
                                               bool reset)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "GetCaptureADCData");
    if ((count != 1024 && count != 2048 && count != 4096 && count != 8192) || !samples || !status) {
        KVX_LOG(LOG_ERROR, "cUSBController::GetCaptureADCData() invalid buffer size, freerun=%d, size=%d",
                freeRun ? 1 : 0, count);
        return errorParameter;
    }
    const int fr = freeRun ? 1 : 0, rs = reset ? 1 : 0;
    KVX_LOG(LOG_AUX_DATA, "-cUSBController::GetCaptureADCData(%d samples, freerun=%d, reset=%d)", count, fr, rs);
    int received = 0;
    for (int seq = 1; received < count; ++seq) {
        // A chunk of 500 samples and the 10 words before it make 510 words, which fit into a
        // standard 1024-byte response. For 1024 samples the chunks are 500, 500 and 24.
        const int chunk = std::min(500, count - received);
        std::uint16_t mask = 0x0800;
        // A free-running capture has its own mask for the first request and skips both the arming
        // and the trigger check.
        if (seq == 1 && freeRun) {
            mask = 0x0C00;
        } else if (seq == 1) {
            if (reset) {
                // The size is coded by its power of two: 1024 gives k = 10 and the values 4 and 5,
                // and 8192 gives k = 13 and the values 52 and 53. Rounding guards against a
                // logarithm that falls just below the whole number.
                const int k = static_cast<int>(std::lround(std::log2(static_cast<double>(count))));
                const RegisterPair arm[2] = {{0x71, static_cast<std::uint32_t>(16 * (k - 10) + 4)},
                                             {0x71, static_cast<std::uint32_t>(16 * (k - 10) + 5)}};
                WriteRegisters(&arm[0], 1);
                WriteRegisters(&arm[1], 1);
            }
            RegisterPair acq {0x72, 0};
            ReadRegisters(&acq, 1);
            // Bit 0 means that the trigger has not come yet. The method returns at once and does
            // not wait, so the mutex is free between polls.
            if (acq.value & 1) {
                *status = static_cast<std::uint16_t>(acq.value);
                KVX_LOG(LOG_AUX_DATA,
                        "-cUSBController::GetCaptureADCData(%d samples, freerun=%d, reset=%d), waiting for trigger, "
                        "Acq status = 0x%x",
                        count, fr, rs, acq.value);
                return noError;
            }
            KVX_LOG(LOG_AUX_DATA,
                    "-cUSBController::GetCaptureADCData(%d samples, freerun=%d, reset=%d), trigger indicated, Acq "
                    "status = 0x%x",
                    count, fr, rs, acq.value);
            // Sent only once the trigger is indicated, and before the first chunk is requested.
            const RegisterPair read {0x71, 6};
            WriteRegisters(&read, 1);
        }
        KVX_LOG(
            LOG_AUX_DATA,
            "-cUSBController::GetCaptureADCData(%d samples, freerun=%d, reset=%d), reading sequence %d, #samples=%d",
            count, fr, rs, seq, chunk);
        FX3Packet p;
        BuildPacket(p, cmdReadAux, {0, mask, static_cast<std::uint16_t>(chunk)});
        FinishPacket(p);
        if (!xferPacket(p, false))
            return errorFailed;
        // Word 8 counts the status word together with the samples, so a chunk of 500 must report
        // 501. The samples themselves start at word 10.
        if (p.count < 9 || p.words[7] != 11) {
            KVX_LOG(LOG_ERROR,
                    "-cUSBController::GetCaptureADCData() request not supported, return len=%d, block id=0x%x", p.count,
                    p.count > 7 ? p.words[7] : 0);
            return errorFailed;
        }
        // The block must hold exactly the chunk and lie within the words received.
        if (p.words[8] - 1 != chunk || 10 + chunk > p.count) {
            KVX_LOG(LOG_ERROR,
                    "-cUSBController::GetCaptureADCData() unexpected xfer size received, expected %d samples, got %d "
                    "samples",
                    chunk, p.words[8] - 1);
            return errorFailed;
        }
        // Each chunk carries a status in word 9, and the one from the first chunk is what the
        // caller gets.
        if (seq == 1)
            *status = p.words[9];
        for (int i = 0; i < chunk; ++i)
            samples[received + i] = static_cast<std::int16_t>(p.words[10 + i]);
        received += chunk;
    }
    KVX_LOG(LOG_AUX_DATA,
            "-cUSBController::GetCaptureADCData(%d samples, freerun=%d, reset=%d), complete, Acq status = 0x%x", count,
            fr, rs, *status);
    return noError;
}

// Turns the device's time stamps for the last n register accesses into times in microseconds,
// followed by their total. Register 0 of the group is the number of valid entries, itself
// included, and the stamps follow it. A full reply has n + 2 entries, the start stamp among them,
// and gives n times and the total.
std::int32_t cUSBController::ReadProfilingData(std::vector<float>& out, int n)
{
    ScopedGlobalMutex lock(UsbCaptureMutex(), "ReadProfilingData");
    out.clear();
    // The two extra registers have to fit within the limit that ReadRegisters sets for one packet.
    if (n < 0 || n + 2 > FX3Packet::kWords - 5)
        return errorParameter;
    std::vector<RegisterPair> regs(static_cast<std::size_t>(n) + 2);
    // The first address must be kProfileCount, because ReadRegisters recognises it and does not
    // profile this read.
    for (std::size_t i = 0; i < regs.size(); ++i)
        regs[i] = {scratch::address(scratch::kProfileCount) + static_cast<std::uint32_t>(i), 0};
    if (!ReadRegisters(regs.data(), static_cast<int>(regs.size()))) {
        KVX_LOG(LOG_ERROR, "cUSBController::ReadProfilingData() failed due to error in ReadRegisters()");
        return errorFailed;
    }
    const int c = static_cast<int>(regs[0].value & 0xFFFF);
    // The count comes from the device: it must index only registers that were read, and
    // at least one stamp pair is needed for a total.
    if (c > n + 2 || c < 2) {
        KVX_LOG(LOG_ERROR, "cUSBController::ReadProfilingData() unexpected profile count readback = %d, numreg = %d", c,
                n + 2);
        return errorFailed;
    }
    auto v = [&](int i) { return regs[static_cast<std::size_t>(i)].value & 0xFFFF; };
    for (int i = 2; i < c; ++i) {
        // Stamps are 16 bits wide, and the mask makes a difference right across one wrap: from
        // 65500 to 60 it gives 96 ticks. At 48 ticks a microsecond that is 2, less the fixed 1, so
        // 1.0 is stored. Results below zero become 0.
        const double d = static_cast<double>((v(i) - v(i - 1)) & 0xFFFF) / 48.0 - 1.0;
        out.push_back(static_cast<float>(std::max(0.0, d)));
    }
    // Runs from the first to the last stamp with nothing taken off. It is right only for spans
    // below 65536 ticks, about 1365 usec. With a count of 2 there is one stamp, and the total is
    // 0.
    out.push_back(static_cast<float>(static_cast<double>((v(c - 1) - v(1)) & 0xFFFF) / 48.0));
    return noError;
}

}  // namespace KVX_API
