/*
 * Plays the device end of a USB instrument link in memory, so host code can send commands and
 * stream sample frames without hardware. A request enters through commandOut, is parsed and run by
 * execute against registers, scratch cells, flash pages and data blocks, and leaves a response
 * queued for commandIn. After a start command, readData hands out frames that generateFrame builds
 * from a test pattern, a counter, an attached signal model or a synthetic signal. The register
 * state written by commands therefore shapes both later reads and the stream. The public entry
 * points share this state under m_, and helpers without a lock of their own rely on the caller
 * holding it. Scripting calls inject errors, delays, removals and canned answers into the same
 * paths.
 */
#include "emulator/EmulatedInstrument.hpp"
#include "emulator/SignalModel300.hpp"
#include "emulator/SignalModel500.hpp"

#include "common/scratch_cells.hpp"
#include "family300/hw/board300.hpp"
#include "family500/hw/board500.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kvx::emu {

namespace {

namespace scratch = KVX_API::scratch;

// Closes requests and responses alike. It has the same value as kErrBadCommand, so the two are
// told apart by position: the error is word 3 of a response, the terminator its last word.
constexpr std::uint16_t kTerminator = 0xFFFF;
// Firmware error codes the emulator answers.
constexpr std::uint16_t kErrBadCommand = 0xFFFF;
// Answers broken framing and also arguments that are too few or out of range.
constexpr std::uint16_t kErrBadPacket = 3;
// Answers a flash page whose stated size is not 256 bytes as well as one whose CRC differs.
constexpr std::uint16_t kErrCrc = 5;
constexpr std::uint16_t kErrTooLong = 6;
// Sent with the failed-lock mask in the response's aux word.
constexpr std::uint16_t kErrLockTimeout = 29;
// The 500/600 map's tracking-generator register and its bridge-select value of the
// reflection path.
constexpr std::uint32_t kRegTgControl500 = 0x35;
// The 300 family's lock-status register and its LO bits.
constexpr std::uint32_t kLockStatusReg300 = 22;
// cellValue masks these bits out at read time while a lock fault is set, so the stored register
// keeps its locked value.
constexpr std::uint16_t kLo1LockBit300 = 0x0002;
constexpr std::uint16_t kLo2LockBit300 = 0x0004;
// The signal ADC's checkerboard test pattern, 14 bits left-aligned.
constexpr std::int16_t kPatternEven = 0x5554;
// Left-aligned means the two low bits are zero: 0xAAA8 >> 2 is 0x2AAA and 0x5554 >> 2 is 0x1555,
// which are complements in 14 bits. As a signed sample this one is -21848.
constexpr std::int16_t kPatternOdd = static_cast<std::int16_t>(0xAAA8);
// Compared with bits 8 and 9 of kRegTgControl500, so a register value of 0x0200 selects the path.
constexpr std::uint16_t kReflectionPath = 2;
// The trigger register and the IF power trigger's levels (high, then low; low word first)
// sit at the same addresses on both families.
constexpr std::uint32_t kRegTrigger = 0x40;
// While this is set, a detector edge also marks status bit 7 and fills footer bytes 14 and 15.
constexpr std::uint16_t kTriggerModeBit = 1u << 6;
// The detector runs only with this bit and the source bit below both set; otherwise it is reset at
// each frame.
constexpr std::uint16_t kIFPowerComputationBit = 1u << 5;
constexpr std::uint16_t kTriggerSourceIFPowerBit = 1u << 2;
constexpr std::uint32_t kRegIFPowerLevels = 0x50;
// The latch register (same address on both families): a write with bit 15 copies the
// running time-stamp count into the four time-stamp registers, bit 14 the frame counter
// into the two frame-id registers (low word first).
constexpr std::uint32_t kRegLatch = 65;
constexpr std::uint16_t kTimeStampLatchBit = 1u << 15;
constexpr std::uint16_t kFrameIdLatchBit = 1u << 14;
constexpr std::uint32_t kRegFrameId = 74;
constexpr std::uint32_t kRegTimeStamp = 76;
// The detector's count per squared ADC count: its mean square is taken on the converter's
// 14 bits, times the detector's gain.
constexpr double kIFPowerScale = 0.228237044531852 / 16.0;
// Turns a sub-sector number into page numbers: sub-sector 3 covers pages 48 to 63.
constexpr std::size_t kPagesPerSubSector = 16;
// Two characters go into a word, so one log request yields at most 400 characters.
constexpr std::size_t kLogChunkWords = 200;

void putLe16(std::uint8_t* p, std::uint16_t v)
{
    // Written byte by byte, so the result depends neither on the host's byte order nor on the
    // alignment of p.
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// std::lround of a sample value, without the library call that was most of a frame's time:
// halves away from zero, exact (the fraction of a value this small is exact).
long roundSample(double x)
{
    // The cast truncates toward zero and leaves a fraction with the sign of x: 2.5 gives 2 and
    // 0.5, hence 3, and -2.5 gives -2 and -0.5, hence -3. The value must fit in a long.
    const auto t = static_cast<long>(x);
    const double fraction = x - static_cast<double>(t);
    return fraction >= 0.5 ? t + 1 : fraction <= -0.5 ? t - 1 : t;
}

}  // namespace

// Reflected CRC-16 that starts at zero and has no final XOR, so empty input gives 0. The nine
// ASCII digits 123456789 give 0xBB3D. setBlock uses it for the block header.
std::uint16_t crc16Arc(const std::uint8_t* data, std::size_t n)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Reads exactly 256 bytes. The page-program commands compare it with the CRC the host sent. The
// generator has no bit below bit 3 and the shifts bring in zeros, so the result is a multiple of
// 8; do not swap it for crc16Arc.
std::uint16_t flashPageCrc(const std::uint8_t* page)
{
    // MSB-first CRC with the even generator 0x00D8, bit by bit.
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        crc ^= static_cast<std::uint16_t>(page[i] << 8);
        for (int b = 0; b < 8; ++b) {
            // Taken before the shift, which drops this bit out of the 16-bit value.
            const bool top = crc & 0x8000;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (top)
                crc ^= 0x00D8;
        }
    }
    return crc;
}

// The argument is moved into cfg_, so everything below has to read cfg_ and not config. The base
// state is laid down first and applyBoard500 then overwrites the parts a configured board
// determines.
EmulatedInstrument::EmulatedInstrument(InstrumentConfig config) : cfg_(std::move(config))
{
    const bool fam1 = cfg_.family == 1;
    monitors500_.setDefaults(false, false);
    // 0xFFFF in the configuration asks for the family's default, 1 for family 1 and 0 otherwise.
    // Another value is stored as it is, so a test can switch the feature either way.
    scratch_[scratch::kExtendedPackets] = cfg_.extendedPackets == 0xFFFF ? (fam1 ? 1 : 0) : cfg_.extendedPackets;
    scratch_[scratch::kOverlappedWrites] = cfg_.overlappedWrites == 0xFFFF ? (fam1 ? 1 : 0) : cfg_.overlappedWrites;
    scratch_[scratch::kSpiBlocks] = cfg_.spiBlocks;
    // Prepares the modulation tables from the configured signal, which generateFrame indexes from
    // the first sample on.
    buildModulation();
    scratch_[scratch::kAutoStep] = cfg_.autoStep;
    // The 300 family's synthesizers are locked (LO1 and LO2 bits of the lock-status register).
    if (cfg_.family == 0) {
        cell(kLockStatusReg300) = kLo1LockBit300 | kLo2LockBit300;
        cell(2) = cfg_.fpgaVersion300;
    }
    // So are the 500/600 family's, whatever board it reports: a VCO calibration polling for
    // its lock would otherwise wait out its whole time limit at every tuning.
    if (fam1)
        cell(KVX500_API::board::kLockStatusReg) = KVX500_API::board::kAllLocked;
    // Returns at once unless this is family 1 with a board configured, in which case it replaces
    // the monitor defaults set above.
    applyBoard500();
    if (cfg_.writeProductBlock) {
        // Block 0 holds four text fields of 256 bytes. A copy takes at most 255 bytes into the
        // zeroed buffer, so a longer string is cut and still ends in a zero byte.
        std::vector<std::uint8_t> info(1024, 0);
        auto put = [&](std::size_t off, const std::string& s) {
            std::memcpy(info.data() + off, s.data(), std::min<std::size_t>(s.size(), 255));
        };
        put(0, cfg_.model);
        put(256, cfg_.serial);
        put(512, "BRD" + cfg_.serial);
        put(768, "");
        // setBlock takes m_ itself, so it is called here with the lock free.
        setBlock(0, info);
    }
}

std::uint16_t EmulatedInstrument::vendorId() const
{
    // Zero in the configuration means the standard vendor number.
    return cfg_.vendorId ? cfg_.vendorId : kvx::usb::kVendorInstrument;
}

std::uint16_t EmulatedInstrument::productId() const
{
    // As with the vendor number, zero falls through to the family's own product number.
    if (cfg_.productId)
        return cfg_.productId;
    return cfg_.family == 0 ? kvx::usb::kProductFamily300 : kvx::usb::kProductFamily500;
}

std::size_t EmulatedInstrument::maxPacketBytes() const
{
    // The larger size depends on a scratch cell the host can write, so the answer can change while
    // the device is in use. commandOut repeats the formula because it already holds the lock.
    std::lock_guard lock(m_);
    return scratch_[scratch::kExtendedPackets] > 0 && cfg_.family == 1 ? 3072 : 1024;
}

// Takes one request, runs it at once and queues the answer for commandIn. True means that the
// transfer was accepted: a malformed or failing request still returns true and reports its error
// in the response. False means that the device is absent or a scripted transfer failure applied.
bool EmulatedInstrument::commandOut(const std::uint8_t* data, std::size_t length)
{
    std::lock_guard lock(m_);
    if (!present_)
        return false;
    // A scripted failure leaves before anything is recorded, so neither lastOut_ nor requests_
    // shows the attempt.
    if (failOut_ > 0) {
        --failOut_;
        return false;
    }
    lastOut_.assign(data, data + length);
    // Fixed before the request runs, so a write that changes the packet size is itself still
    // answered under the old limit.
    const std::size_t maxBytes = scratch_[scratch::kExtendedPackets] > 0 && cfg_.family == 1 ? 3072 : 1024;

    Request req;
    Response resp;
    const std::size_t words = length / 2;
    auto word = [&](std::size_t i) { return static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)); };
    // The smallest frame has four words: packet number, length in bytes, command and terminator.
    bool framed = words >= 4;
    if (framed) {
        req.packet = word(0);
        req.byteLength = word(1);
        req.command = word(2);
        const std::size_t inUse = req.byteLength / 2;
        // The range tests stand before the terminator test so that word(inUse - 1) stays inside
        // the transfer. A byteLength of 12 gives 6 words, with the terminator in word 5 and the
        // payload in words 3 and 4.
        framed = req.byteLength % 2 == 0 && inUse >= 4 && inUse <= words && word(inUse - 1) == kTerminator;
        if (framed)
            for (std::size_t i = 3; i + 1 < inUse; ++i)
                req.payload.push_back(word(i));
    } else if (words >= 3) {
        // Three words are too few for a frame but still hold the packet number and command, so the
        // error response can echo them.
        req.packet = word(0);
        req.command = word(2);
    }
    // Malformed requests are recorded too, and they count in exchangeCount.
    requests_.push_back(req);

    if (!framed)
        resp.error = kErrBadPacket;
    else
        execute(req, resp);

    // Scripted errors are applied after the request ran: its effects stay and its results are
    // still sent, and only the error and aux words are replaced.
    if (auto it = commandErrors_.find(req.command); it != commandErrors_.end()) {
        resp.error = it->second.first;
        resp.aux = it->second.second;
    }
    // The match on the first payload word comes second, so its error wins over the command-wide
    // one, while aux keeps what that one set.
    if (!req.payload.empty())
        if (auto it = commandWordErrors_.find({req.command, req.payload[0]}); it != commandWordErrors_.end())
            resp.error = it->second;

    // Response layout: packet number, byte length, command, error, aux, results, terminator.
    // Without results that is 6 words or 12 bytes.
    std::vector<std::uint16_t> out;
    out.reserve(6 + resp.results.size());
    out.push_back(wrongPkt_ > 0 ? static_cast<std::uint16_t>(req.packet + 1) : req.packet);
    if (wrongPkt_ > 0)
        --wrongPkt_;
    // Holds the place of the byte length, which is known once the results are in.
    out.push_back(0);
    out.push_back(req.command);
    out.push_back(resp.error);
    out.push_back(resp.aux);
    out.insert(out.end(), resp.results.begin(), resp.results.end());
    out.push_back(kTerminator);
    // An oversized answer is cut to its five header words plus terminator and keeps its aux word.
    // With a limit of 1024 bytes, 512 words, up to 506 result words fit.
    if (out.size() * 2 > maxBytes) {
        out.resize(5);
        out[3] = kErrTooLong;
        out.push_back(kTerminator);
    }
    out[1] = static_cast<std::uint16_t>(out.size() * 2);
    lastResponse_ = out;
    // A swallowed response was produced and stays in lastResponse_, but commandIn finds nothing,
    // as if the answer were lost on the way.
    if (swallow_ > 0)
        --swallow_;
    else
        responses_.push_back(std::move(out));
    return true;
}

// On entry length is the room in data, on return the bytes delivered. Nothing waits here: an empty
// queue fails at once, so the host sees a failed transfer.
bool EmulatedInstrument::commandIn(std::uint8_t* data, std::size_t& length)
{
    std::lock_guard lock(m_);
    if (!present_ || responses_.empty()) {
        length = 0;
        return false;
    }
    auto r = std::move(responses_.front());
    responses_.pop_front();
    // The response has already left the queue, so a scripted failure loses it; a retry gets the
    // next response, if there is one.
    if (failIn_ > 0) {
        --failIn_;
        length = 0;
        return false;
    }
    // What does not fit the caller's buffer is dropped along with the popped response.
    const std::size_t n = std::min(length, r.size() * 2);
    for (std::size_t i = 0; i < n / 2; ++i)
        putLe16(data + 2 * i, r[i]);
    length = n;
    return true;
}

// Runs one framed request and fills resp, whose error stays as it was unless a case sets it.
// Payload words are numbered from 0, without packet number, length, command or terminator.
void EmulatedInstrument::execute(const Request& req, Response& resp)
{
    const auto& p = req.payload;
    // Sets the error itself, so a case may simply leave when it fails. It has to be tested before
    // p is indexed, which is why it stands first in the conditions below.
    auto need = [&](std::size_t n) {
        if (p.size() >= n)
            return true;
        resp.error = kErrBadPacket;
        return false;
    };
    // A write-protected cal-config store acknowledges header writes, page writes and
    // erases and keeps what it holds.
    if (blockWriteProtect_ && (req.command == 16 || req.command == 18 || req.command == 20))
        return;
    switch (req.command) {
    case 1:
        selfTest500RunStarted();
        // A start while already streaming keeps the models and the pacing clock as they are, but
        // still empties the power detector. The frame count is noted because real-time pacing
        // compares frames delivered since this moment.
        if (!streaming_) {
            if (model300_)
                model300_->prepare();
            if (model500_)
                model500_->prepare();
            streamStart_ = std::chrono::steady_clock::now();
            streamStartFrames_ = framesDelivered_;
        }
        streaming_ = true;
        resetIFPowerDetector();
        break;
    case 2:
        // Frames held for the host belong to the stopped run and are dropped; queued register
        // writes are carried out, not lost.
        streaming_ = false;
        discardHeldFrames();
        // Without a stream the sequencer runs its queue out while the host is idle.
        flushHeldWrites();
        break;
    case 3:
        // The major number sits in the low byte: version 3.7 is sent as 0x0703.
        resp.results = {static_cast<std::uint16_t>(cfg_.fwMajor | (cfg_.fwMinor << 8))};
        break;
    case 4: {
        // The payload is a count followed by that many addresses; the answer repeats the count
        // before the values.
        if (!need(1) || p.size() < 1u + p[0]) {
            resp.error = kErrBadPacket;
            break;
        }
        resp.results.push_back(p[0]);
        for (std::size_t i = 0; i < p[0]; ++i) {
            // A failing bridge sensor does not answer: the whole read fails.
            if (cfg_.family == 1 && monitors500_.readFails(p[1 + i] & 0x3FFFu))
                resp.error = kErrBadPacket;
            // Read even when the sensor check has set the error, so scripted answers and queued
            // GNSS words are used up either way.
            resp.results.push_back(wireRead(p[1 + i]));
        }
        break;
    }
    case 5:
    case 30:
        writeRegisters(req, resp);
        break;
    case 6:
    case 27: {
        // 131 words: byte count, CRC, page number and 128 data words. The CRC is taken over the
        // words as little-endian bytes, hence the unpacking first.
        if (!need(131))
            break;
        std::uint8_t bytes[256];
        for (int i = 0; i < 128; ++i)
            putLe16(bytes + 2 * i, p[3 + i]);
        if (p[0] != 256 || flashPageCrc(bytes) != p[1]) {
            resp.error = kErrCrc;
            break;
        }
        programFlashPage(req.command == 27 ? 1 : 0, p[2], &p[3]);
        break;
    }
    case 7:
    case 28: {
        if (!need(1))
            break;
        // A page with no entry counts as erased, so 128 words of 0xFFFF are answered.
        auto it = flash_[req.command == 28 ? 1 : 0].find(p[0]);
        for (int i = 0; i < 128; ++i)
            resp.results.push_back(it == flash_[req.command == 28 ? 1 : 0].end()
                                       ? 0xFFFF
                                       : static_cast<std::uint16_t>(it->second[2 * i] | (it->second[2 * i + 1] << 8)));
        break;
    }
    case 10:
    case 26: {
        if (!need(2) || p[1] < p[0]) {
            resp.error = kErrBadPacket;
            break;
        }
        // The range includes both ends. s is 32 bits wide because a 16-bit counter would wrap at a
        // last sub-sector of 0xFFFF and the loop would not end.
        for (std::uint32_t s = p[0]; s <= p[1]; ++s)
            eraseFlashSubSector(req.command == 26 ? 1 : 0, s);
        break;
    }
    case 11:
        if (need(1))
            mode_ = p[0];
        break;
    case 13:
        // No other pair of leading words is accepted. A nonzero third word switches the flag on.
        if (need(3) && p[0] == 1 && p[1] == 22)
            enable3V3_ = p[2] != 0;
        else
            resp.error = kErrBadPacket;
        break;
    case 16:
        // Block numbers run from 0 to 19. The length comes low word first: 70000 bytes arrive as
        // 0x1170 and 1. The header is not checked against the stored pages, which have their own
        // commands.
        if (!need(4) || p[0] > 19) {
            resp.error = kErrBadPacket;
            break;
        }
        blocks_[p[0]].crc = p[1];
        blocks_[p[0]].length = p[2] | (static_cast<std::uint32_t>(p[3]) << 16);
        break;
    case 17: {
        if (!need(1) || p[0] > 19) {
            resp.error = kErrBadPacket;
            break;
        }
        // Indexing creates an empty block when none exists, so an unwritten block is answered
        // without an error.
        const Block& b = blocks_[p[0]];
        resp.results = {b.crc, static_cast<std::uint16_t>(b.length), static_cast<std::uint16_t>(b.length >> 16)};
        break;
    }
    case 18: {
        if (!need(130) || p[0] > 19) {
            resp.error = kErrBadPacket;
            break;
        }
        // A block page is overwritten whole, unlike a flash page, where programming can only clear
        // bits.
        auto& page = blocks_[p[0]].pages[p[1]];
        for (int i = 0; i < 128; ++i)
            putLe16(page.data() + 2 * i, p[2 + i]);
        break;
    }
    case 19: {
        if (!need(2) || p[0] > 19) {
            resp.error = kErrBadPacket;
            break;
        }
        const Block& b = blocks_[p[0]];
        auto it = b.pages.find(p[1]);
        for (int i = 0; i < 128; ++i)
            resp.results.push_back(it == b.pages.end()
                                       ? 0xFFFF
                                       : static_cast<std::uint16_t>(it->second[2 * i] | (it->second[2 * i + 1] << 8)));
        break;
    }
    case 20:
        if (!need(1) || p[0] > 19) {
            resp.error = kErrBadPacket;
            break;
        }
        // Drops the header together with the pages, so later page reads give 0xFFFF.
        blocks_[p[0]] = Block {};
        break;
    case 22:
        // Acknowledged without any effect on the state.
        break;
    case 23:
        resp.results.push_back(static_cast<std::uint16_t>(cfg_.postErrors.size()));
        resp.results.insert(resp.results.end(), cfg_.postErrors.begin(), cfg_.postErrors.end());
        break;
    case 25:
        auxData(req, resp);
        break;
    case 29: {
        // Eleven pages make 1408 words, and with the leading word and the 6 framing words 2830
        // bytes, inside the 3072-byte limit. Twelve would need 3086.
        if (!need(2) || !(scratch_[scratch::kExtendedPackets] > 0 && cfg_.family == 1) || p[1] < 1 || p[1] > 11) {
            resp.error = kErrBadPacket;
            break;
        }
        resp.results.push_back(0);  // pages in wire byte order
        for (std::uint32_t pg = p[0]; pg < p[0] + p[1]; ++pg) {
            auto it = flash_[0].find(pg);
            for (int i = 0; i < 128; ++i)
                resp.results.push_back(it == flash_[0].end() ? 0xFFFF
                                                             : static_cast<std::uint16_t>(
                                                                   it->second[2 * i] | (it->second[2 * i + 1] << 8)));
        }
        break;
    }
    default:
        resp.error = kErrBadCommand;
        break;
    }
}

// Carries out address and value pairs in the order given. A pair is either raw SPI data, a command
// cell handled here, or a plain write that goes to writeRegister now or into held_ for later. With
// pacing on, releaseAt_ is the sample at which the next write may run.
void EmulatedInstrument::writeRegisters(const Request& req, Response& resp)
{
    const auto& p = req.payload;
    if (p.empty() || p.size() < 1u + 2u * p[0]) {
        resp.error = kErrBadPacket;
        return;
    }
    const std::size_t count = p[0];
    // Number of following pairs that are SPI data for chip instead of register writes. Being
    // local, it ends with the request.
    unsigned raw = 0;
    std::uint8_t chip = 0;
    bool waited = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t a = p[1 + 2 * i];
        const std::uint16_t v = p[2 + 2 * i];
        // Tested before the address is looked at, since in a raw pair the address is the upper
        // half of a 32-bit word and may equal a real cell's address.
        if (raw > 0) {
            spiBlocks_[chip].push_back((static_cast<std::uint32_t>(a) << 16) | v);
            if (cfg_.family == 1)
                selfTest500SpiBlock();
            --raw;
            continue;
        }
        if (a == scratch::address(scratch::kSpiBlock)) {
            // The high byte names the chip and the low byte the number of pairs: 0x0302 sends the
            // next 2 pairs to chip 3.
            chip = static_cast<std::uint8_t>(v >> 8);
            raw = v & 0xFF;
            // This cell and the lock wait below bypass writeRegister, so the log entry and the
            // stored value are made here.
            writeLog_.emplace_back(a, v);
            scratch_[scratch::kSpiBlock] = v;
            continue;
        }
        if (a == scratch::address(scratch::kWaitForLock)) {
            writeLog_.emplace_back(a, v);
            scratch_[scratch::kWaitForLock] = v;
            waited = true;
            // A failed wait sets the error and the mask but does not end the loop; the pairs after
            // it are still carried out.
            if (const std::uint16_t failed = lockWaitOutcome(); failed != 0) {
                resp.error = kErrLockTimeout;
                resp.aux = failed;
            } else {
                resp.aux = 3;  // poll loops until lock
            }
            continue;
        }
        // A scripted hold of frames takes them when the descriptor arrives, as the state is
        // then: the new descriptor over everything written before it.
        const bool takesHeldFrames =
            a == kRegFrameDescriptor && v != 0xFFFF && streaming_ && (holdAtDescriptor_ > 0 || holdingFrames_);
        // The flush also sets releaseAt_ to 0, so this descriptor takes the immediate branch below
        // and the frames are made with all earlier writes in place.
        if (takesHeldFrames)
            flushHeldWrites();
        // A write is queued while a pause runs, and also while earlier writes still wait, since it
        // would otherwise overtake them. A descriptor's release is rounded up to a whole frame:
        // with F samples to a frame, 1.2 F becomes 2 F and 2 F stays.
        if (pacedRegisters_ && streaming_ && (!held_.empty() || releaseAt_ > sampleIndex_)) {
            // A held descriptor waits for the next frame boundary, and so does what follows.
            if (a == kRegFrameDescriptor)
                releaseAt_ = (releaseAt_ + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
            held_.push_back({releaseAt_, a, v});
            // A read behind the sequencer's queue answers after it ran: a stamp is known
            // from the moment it is scheduled (its run writes the same sample again).
            if (a == scratch::address(scratch::kStampCapture) && v < scratch::kInlineStampSlots)
                for (std::uint32_t k = 0; k < 4; ++k)
                    scratch_[scratch::kInlineStamps + 4u * v + k] = static_cast<std::uint16_t>(releaseAt_ >> (16 * k));
        } else {
            writeRegister(a, v);
            if (takesHeldFrames)
                takeHeldFrames();
        }
        // A pause delays what follows it by its length of samples (112 per microsecond):
        // the pause cell, or on the 300 family's firmware a write of register 0 (50 us).
        // A step's frame count makes the sequencer take that many frames at the step
        // before it runs the next step's writes, as an instrument stepping by itself does.
        const std::uint64_t pauseUs =
            a == scratch::address(scratch::kPause) ? v : (a == 0 && cfg_.family == 0 ? 50 : 0);
        // 50 us become 5600 samples, and a step of 3 frames becomes 3 * kFrameSamples.
        const std::uint64_t pauseSamples =
            a == scratch::address(scratch::kFramesPerStep) ? v * kFrameSamples : pauseUs * 112u;
        // Counting from the later of the two moments lets successive pauses add up, while a pause
        // that has run out does not shorten the next one.
        if (pacedRegisters_ && streaming_ && pauseSamples > 0)
            releaseAt_ = std::max(releaseAt_, sampleIndex_) + pauseSamples;
    }
    (void)waited;
    // Profiling stamps of a 48 MHz clock, 2 us an operation.
    const int c = profileCountOverride_ >= 0 ? profileCountOverride_ : static_cast<int>(count) + 2;
    // By default two more than the number of pairs. The override changes the count reported here,
    // not the number of stamps written below.
    scratch_[scratch::kProfileCount] = static_cast<std::uint16_t>(c);
    // The second bound keeps a long request inside the scratch array. A stamp has 16 bits and
    // wraps from i = 683, where 683 * 96 is 65568.
    for (std::size_t i = 0; i < count + 2 && scratch::kProfileStamps + i < scratch_.size(); ++i)
        scratch_[scratch::kProfileStamps + i] = static_cast<std::uint16_t>(i * 96);
}

// A read as the host makes it over the link. Queues are asked first, GNSS words, then the sticky
// script, then scripted answers, and each read takes an entry; the stored state answers last.
// reg() skips these queues, so a test can look without using them up.
std::uint16_t EmulatedInstrument::wireRead(std::uint32_t a)
{
    if (cfg_.family == 1 && (a & 0x3FFF) == KVX500_API::board::kGnssRxReg) {
        // An empty receive queue reads as 0; the control register's empty bit tells that apart
        // from a real zero word.
        if (gnssRx_.empty())
            return 0;
        const std::uint16_t v = gnssRx_.front();
        gnssRx_.pop_front();
        return v;
    }
    if (cfg_.family == 1 && (a & 0x3FFF) == KVX500_API::board::kLockStickyReg && refStickyScripted_) {
        ++refStickyReads_;
        // Once the scripted readings are used up, refStickyAfter_ answers from then on. Only the
        // reference bit is replaced; the others come from the register.
        bool lost = refStickyAfter_;
        if (!refSticky_.empty()) {
            lost = refSticky_.front();
            refSticky_.pop_front();
        }
        const std::uint16_t others = static_cast<std::uint16_t>(readRegister(a) & ~KVX500_API::board::kRefClkStickyBit);
        return static_cast<std::uint16_t>(others | (lost ? KVX500_API::board::kRefClkStickyBit : 0));
    }
    // The key is the address as sent, alias bits included: a script for 0x0010 does not answer a
    // read of 0x8010.
    const auto it = scriptedReads_.find(a);
    if (it != scriptedReads_.end() && !it->second.empty()) {
        const std::uint16_t v = it->second.front();
        it->second.pop_front();
        return v;
    }
    return readRegister(a);
}

// Carries out one write now. Addresses below 0x1000 are registers, 0x1000 to 0x1FFF scratch cells
// and 0x2800 to 0x3FFF peripherals; 0x8000 added sets bits and 0x4000 added clears them. Stored
// values come first, then the counters, self-test and models that react to them.
void EmulatedInstrument::writeRegister(std::uint32_t a, std::uint16_t v)
{
    writeLog_.emplace_back(a, v);
    for (ReadbackScript& s : readbackScripts_) {
        const std::uint32_t target = a & 0x3FFF;
        // A write through the clear alias does not count as setting the bit. Each match moves one
        // 32-bit word into the register pair, low half first, until the script is empty.
        const bool setsBit = target == s.startRegister && (v >> s.bit & 1) && (a & 0xC000) != 0x4000;
        if (setsBit && !s.words.empty() && s.wordRegister + 1 < 0x1000) {
            regs_[s.wordRegister] = static_cast<std::uint16_t>(s.words.front());
            regs_[s.wordRegister + 1] = static_cast<std::uint16_t>(s.words.front() >> 16);
            s.words.pop_front();
        }
    }
    // The latches take the counts of the sample and frame being produced now: what the
    // next frame carries, and no count a frame already carried is ahead of it.
    if ((a & 0x3FFF) == kRegLatch && (a & 0xC000) != 0x4000) {
        if (v & kTimeStampLatchBit) {
            // sampleIndex_ stays at the start of the frame while the frame is being made, so a
            // write replayed inside it supplies its exact sample through stampSample_.
            const std::uint64_t at = stampSample_ != kNoStampSample ? stampSample_ : sampleIndex_;
            for (std::uint32_t k = 0; k < 4; ++k)
                regs_[kRegTimeStamp + k] = static_cast<std::uint16_t>(at >> (16 * k));
        }
        if (v & kFrameIdLatchBit) {
            regs_[kRegFrameId] = static_cast<std::uint16_t>(frameId_);
            regs_[kRegFrameId + 1] = static_cast<std::uint16_t>(frameId_ >> 16);
        }
        // The latch bits strobe: they do not stay set.
        v = static_cast<std::uint16_t>(v & ~(kTimeStampLatchBit | kFrameIdLatchBit));
        // A set-alias write that held only latch bits has nothing left to store, and returns
        // before the models are told of a change.
        if ((a & 0xC000) == 0x8000 && v == 0)
            return;
    }
    // Set and clear aliases reach registers, controller cells and the converter board.
    if ((a & 0xC000) == 0x8000) {
        cell(a & 0x3FFF) |= v;
    } else if ((a & 0xC000) == 0x4000) {
        cell(a & 0x3FFF) &= static_cast<std::uint16_t>(~v);
    } else if (a < 0x1000) {
        // A plain write replaces the whole register, unlike the two alias branches above.
        regs_[a] = v;
        if (cfg_.family == 1 && a == KVX500_API::board::kGnssTxReg)
            gnssTx_.push_back(v);
        if (a == 0x71 && v == 6)
            capturePos_ = 0;  // read-out of an armed capture starts
        // Writing the chip select starts the transfer, so the host must have written both data
        // halves before it. An alias write does not get here and starts nothing.
        if (a == kRegSpiChipSelect) {
            const std::uint32_t word =
                (static_cast<std::uint32_t>(regs_[kRegSpiDataHigh]) << 16) | regs_[kRegSpiDataLow];
            // Bit 15 marks a read: 0x8004 looks up the readback stored for select 4, or gives 0
            // when none was set.
            if (v & 0x8000) {
                auto it = spiReadback_.find(v & 0x7FFF);
                const std::uint32_t rb = it == spiReadback_.end() ? 0 : it->second;
                regs_[kRegSpiReadbackLow] = static_cast<std::uint16_t>(rb);
                regs_[kRegSpiReadbackHigh] = static_cast<std::uint16_t>(rb >> 16);
            } else {
                spi_[v].push_back(word);
                if (cfg_.family == 0 && v == (1u << KVX300_API::board::kTempMonChipSelectBit))
                    thermometerCommand(word);
                // With a front-end model attached, the model answers for the supply monitor.
                if (cfg_.family == 0 && v == (1u << KVX300_API::board::kVoltMonChipSelectBit) && !model300_)
                    supplyMonitorCommand(word);
                if (cfg_.family == 0 && v == (1u << KVX300_API::board::kADCChipSelectBit))
                    adcCommand(word);
                if (cfg_.family == 1)
                    selfTest500Spi(v, word);
                // Comes after the built-in thermometer, so an answer from the model replaces what
                // that put into the readback register.
                if (model300_)
                    if (const auto rb = model300_->spiWord(v, word))
                        regs_[kRegSpiReadbackLow] = *rb;
                if (model500_)
                    model500_->spiWord(v, word);
                if (cfg_.family == 1)
                    monitors500_.spiWord(v, word, cfg_.board500 && cfg_.board500->revision == 9 ? 18 : 12);
            }
        }
    } else if (a < 0x2000) {
        scratch_[a - scratch::kBase] = v;
        if (a == scratch::address(scratch::kPause))
            pausedUs_ += v;
        // The sequencer's stamp: the count of the sample being produced as it runs.
        if (a == scratch::address(scratch::kStampCapture) && v < scratch::kInlineStampSlots) {
            const std::uint64_t at = stampSample_ != kNoStampSample ? stampSample_ : sampleIndex_;
            for (std::uint32_t k = 0; k < 4; ++k)
                scratch_[scratch::kInlineStamps + 4u * v + k] = static_cast<std::uint16_t>(at >> (16 * k));
        }
        if (a == scratch::address(scratch::kSyncMark))
            ++syncMarks_;
    } else if (a >= 0x2800 && a < 0x4000) {
        // Plain writes from 0x2000 to 0x27FF match no branch here and appear only in the write
        // log.
        peripheral_[a - 0x2000] = v;
    }
    // From here on the address is masked, and the reactions use the stored result, so a write
    // through a set or clear alias acts like a plain one.
    if (cfg_.family == 1 && (a & 0x3FFF) == KVX500_API::board::kRefCountReg)
        updateReferenceCounter();
    if (cfg_.family == 1)
        selfTest500Written(a & 0x3FFF, cell(a & 0x3FFF));
    // The model is given the register's full value and not v, which for an alias write holds just
    // the bits being changed.
    if (model300_ && (a & 0x3FFF) < 0x1000)
        model300_->registerWritten(a & 0x3FFF, regs_[a & 0x3FFF]);
    if (model500_ && (a & 0x3FFF) < 0x2000)
        model500_->registerWritten(a & 0x3FFF, cell(a & 0x3FFF));
}

void EmulatedInstrument::setSignalModel300(std::shared_ptr<SignalModel300> model)
{
    std::lock_guard lock(m_);
    // A model is accepted only by family 0; on another family it is dropped. The registers listed
    // below are then replayed because a newly attached model has not seen earlier writes.
    model300_ = cfg_.family == 0 ? std::move(model) : nullptr;
    if (model300_)
        for (std::uint32_t r : {KVX300_API::board::kExtRefSelectReg, KVX300_API::board::kFrontEndReg,
                                KVX300_API::board::kLFPathReg, KVX300_API::board::kLO1ControlReg})
            model300_->registerWritten(r, regs_[r]);
}

std::shared_ptr<SignalModel300> EmulatedInstrument::signalModel300() const
{
    std::lock_guard lock(m_);
    return model300_;
}

void EmulatedInstrument::setSignalModel500(std::shared_ptr<SignalModel500> model)
{
    std::lock_guard lock(m_);
    model500_ = cfg_.family == 1 ? std::move(model) : nullptr;
    if (!model500_)
        return;
    namespace b = KVX500_API::board;
    // Brings the new model up to date. The centre frequency and the relay state live in scratch
    // cells and are replayed after the registers.
    for (std::uint32_t r : {b::kBoardIdReg, b::kFrontEndReg, b::kLFPathReg, b::kBandSwitchReg, b::kNormControlReg})
        model500_->registerWritten(r, regs_[r]);
    for (std::uint32_t c = scratch::kCenterFreq; c < scratch::kCenterFreq + 4; ++c)
        model500_->registerWritten(scratch::address(c), scratch_[c]);
    model500_->registerWritten(scratch::address(scratch::kRelayState), scratch_[scratch::kRelayState]);
}

std::shared_ptr<SignalModel500> EmulatedInstrument::signalModel500() const
{
    std::lock_guard lock(m_);
    return model500_;
}

std::shared_ptr<SignalModelBase> EmulatedInstrument::useFamilySignalModel()
{
    // Takes no lock here because the two setters lock m_ themselves. The instrument and the caller
    // share ownership of the model returned.
    if (cfg_.family == 0) {
        auto model = std::make_shared<SignalModel300>();
        setSignalModel300(model);
        return model;
    }
    auto model = std::make_shared<SignalModel500>();
    setSignalModel500(model);
    return model;
}

void EmulatedInstrument::thermometerCommand(std::uint32_t word)
{
    // 12-bit two's complement in 1/16 degree, left-aligned in 16 bits: the high byte
    // answers a read of address 2, the low byte one of address 1. A read of the low byte
    // starts a reading, which takes the next scripted temperature when there is one.
    const std::uint32_t address = (word >> 8) & 0x7F;
    // The low byte must be read first: it fixes the reading that both bytes are then cut from.
    // Reading the high byte alone repeats the previous reading.
    if (address == 0x01) {
        thermometerReading_ = boardTemperature_;
        if (!scriptedTemperatures_.empty()) {
            thermometerReading_ = scriptedTemperatures_.front();
            scriptedTemperatures_.pop_front();
        }
    }
    // 25.5 degrees become 408 sixteenths and, shifted left by four bits, 0x1980: the high byte
    // 0x19 is 25, and 0x80 in the low byte is the half degree.
    const auto value =
        static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(thermometerReading_ * 16.0)) * 16);
    if (address == 0x01)
        regs_[kRegSpiReadbackLow] = value & 0xF0;
    if (address == 0x02)
        regs_[kRegSpiReadbackLow] = value >> 8;
}

void EmulatedInstrument::supplyMonitorCommand(std::uint32_t word)
{
    // Each control word (channel in bits 11 to 13) is answered with the conversion of the
    // channel the word before it selected: 12 bits over a 3 V reference.
    const double volts = supplyInputs_[supplyChannel_];
    // 1.5 V gives 2048. Inputs below 0 V read as 0 and inputs of 3 V or more as 4095.
    const long code = std::clamp(std::lround(volts * 4096.0 / 3.0), 0L, 4095L);
    regs_[kRegSpiReadbackLow] = static_cast<std::uint16_t>(code);
    // Changed after the answer is given, so the host has to send a second word to get the channel
    // it has just selected.
    supplyChannel_ = (word >> 11) & 7u;
}

void EmulatedInstrument::adcCommand(std::uint32_t word)
{
    // ((register | 0x80) << 8) reads a register, ((register & 7) << 8) + value writes it.
    const std::uint32_t address = (word >> 8) & 0xFFu;
    // 0x8400 has address 0x84 and reads register 4; 0x0428 writes 0x28 to it. In register 4 the
    // bits in adcStuckMask take adcStuckValue whatever is written.
    if (address & 0x80u)
        regs_[KVX300_API::board::kADCReadbackReg] = adcRegs_[address & 7u];
    else if ((address & 7u) == 4)
        adcRegs_[4] = static_cast<std::uint8_t>((word & ~std::uint32_t {st500_.adcStuckMask}) |
                                                (st500_.adcStuckValue & st500_.adcStuckMask));
    else
        adcRegs_[address & 7u] = static_cast<std::uint8_t>(word);
}

// The mode is bits 3 to 5 of register 4: 0x28 >> 3 is 5 and turns the pattern on.
bool EmulatedInstrument::adcTestPattern() const { return ((adcRegs_[4] >> 3) & 7u) == 5; }

void EmulatedInstrument::setSupplyMonitorInput(std::uint32_t channel, double volts)
{
    std::lock_guard lock(m_);
    // at() throws for a channel outside the table instead of writing past it.
    supplyInputs_.at(channel) = volts;
}

std::uint8_t EmulatedInstrument::adcRegister(std::uint8_t reg) const
{
    std::lock_guard lock(m_);
    return adcRegs_.at(reg & 7u);
}

void EmulatedInstrument::setLockFault(bool lo1, bool lo2)
{
    std::lock_guard lock(m_);
    // Stored as flags and applied when the lock status is read, so clearing them brings the locked
    // bits back without another write.
    lo1LockFault_ = lo1;
    lo2LockFault_ = lo2;
}

// Answers a read that falls on a sensor byte and returns false otherwise, leaving *out alone. Each
// base has five sensors, with high bytes at offsets 0x10 to 0x14 and low bytes at 0x20 to 0x24.
// The converter's bank exists only when a converter is configured.
bool EmulatedInstrument::bridgeTemperature(std::uint32_t a, std::uint16_t* out) const
{
    namespace b = KVX500_API::board;
    if (cfg_.family != 1)
        return false;
    const bool converter = cfg_.board500 && cfg_.board500->converter != Board500::Converter::None;
    for (std::uint32_t base : {b::kTempSensorBase, b::kConverterTempSensorBase}) {
        if (base == b::kConverterTempSensorBase && !converter)
            continue;
        // Unsigned, so an address below the base wraps to a huge offset and fails both range
        // tests. 25 degrees give 6400 counts, 0x1900: high byte 0x19, low byte 0.
        const std::uint32_t offset = a - base;
        const bool high = offset >= 0x10 && offset < 0x15, low = offset >= 0x20 && offset < 0x25;
        if (!high && !low)
            continue;
        // Two's complement, 128 degrees full scale over 32767 counts.
        const auto raw =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(boardTemperature_ * 32767.0 / 128.0)));
        *out = high ? raw >> 8 : raw & 0xFF;
        return true;
    }
    return false;
}

// Runs after each write that reaches the count register and finishes the count within that write.
// The result depends on the enable and start bits as they now stand, and the control word is
// changed in place through the reference.
void EmulatedInstrument::updateReferenceCounter()
{
    namespace b = KVX500_API::board;
    std::uint16_t& control = regs_[b::kRefCountReg];
    const bool enabled = control >> b::kRefCountEnableBit & 1, started = control >> b::kRefCountStartBit & 1;
    if (!enabled) {
        control = static_cast<std::uint16_t>(control & ~(1u << b::kRefCountDoneBit | 1u << b::kRefCountOverflowBit));
        return;
    }
    if (!started)
        return;
    // Without a reference the done bit is not set here, so a host polling for it sees a count that
    // does not finish.
    if (externalReferenceHz_ <= 0.0) {
        regs_[b::kRefCountValueReg] = 0;  // counting, and nothing to count
        return;
    }
    // The count is inversely proportional to the reference frequency. One of 70000 does not fit 16
    // bits and reads as 0xFFFF with both the done and overflow bits set.
    const double count = std::round(b::kRefCountNumerator / externalReferenceHz_);
    const bool overflow = count > 0xFFFF;
    regs_[b::kRefCountValueReg] = static_cast<std::uint16_t>(overflow ? 0xFFFF : count);
    control = static_cast<std::uint16_t>(control | 1u << b::kRefCountDoneBit |
                                         (overflow ? 1u << b::kRefCountOverflowBit : 0));
}

void EmulatedInstrument::setBoardTemperature(double celsius)
{
    std::lock_guard lock(m_);
    // Used by the bridge sensors at their next read and by the thermometer once its scripted
    // readings are used up.
    boardTemperature_ = celsius;
}

void EmulatedInstrument::scriptBoardTemperatures(std::vector<double> celsius)
{
    std::lock_guard lock(m_);
    // Replaces readings still queued. One is taken at each thermometer low-byte read; the bridge
    // sensors do not use them.
    scriptedTemperatures_.assign(celsius.begin(), celsius.end());
}

double EmulatedInstrument::boardTemperature() const
{
    std::lock_guard lock(m_);
    return boardTemperature_;
}

void EmulatedInstrument::applyBoard500()
{
    // Takes no lock, as it runs in the constructor or from setBoard500, which holds it. The
    // caller's board description is turned into the identity registers the host reads.
    if (cfg_.family != 1 || !cfg_.board500)
        return;
    namespace b = KVX500_API::board;
    const Board500& p = *cfg_.board500;
    const bool converter = p.converter != Board500::Converter::None;
    const bool converter18 = p.converter == Board500::Converter::GHz18;
    monitors500_.setDefaults(converter18, p.converterRevision == (converter18 ? 11 : 2));
    // The revision is masked to its field so that a large number cannot spill into the option
    // bits. A converter implies both extended bits even when the board's own flags are off.
    cell(b::kBoardIdReg) = static_cast<std::uint16_t>(
        ((p.revision & ((1u << b::kPCBRevisionWidth) - 1)) << b::kPCBRevisionStart) |
        (p.highBand ? 1u << b::kHighBandBit : 0) | (p.trackingGenerator ? 1u << b::kTGBit : 0) |
        (p.extendedBoardOption || converter ? 1u << b::kExtendedOptionBit : 0) |
        (p.extendedBoard || converter ? 1u << b::kExtendedBoardBit : 0));
    cell(b::kFirmwareRevReg) = static_cast<std::uint16_t>((p.fpgaMajor << 8) | p.fpgaMinor);
    cell(b::kLockStatusReg) = b::kAllLocked;
    if (converter) {
        cell(b::kMfcIdReg) = static_cast<std::uint16_t>(b::kMfcIdValue);
        cell(b::kMfcBoardReg) = static_cast<std::uint16_t>(
            ((p.converterRevision & ((1u << b::kMfcRevisionWidth) - 1)) << b::kMfcRevisionStart) |
            (p.converter == Board500::Converter::GHz18 ? 1u << b::kMfc18GHzBit : 0));
        cell(b::kMfcFpgaVersionReg) = p.converterFpgaVersion;
    } else {
        // Cleared because a board set earlier may have had a converter.
        cell(b::kMfcIdReg) = 0;
        cell(b::kMfcBoardReg) = 0;
        cell(b::kMfcFpgaVersionReg) = 0;
    }
}

void EmulatedInstrument::setBoard500(const Board500& board)
{
    std::lock_guard lock(m_);
    cfg_.board500 = board;
    applyBoard500();
}

std::optional<Board500> EmulatedInstrument::board500() const
{
    std::lock_guard lock(m_);
    return cfg_.board500;
}

void EmulatedInstrument::setBoardRevision(std::uint8_t revision)
{
    std::lock_guard lock(m_);
    namespace b = KVX500_API::board;
    // Replaces the revision field and leaves the option bits alone, so it works without a
    // configured board too. A configured one is updated as well, since writeRegister looks at its
    // revision for monitor transfers.
    const std::uint16_t mask = ((1u << b::kPCBRevisionWidth) - 1) << b::kPCBRevisionStart;
    std::uint16_t& id = cell(b::kBoardIdReg);
    id = static_cast<std::uint16_t>((id & ~mask) | ((revision << b::kPCBRevisionStart) & mask));
    if (cfg_.board500)
        cfg_.board500->revision = revision;
}

void EmulatedInstrument::setExternalReference(double hz)
{
    std::lock_guard lock(m_);
    // Takes effect when the count register is next written; a finished count is not redone.
    externalReferenceHz_ = hz;
}

std::uint16_t EmulatedInstrument::readRegister(std::uint32_t a)
{
    // Set and clear aliases read the same cell as the plain address.
    if ((a & 0xC000) == 0x8000 || (a & 0xC000) == 0x4000)
        a &= 0x3FFF;
    return cellValue(a);
}

// Gives what a read shows: the stored cell, overlaid with state computed at this moment. Sensor
// bytes, monitor answers and self-test replies return as soon as one applies, so their order is
// their priority. The cell itself is not changed by these overlays.
std::uint16_t EmulatedInstrument::cellValue(std::uint32_t a)
{
    if (a >= 0x4000)
        return 0;
    std::uint16_t v = cell(a);
    if (bridgeTemperature(a, &v))
        return v;
    if (cfg_.family == 1 &&
        monitors500_.answer(a, cfg_.board500 && cfg_.board500->converter != Board500::Converter::None, &v))
        return v;
    if (cfg_.family == 1 && a == KVX500_API::board::kLockStatusReg)
        v = monitors500_.lockStatus(v);
    if (cfg_.family == 1 && selfTest500Read(a, &v))
        return v;
    if (cfg_.family == 0 && a == kLockStatusReg300) {
        if (lo1LockFault_)
            v = static_cast<std::uint16_t>(v & ~kLo1LockBit300);
        if (lo2LockFault_)
            v = static_cast<std::uint16_t>(v & ~kLo2LockBit300);
        return v;
    }
    if (a == KVX500_API::board::kGnssControlReg && cfg_.family == 1) {
        namespace b = KVX500_API::board;
        // Both status bits are worked out from the queue and the flag at each read, so whatever
        // the host wrote to them is ignored.
        v = static_cast<std::uint16_t>(v & ~(1u << b::kGnssRxEmptyBit | 1u << b::kGnssTxFullBit));
        if (gnssRx_.empty())
            v = static_cast<std::uint16_t>(v | 1u << b::kGnssRxEmptyBit);
        if (gnssTxFull_)
            v = static_cast<std::uint16_t>(v | 1u << b::kGnssTxFullBit);
        return v;
    }
    if (a == KVX500_API::board::kMfcProbeReg && cfg_.family == 1 && cfg_.board500) {
        namespace b = KVX500_API::board;
        // The probe answers "present" while it is enabled and a converter is fitted.
        const bool present = cfg_.board500->converter != Board500::Converter::None && (v >> b::kMfcProbeEnableBit & 1);
        v = static_cast<std::uint16_t>(v & ~(1u << b::kMfcProbePresentBit));
        if (present)
            v = static_cast<std::uint16_t>(v | 1u << b::kMfcProbePresentBit);
    }
    return v;
}

void EmulatedInstrument::programFlashPage(int type, std::uint32_t page, const std::uint16_t* words)
{
    auto [it, fresh] = flash_[type].try_emplace(page);
    // A page with no entry counts as erased, so it has to start as 0xFF before the words are ANDed
    // in.
    if (fresh)
        it->second.fill(0xFF);
    // NOR flash: programming only clears bits.
    for (int i = 0; i < 128; ++i) {
        // Programming 0x3C over 0xF0 leaves 0x30, so the host must erase a page before it can hold
        // arbitrary new data.
        it->second[2 * i] &= static_cast<std::uint8_t>(words[i]);
        it->second[2 * i + 1] &= static_cast<std::uint8_t>(words[i] >> 8);
    }
}

void EmulatedInstrument::eraseFlashSubSector(int type, std::uint32_t subSector)
{
    // Erasing removes the entries, which the readers answer as 0xFF. Pages that were not written
    // need no special case.
    for (std::size_t i = 0; i < kPagesPerSubSector; ++i)
        flash_[type].erase(subSector * kPagesPerSubSector + i);
}

// Answers from the bits of the second payload word. A log request (0x0200) and a capture request
// (0x0800) are each answered alone, with the log first if both are set; otherwise bits 0 to 6
// select records.
void EmulatedInstrument::auxData(const Request& req, Response& resp)
{
    const auto& p = req.payload;
    if (p.size() < 2) {
        resp.error = kErrBadPacket;
        return;
    }
    const std::uint16_t mask = p[1];
    // Log and capture requests are not counted and do not use up a raw block, which replaces the
    // whole answer once.
    if ((mask & 0x0A00) == 0) {
        ++auxRequests_;
        if (auxRaw_) {
            resp.results = std::move(*auxRaw_);
            auxRaw_.reset();
            return;
        }
    }
    resp.results = {0, 0};  // word 5 reserved, word 6 types present
    auto block = [&](std::uint16_t type, const std::vector<std::uint16_t>& payload) {
        // Sets one bit for each type sent, so a lone type 9 gives 0x0200. The stated length
        // includes auxExtra_, which lets a test claim more words than follow.
        resp.results[1] |= static_cast<std::uint16_t>(1u << type);
        resp.results.push_back(type);
        resp.results.push_back(static_cast<std::uint16_t>(payload.size() + auxExtra_));
        resp.results.insert(resp.results.end(), payload.begin(), payload.end());
    };
    if (mask & 0x0200) {
        if (mask & 0x0100)
            logPos_ = 0;
        const std::string& text = cfg_.controllerLog;
        std::vector<std::uint16_t> words;
        if (endlessLog_) {
            for (std::size_t i = 0; i < kLogChunkWords; ++i)
                words.push_back(0x4141);  // "AA"
        } else {
            // Low byte first, so the text ABC becomes 0x4241 and 0x0043. At the end of the log the
            // block is sent with no words.
            while (words.size() < kLogChunkWords && logPos_ < text.size()) {
                const std::uint8_t lo = static_cast<std::uint8_t>(text[logPos_]);
                const std::uint8_t hi = logPos_ + 1 < text.size() ? static_cast<std::uint8_t>(text[logPos_ + 1]) : 0;
                words.push_back(static_cast<std::uint16_t>(lo | (hi << 8)));
                logPos_ += 2;
            }
        }
        block(9, words);
        return;
    }
    if (mask & 0x0800) {
        // A free-run request (0x0400) starts a new capture; later chunks continue it.
        if (mask & 0x0400)
            capturePos_ = 0;
        // Register 0x72 leads the samples and counts toward the limit of 700 words, so at most 699
        // samples are sent. capturePos_ moves by the number sent, which keeps the tone continuous
        // into the next chunk.
        const std::size_t n = p.size() >= 3 ? p[2] : 0;
        std::vector<std::uint16_t> words {regs_[0x72]};
        const double w = 2 * std::numbers::pi * cfg_.signal.frequencyHz / kSampleRate;
        for (std::size_t i = 0; i < n && words.size() < 700; ++i, ++capturePos_)
            words.push_back(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(
                cfg_.signal.amplitude * std::cos(w * static_cast<double>(capturePos_) + cfg_.signal.phase)))));
        block(11, words);
        return;
    }
    // Records follow in ascending type order whatever the order of the requests.
    for (std::uint16_t t = 0; t <= 6; ++t) {
        if (!(mask & (1u << t)))
            continue;
        const auto it = auxRecords_.find(t);
        if (it != auxRecords_.end()) {
            AuxScript& script = it->second;
            std::optional<std::vector<std::uint16_t>> payload = script.payload;
            // The one-time entry is itself optional: when it is set but holds no payload, the
            // record is left out of this one answer, and the lasting payload returns with the
            // next.
            if (script.once) {
                payload = *script.once;
                script.once.reset();
            }
            if (payload)
                block(t, *payload);
        } else {
            block(t, defaultAuxPayload(t));
        }
    }
}

// Fills the buffer with whole frames and returns the bytes made in length. False with zero bytes
// means nothing is due; false with a count means that the device went away part-way. Stopping the
// stream gives a short but successful transfer.
bool EmulatedInstrument::readData(std::uint8_t* data, std::size_t& length)
{
    // Observers are collected under the lock and called after it is released, so they may call
    // back into this object.
    std::vector<RemovalObserver> toCall;
    bool ok = true;
    {
        const StreamLock lock(m_);
        // Judged again under the lock: the caller's check may belong to a run the host has
        // since stopped and started anew (stalled, held or paced).
        if (!present_ || !streaming_ || !dataDueLocked(length)) {
            length = 0;
            return false;
        }
        const std::size_t frames = length / kFrameBytes;
        std::size_t done = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            // A command waits at most one frame, as on an instrument whose command endpoint
            // is served beside its stream; one that stopped the stream ends the transfer.
            if (f > 0 && m_.yieldToOthers() && (!present_ || !streaming_ || holdingFrames_ || st500_.stalled)) {
                // A stopped, held or stalled stream ends the transfer normally; a device that has
                // gone makes it fail.
                ok = present_;
                break;
            }
            if (pausedLocked())
                break;  // a short transfer of whole frames, as the link stalls
            // The limit is checked before each frame, so removal can fall inside a transfer, and
            // the frames already made still count in length.
            if (framesDelivered_ >= dropAfter_) {
                removeLocked(toCall);
                ok = false;
                break;
            }
            // Frames made when the descriptor arrived go out ahead of new ones, which keeps the
            // frame and sample counts ascending.
            if (!heldFrames_.empty()) {
                std::memcpy(data + f * kFrameBytes, heldFrames_.front().data(), kFrameBytes);
                heldFrames_.pop_front();
            } else {
                generateFrame(data + f * kFrameBytes);
            }
            ++framesDelivered_;
            done += kFrameBytes;
            // Called with m_ held, after the frame has been counted.
            if (frameMadeHook_)
                frameMadeHook_(f, frames);
        }
        // Cuts a single byte, so the host sees a transfer that is not a whole number of frames. It
        // stays armed until a transfer holds at least one frame.
        if (ok && shortNext_ && done > 0) {
            shortNext_ = false;
            --done;
        }
        length = done;
    }
    for (auto& o : toCall)
        o();
    return ok;
}

void EmulatedInstrument::applyDueWrites()
{
    // Runs at the start of a frame. A release moved back further down is tested again here before
    // that write is taken.
    while (!held_.empty() && held_.front().release <= sampleIndex_) {
        const HeldWrite w = held_.front();
        held_.pop_front();
        writeRegister(w.address, w.value);
        // A descriptor takes effect with a new frame: the sequencer waits for the frame
        // boundary, and what it holds after the write waits that much longer.
        if (w.address == kRegFrameDescriptor && sampleIndex_ > w.release) {
            // A descriptor due at sample 5000 that runs at 6000 is 1000 late, so every write
            // behind it moves by 1000, and releaseAt_ with them. Pauses queued after the
            // descriptor thus keep their full length.
            const std::uint64_t late = sampleIndex_ - w.release;
            for (HeldWrite& h : held_)
                h.release += late;
            releaseAt_ += late;
        }
    }
}

void EmulatedInstrument::holdFramesAtNextDescriptor(std::size_t frames)
{
    std::lock_guard lock(m_);
    // Arms the hold, which writeRegisters carries out at the next descriptor other than 0xFFFF
    // while streaming. The count is kept apart because a further descriptor during the hold takes
    // the same number of frames again. Zero disarms it.
    holdAtDescriptor_ = frames;
    holdCount_ = frames;
}

bool EmulatedInstrument::framesHeld() const
{
    std::lock_guard lock(m_);
    // True once the frames have been taken, whereas frameHoldPending is true between arming and
    // that moment.
    return holdingFrames_;
}

bool EmulatedInstrument::frameHoldPending() const
{
    std::lock_guard lock(m_);
    return holdAtDescriptor_ > 0;
}

void EmulatedInstrument::releaseFrames()
{
    std::lock_guard lock(m_);
    // The held frames stay queued and are delivered first. This also ends a pause set by
    // pauseAfterFrames.
    holdingFrames_ = false;
    pauseAt_ = 0;
}

void EmulatedInstrument::pauseAfterFrames(std::uint64_t frames)
{
    std::lock_guard lock(m_);
    // An absolute delivery count: with 10 frames delivered and 5 asked for, the stream stops at
    // 15. At least one frame is added because 0 in pauseAt_ means no pause.
    pauseAt_ = framesDelivered_ + std::max<std::uint64_t>(frames, 1);
}

bool EmulatedInstrument::framesPaused() const
{
    std::lock_guard lock(m_);
    return pausedLocked();
}

bool EmulatedInstrument::pausedLocked() const { return pauseAt_ != 0 && framesDelivered_ >= pauseAt_; }

void EmulatedInstrument::takeHeldFrames()
{
    // Frames of an older descriptor are of no use to the host: the buffer holds the latest.
    heldFrames_.clear();
    // generateFrame advances the sample and frame counts here, before delivery. Dropping an
    // earlier set therefore shows up as a jump in the numbers the host receives.
    for (std::size_t i = 0; i < holdCount_; ++i) {
        std::vector<std::uint8_t> frame(kFrameBytes);
        generateFrame(frame.data());
        heldFrames_.push_back(std::move(frame));
    }
    holdAtDescriptor_ = 0;
    holdingFrames_ = true;
}

void EmulatedInstrument::discardHeldFrames()
{
    // A hold that is armed but not yet taken stays armed.
    heldFrames_.clear();
    holdingFrames_ = false;
}

void EmulatedInstrument::flushHeldWrites()
{
    // Carries out the queue in order without waiting for the release samples. Stamps taken by
    // these writes show the current sampleIndex_.
    for (const HeldWrite& w : held_)
        writeRegister(w.address, w.value);
    held_.clear();
    releaseAt_ = 0;
}

void EmulatedInstrument::setPacedRegisterStream(bool on)
{
    std::lock_guard lock(m_);
    pacedRegisters_ = on;
    // Writes queued under pacing must not be left behind, since later ones would now run at once
    // and overtake them.
    if (!on)
        flushHeldWrites();
}

void EmulatedInstrument::setReflection(std::complex<double> ratio)
{
    std::lock_guard lock(m_);
    reflection_ = ratio;
}

// Builds one frame: due writes first, then the samples, then the footer, which carries the counts
// of the first sample. The counts advance last because the samples, the stamps and the footer all
// refer to the start of the frame.
void EmulatedInstrument::generateFrame(std::uint8_t* frame)
{
    applyDueWrites();
    const TestSignal& s = cfg_.signal;
    const double w = 2 * std::numbers::pi * s.frequencyHz / kSampleRate;
    // The tone turns a phasor sample by sample; its start is exact for every frame (the
    // phase argument reduced so long runs keep full precision), so errors never build up.
    const double start = std::fmod(w * static_cast<double>(sampleIndex_), 2 * std::numbers::pi) + s.phase;
    double re = std::cos(start), im = std::sin(start);
    // Cosine and sine of one sample's turn. Multiplying by them replaces a cos and sin call for
    // each sample.
    const double stepRe = std::cos(w), stepIm = std::sin(w);
    // The reflection path of the VNA bridge scales and turns the tone.
    auto bridgeGain = [&] {
        const bool reflectionPath = cfg_.family == 1 && ((regs_[kRegTgControl500] >> 8) & 3) == kReflectionPath;
        return reflectionPath ? reflection_ : std::complex<double>(1.0, 0.0);
    };
    // Kept for the run of samples and worked out again after held writes, which may switch the
    // bridge path in mid-frame.
    std::complex<double> gain = bridgeGain();
    // The signal ADC's test pattern replaces whatever the front end would deliver.
    const bool pattern = adcTestPattern();
    const bool counter = !pattern && gpifCounter();
    std::uint16_t modelStatus = 0;
    if (counter) {
        // The FPGA's counter replaces the converter's samples.
    } else if (model300_ && !pattern) {
        // The model fills the whole frame before the loop below carries out writes due inside it,
        // so such a write reaches the model's samples from the next frame on.
        modelSamples_.resize(kFrameSamples);
        model300_->fill(modelSamples_.data(), kFrameSamples, sampleIndex_);
    } else if (model500_) {
        modelSamples_.resize(kFrameSamples);
        // With the test pattern on, fill is skipped and overrange is false, but the model is still
        // asked for the frame's status.
        const bool overrange = !pattern && model500_->fill(modelSamples_.data(), kFrameSamples, sampleIndex_);
        modelStatus = model500_->frameStatus(overrange);
    }
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const std::uint64_t n = sampleIndex_ + i;
        // Held writes that fall due inside the frame take effect at their sample (a frame
        // descriptor waits for the next frame).
        if (!held_.empty() && held_.front().release <= n && held_.front().address != kRegFrameDescriptor) {
            while (!held_.empty() && held_.front().release <= n && held_.front().address != kRegFrameDescriptor) {
                const HeldWrite hw = held_.front();
                held_.pop_front();
                // Set for the length of the write only, so that a stamp or latch in it records
                // sample n and not the start of the frame.
                stampSample_ = n;
                writeRegister(hw.address, hw.value);
                stampSample_ = kNoStampSample;
            }
            gain = bridgeGain();
        }
        std::int16_t v = 0;
        // The choice uses the absolute sample number, so the alternation carries on unbroken from
        // frame to frame.
        if (pattern) {
            putLe16(frame + 2 * i,
                    patternSample(n, static_cast<std::uint16_t>(n % 2 == 0 ? kPatternEven : kPatternOdd)));
            continue;
        }
        if (counter) {
            putLe16(frame + 2 * i, counterSample(n));
            continue;
        }
        if (model300_ || model500_) {
            putLe16(frame + 2 * i, static_cast<std::uint16_t>(modelSamples_[i]));
            continue;
        }
        switch (s.kind) {
        case TestSignal::Kind::Tone: {
            double value = re * gain.real() - im * gain.imag();
            if (!modGain_.empty()) {
                // The tables are indexed by the absolute sample number, so the modulation runs on
                // across frames. The cosine and sine pair below turns the phasor by the modulation
                // angle.
                value *= modGain_[n % modGain_.size()];
            } else if (!modCos_.empty()) {
                const std::size_t k = n % modCos_.size();
                value = re * modCos_[k] - im * modSin_[k];
            }
            v = static_cast<std::int16_t>(roundSample(s.amplitude * value));
            // The new real part waits in r because the imaginary part still needs the old one.
            const double r = re * stepRe - im * stepIm;
            im = re * stepIm + im * stepRe;
            re = r;
            break;
        }
        case TestSignal::Kind::Ramp:
            // The low 16 bits of the sample number: sample 32767 is followed by -32768, and the
            // ramp repeats every 65536 samples.
            v = static_cast<std::int16_t>(static_cast<std::uint16_t>(n));
            break;
        case TestSignal::Kind::Zero:
            break;
        }
        putLe16(frame + 2 * i, static_cast<std::uint16_t>(v));
    }
    std::uint8_t* f = frame + kFrameSamples * 2;
    // Bytes that are not filled below are sent as zero.
    std::memset(f, 0, kFooterBytes);
    std::uint16_t status = modelStatus;
    if (footerGnssPos_ < footerGnss_.size()) {
        f[4] = static_cast<std::uint8_t>(footerGnss_[footerGnssPos_++]);
        status |= 1u << 9;  // footer byte 4 carries a GNSS character
    }
    // Counted from the moment the marks were set: with 3, frames 0, 3 and 6 are marked.
    if (triggerEvery_ != 0 && triggerFrames_++ % triggerEvery_ == 0) {
        status |= 1u << 6;
        putLe16(f + 16, triggerSample_);
    }
    // Reads the finished samples back from the frame, so it has to follow the loop. A real edge
    // replaces the position of a scripted mark in bytes 16 and 17.
    if (const std::optional<std::uint16_t> at = ifPowerTrigger(frame)) {
        // The instrument's own trigger is its event (bit 6) and, while it is armed, the
        // trigger the records are cut at (bit 7).
        status |= 1u << 6;
        putLe16(f + 16, *at);
        if (regs_[kRegTrigger] & kTriggerModeBit) {
            status |= 1u << 7;
            putLe16(f + 14, *at);
        }
    }
    putLe16(f + 18, status);
    putLe16(f + 6, regs_[kRegFrameDescriptor]);
    putLe16(f + 8, static_cast<std::uint16_t>(frameId_));
    putLe16(f + 10, static_cast<std::uint16_t>(frameId_ >> 16));
    // The first sample's number as four 16-bit words, low word first, in the same order as the
    // latch registers.
    for (int k = 0; k < 4; ++k)
        putLe16(f + 20 + 2 * k, static_cast<std::uint16_t>(sampleIndex_ >> (16 * k)));
    ++frameId_;
    sampleIndex_ += kFrameSamples;
}

void EmulatedInstrument::resetIFPowerDetector()
{
    // Side 0 means not yet known, so the first level after a reset is not taken for an edge.
    ifPowerSquares_.fill(0.0);
    ifPowerPos_ = 0;
    ifPowerFilled_ = 0;
    ifPowerSum_ = 0.0;
    ifPowerSide_ = 0;
}

// Watches the mean square over a sliding window that carries on across frames, and returns the
// position of the first edge in this frame. Disabling the source or the computation empties the
// window, so a new start has to fill it again.
std::optional<std::uint16_t> EmulatedInstrument::ifPowerTrigger(const std::uint8_t* samples)
{
    const std::uint16_t trigger = regs_[kRegTrigger];
    if (!(trigger & kTriggerSourceIFPowerBit) || !(trigger & kIFPowerComputationBit)) {
        resetIFPowerDetector();
        return std::nullopt;
    }
    const unsigned transition = (trigger >> 3) & 3;  // bit 0 rising, bit 1 falling
    // Two 32-bit levels, each low word first: high in registers 0x50 and 0x51, low in 0x52 and
    // 0x53.
    const double high = regs_[kRegIFPowerLevels] | static_cast<std::uint32_t>(regs_[kRegIFPowerLevels + 1]) << 16;
    const double low = regs_[kRegIFPowerLevels + 2] | static_cast<std::uint32_t>(regs_[kRegIFPowerLevels + 3]) << 16;
    const std::size_t window = ifPowerSquares_.size();
    std::optional<std::uint16_t> fired;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
        const double x = static_cast<std::int16_t>(samples[2 * i] | samples[2 * i + 1] << 8);
        // Adds the newest square and takes off the one leaving the ring. The squares are whole
        // numbers, so the running sum gathers no rounding error while it stays below 2^53.
        ifPowerSum_ += x * x - ifPowerSquares_[ifPowerPos_];
        ifPowerSquares_[ifPowerPos_] = x * x;
        ifPowerPos_ = (ifPowerPos_ + 1) % window;
        // A power is known once the window is full: a start is no edge.
        if (ifPowerFilled_ < window && ++ifPowerFilled_ < window)
            continue;
        // Samples are left-aligned by two bits, so their squares are 16 times those of the
        // converter's counts, which the scale divides out. A steady sample of 1000 gives about
        // 14265.
        const double power = ifPowerSum_ / static_cast<double>(window) * kIFPowerScale;
        // Between the levels the side stays: the two levels are the hysteresis.
        int side = ifPowerSide_;
        // With levels 100 and 50, a power of 120 sets side 1, 70 leaves it there, and 40 changes
        // it to -1, a falling edge.
        if (power >= high)
            side = 1;
        else if (power < low)
            side = -1;
        // Later edges in the frame are not reported, but the side is still followed so that the
        // next frame starts from the right state.
        if (side != ifPowerSide_ && ifPowerSide_ != 0 && !fired && (transition & (side == 1 ? 1u : 2u)) != 0)
            fired = static_cast<std::uint16_t>(i);
        ifPowerSide_ = side;
    }
    return fired;
}

std::uint64_t EmulatedInstrument::samplesMade() const
{
    std::lock_guard lock(m_);
    // Includes frames made for a hold and not yet delivered, so it can run ahead of
    // framesDelivered().
    return sampleIndex_;
}

void EmulatedInstrument::setFrameMadeHook(FrameMadeHook hook)
{
    std::lock_guard lock(m_);
    frameMadeHook_ = std::move(hook);
}

// Asks the mutex itself without taking it, since a caller that locked here would have to wait in
// line as well.
bool EmulatedInstrument::hostWaiting() const { return m_.othersWaiting(); }

void EmulatedInstrument::setCounts(std::uint64_t sample, std::uint32_t frame)
{
    std::lock_guard lock(m_);
    // Held writes keep their absolute release samples, so a jump forward makes them due at the
    // next frame.
    sampleIndex_ = sample;
    frameId_ = frame;
}

bool EmulatedInstrument::streaming() const
{
    std::lock_guard lock(m_);
    return streaming_ && present_;
}

bool EmulatedInstrument::dataDue(std::size_t length) const
{
    std::lock_guard lock(m_);
    return dataDueLocked(length);
}

// Tells whether a transfer of this length could be filled now. Without real-time pacing that is so
// unless the stream is stalled, held or paused.
bool EmulatedInstrument::dataDueLocked(std::size_t length) const
{
    if (st500_.stalled || holdingFrames_ || pausedLocked())
        return false;
    if (!realTime_)
        return true;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - streamStart_;
    // Rounded down, so a frame counts once its whole time has passed.
    const auto made =
        static_cast<std::uint64_t>(elapsed.count() * pacingSpeed_ * kSampleRate / static_cast<double>(kFrameSamples));
    // With 10 frames made and 8 delivered since the start, a transfer of 2 is due and one of 3 has
    // to wait.
    return framesDelivered_ - streamStartFrames_ + length / kFrameBytes <= made;
}

void EmulatedInstrument::setRealTimePacing(bool on, double speed)
{
    std::lock_guard lock(m_);
    realTime_ = on;
    // A speed of zero or less falls back to 1. The clock and the frame base restart below, so time
    // that passed before the switch does not count as frames owed.
    pacingSpeed_ = speed > 0.0 ? speed : 1.0;
    streamStart_ = std::chrono::steady_clock::now();
    streamStartFrames_ = framesDelivered_;
}

bool EmulatedInstrument::present() const
{
    std::lock_guard lock(m_);
    return present_;
}

bool EmulatedInstrument::usb3() const
{
    std::lock_guard lock(m_);
    return cfg_.usb3;
}

// Acts as an unplugging, after which the device may be back at once. present_ is restored before
// the observers run, so they can already find it again.
void EmulatedInstrument::resetRequest()
{
    std::vector<RemovalObserver> toCall;
    {
        std::lock_guard lock(m_);
        removeLocked(toCall);
        streaming_ = false;
        responses_.clear();
        if (rebootReturns_)
            present_ = true;
    }
    for (auto& o : toCall)
        o();
}

void EmulatedInstrument::removeLocked(std::vector<RemovalObserver>& toCall)
{
    // A device already gone is not removed twice, so observers hear of one removal once. They are
    // copied because the map may change as soon as the lock is released.
    if (!present_)
        return;
    present_ = false;
    streaming_ = false;
    discardHeldFrames();
    for (auto& [id, o] : observers_)
        toCall.push_back(o);
}

void EmulatedInstrument::remove()
{
    std::vector<RemovalObserver> toCall;
    {
        std::lock_guard lock(m_);
        removeLocked(toCall);
    }
    for (auto& o : toCall)
        o();
}

void EmulatedInstrument::reattach()
{
    std::lock_guard lock(m_);
    // Registers, flash and blocks are kept. Streaming stays off until the next start command, and
    // unread responses are dropped.
    present_ = true;
    responses_.clear();
}

int EmulatedInstrument::addRemovalObserver(RemovalObserver o)
{
    std::lock_guard lock(m_);
    // Numbers count upward and are not reused, so an old id cannot remove a newer observer.
    observers_[nextObserver_] = std::move(o);
    return nextObserver_++;
}

void EmulatedInstrument::removeRemovalObserver(int id)
{
    std::lock_guard lock(m_);
    // A callback that a removal has already copied is still called.
    observers_.erase(id);
}

int EmulatedInstrument::openDevices() const
{
    std::lock_guard lock(m_);
    // Counts registered observers, so a device counts as open for as long as its observer is
    // registered.
    return static_cast<int>(observers_.size());
}

// Maps an address to its storage with no logging and no side effects. From 0x4000 up it gives a
// shared sink, zeroed at each call, so reads see 0 and writes are lost; callers must strip alias
// bits first.
std::uint16_t& EmulatedInstrument::cell(std::uint32_t a)
{
    static std::uint16_t sink;
    if (a < 0x1000)
        return regs_[a];
    if (a < 0x2000)
        return scratch_[a - scratch::kBase];
    if (a < 0x4000)
        return peripheral_[a - 0x2000];
    sink = 0;
    return sink;
}

std::uint16_t EmulatedInstrument::reg(std::uint32_t a) const
{
    std::lock_guard lock(m_);
    // Shows the computed status bits as a host read would. The cast is needed because readRegister
    // is not const.
    return const_cast<EmulatedInstrument*>(this)->readRegister(a);
}

void EmulatedInstrument::setReg(std::uint32_t a, std::uint16_t v)
{
    std::lock_guard lock(m_);
    // A bare store: nothing is logged, no SPI transfer starts and the signal models are not told.
    // An alias address goes to the sink.
    cell(a) = v;
}

std::vector<BusEvent> EmulatedInstrument::busLog() const
{
    std::lock_guard lock(m_);
    std::vector<BusEvent> out;
    for (const Request& r : requests_) {
        // The event is reused for all pairs of one write request, so the host's order is kept. A
        // count larger than the payload is cut at the last complete pair.
        BusEvent e {r.command};
        if (!e.isWrite()) {
            out.push_back(e);
            continue;
        }
        const auto& p = r.payload;
        for (std::size_t i = 0; !p.empty() && i < p[0] && 2 + 2 * i < p.size(); ++i) {
            e.address = p[1 + 2 * i];
            e.value = p[2 + 2 * i];
            out.push_back(e);
        }
    }
    return out;
}

std::vector<std::pair<std::uint32_t, std::uint16_t>> EmulatedInstrument::writeLog() const
{
    std::lock_guard lock(m_);
    return writeLog_;
}

void EmulatedInstrument::clearWriteLog()
{
    std::lock_guard lock(m_);
    writeLog_.clear();
}

void EmulatedInstrument::clearRecords()
{
    std::lock_guard lock(m_);
    // The number of dropped requests is kept so that exchangeCount goes on rising. Swapping with
    // an empty vector gives the memory back, which clear() need not do.
    requestsCleared_ += requests_.size();
    std::vector<Request>().swap(requests_);
    std::vector<std::pair<std::uint32_t, std::uint16_t>>().swap(writeLog_);
    spi_.clear();
    spiBlocks_.clear();
}

std::map<std::uint16_t, std::vector<std::uint32_t>> EmulatedInstrument::spiWords() const
{
    std::lock_guard lock(m_);
    return spi_;
}

std::map<std::uint8_t, std::vector<std::uint32_t>> EmulatedInstrument::spiBlockWords() const
{
    std::lock_guard lock(m_);
    return spiBlocks_;
}

void EmulatedInstrument::setSpiReadback(std::uint16_t cs, std::uint32_t v)
{
    std::lock_guard lock(m_);
    // The top bit is stripped because writeRegister uses it to mark a read and looks the select up
    // without it.
    spiReadback_[cs & 0x7FFF] = v;
}

std::uint64_t EmulatedInstrument::pausedMicroseconds() const
{
    std::lock_guard lock(m_);
    return pausedUs_;
}

unsigned EmulatedInstrument::syncMarks() const
{
    std::lock_guard lock(m_);
    return syncMarks_;
}

bool EmulatedInstrument::enable3V3() const
{
    std::lock_guard lock(m_);
    return enable3V3_;
}

std::uint16_t EmulatedInstrument::controllerMode() const
{
    std::lock_guard lock(m_);
    return mode_;
}

std::vector<Request> EmulatedInstrument::requests() const
{
    std::lock_guard lock(m_);
    return requests_;
}

std::vector<std::uint8_t> EmulatedInstrument::lastOutBytes() const
{
    std::lock_guard lock(m_);
    // The raw bytes of the last accepted transfer, malformed ones included.
    return lastOut_;
}

std::size_t EmulatedInstrument::exchangeCount() const
{
    std::lock_guard lock(m_);
    return requestsCleared_ + requests_.size();
}

std::array<std::uint8_t, 256> EmulatedInstrument::flashPage(int type, std::uint32_t page) const
{
    std::lock_guard lock(m_);
    std::array<std::uint8_t, 256> out;
    out.fill(0xFF);
    // Any type other than 0 picks the second flash. A page with no entry comes back as 0xFF, as
    // the host would read it.
    auto it = flash_[type ? 1 : 0].find(page);
    if (it != flash_[type ? 1 : 0].end())
        out = it->second;
    return out;
}

void EmulatedInstrument::setFlashPage(int type, std::uint32_t page, const std::array<std::uint8_t, 256>& data)
{
    std::lock_guard lock(m_);
    // Stores the bytes outright, without the bit-clearing rule of programFlashPage.
    flash_[type ? 1 : 0][page] = data;
}

EmulatedInstrument::Block EmulatedInstrument::block(std::uint16_t id) const
{
    std::lock_guard lock(m_);
    auto it = blocks_.find(id);
    // Returns a copy, so later writes do not alter it. Asking for an unknown block does not create
    // one.
    return it == blocks_.end() ? Block {} : it->second;
}

// Stores data as 256-byte pages with a matching header, replacing the old block and ignoring write
// protection. 600 bytes make pages 0 to 2, the last with 88 bytes of data and 168 of 0xFF. Length
// and CRC cover the data without the padding.
void EmulatedInstrument::setBlock(std::uint16_t id, const std::vector<std::uint8_t>& data)
{
    std::lock_guard lock(m_);
    Block b;
    b.length = static_cast<std::uint32_t>(data.size());
    b.crc = crc16Arc(data.data(), data.size());
    for (std::size_t off = 0, page = 0; off < data.size(); off += 256, ++page) {
        auto& pg = b.pages[static_cast<std::uint16_t>(page)];
        pg.fill(0xFF);
        std::memcpy(pg.data(), data.data() + off, std::min<std::size_t>(256, data.size() - off));
    }
    blocks_[id] = std::move(b);
}

void EmulatedInstrument::setBlockWriteProtect(bool on)
{
    std::lock_guard lock(m_);
    // Applies to the host's commands 16, 18 and 20; the setters here can still change blocks.
    blockWriteProtect_ = on;
}

void EmulatedInstrument::setBlockHeader(std::uint16_t id, std::uint16_t crc, std::uint32_t length)
{
    std::lock_guard lock(m_);
    // Leaves the pages alone, so the header can be made to disagree with them.
    blocks_[id].crc = crc;
    blocks_[id].length = length;
}

void EmulatedInstrument::buildModulation()
{
    const TestSignal& s = cfg_.signal;
    // Cleared before the early return, so choosing no modulation also removes tables of an earlier
    // signal.
    modGain_.clear();
    modCos_.clear();
    modSin_.clear();
    if (s.modulation == TestSignal::Modulation::None || !(s.modulationHz > 0.0))
        return;
    // One modulation period is rounded to whole samples so that the table repeats without a seam.
    // A ratio of 1000.4 gives 1000 entries, which makes the real modulation slightly faster than
    // asked. At least one entry is made.
    const auto period = static_cast<std::size_t>(std::max(1.0, std::round(kSampleRate / s.modulationHz)));
    for (std::size_t k = 0; k < period; ++k) {
        const double m = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(period);
        if (s.modulation == TestSignal::Modulation::AM) {
            modGain_.push_back(1.0 + s.depth * std::cos(m));
        } else {
            // The peak phase swing in radians: 5000 Hz of deviation at 1000 Hz gives 5. Its sine
            // and cosine are tabled so that the sample loop needs only multiplications.
            const double beta = s.deviationHz / s.modulationHz;
            modCos_.push_back(std::cos(beta * std::sin(m)));
            modSin_.push_back(std::sin(beta * std::sin(m)));
        }
    }
}

void EmulatedInstrument::setSignal(const TestSignal& s)
{
    std::lock_guard lock(m_);
    // The tables depend on the signal, so both change under one lock, and a frame is never made
    // from a mixture.
    cfg_.signal = s;
    buildModulation();
}

std::uint64_t EmulatedInstrument::framesDelivered() const
{
    std::lock_guard lock(m_);
    return framesDelivered_;
}

void EmulatedInstrument::setControllerLog(std::string text)
{
    std::lock_guard lock(m_);
    cfg_.controllerLog = std::move(text);
    // The next log request starts at the beginning of the new text, even without the restart bit.
    logPos_ = 0;
}

void EmulatedInstrument::setPostErrors(std::vector<std::uint16_t> codes)
{
    std::lock_guard lock(m_);
    cfg_.postErrors = std::move(codes);
}

void EmulatedInstrument::setUsb3(bool usb3)
{
    std::lock_guard lock(m_);
    cfg_.usb3 = usb3;
}

void EmulatedInstrument::failNextOut(int n)
{
    std::lock_guard lock(m_);
    failOut_ = n;
}
void EmulatedInstrument::failNextIn(int n)
{
    std::lock_guard lock(m_);
    // Each failing read also uses up the response it would have delivered.
    failIn_ = n;
}
void EmulatedInstrument::swallowNextResponse(int n)
{
    std::lock_guard lock(m_);
    swallow_ = n;
}
void EmulatedInstrument::wrongPacketNumber(int n)
{
    std::lock_guard lock(m_);
    // The next n responses carry the request's packet number plus one.
    wrongPkt_ = n;
}

void EmulatedInstrument::queueStaleResponse()
{
    std::lock_guard lock(m_);
    // The answer to an abandoned exchange of long ago.
    responses_.push_back({0xBEEF, 12, 3, 0, 0, 0xFFFF});
}

void EmulatedInstrument::setCommandError(std::uint16_t command, std::uint16_t error, std::uint16_t aux)
{
    std::lock_guard lock(m_);
    // Stays in force until cleared or replaced. The command is still carried out.
    commandErrors_[command] = {error, aux};
}

void EmulatedInstrument::clearCommandErrors()
{
    std::lock_guard lock(m_);
    commandErrors_.clear();
    commandWordErrors_.clear();
}

void EmulatedInstrument::setCommandErrorFor(std::uint16_t command, std::uint16_t firstWord, std::uint16_t error)
{
    std::lock_guard lock(m_);
    // Matched against payload word 0, which for a register read or write is the count of entries
    // and not an address.
    commandWordErrors_[{command, firstWord}] = error;
}

void EmulatedInstrument::setLockTimeout(std::uint16_t mask)
{
    std::lock_guard lock(m_);
    // Fails each lock wait with this mask until it is set back to 0. It is checked ahead of the
    // counted and frequency-based failures.
    lockTimeoutMask_ = mask;
}

void EmulatedInstrument::failLockWaits(int count, std::uint16_t mask)
{
    std::lock_guard lock(m_);
    lockFailCount_ = std::max(count, 0);
    lockFailCountMask_ = mask;
}

void EmulatedInstrument::failLockWaitsAt(double lowHz, double highHz, std::uint16_t mask)
{
    std::lock_guard lock(m_);
    // Ranges add up, and where they overlap the one added last decides.
    lockFailRanges_.push_back({lowHz, highHz, mask});
}

void EmulatedInstrument::clearLockFailures()
{
    std::lock_guard lock(m_);
    // Leaves the lasting mask of setLockTimeout in force.
    lockFailCount_ = 0;
    lockFailRanges_.clear();
}

std::size_t EmulatedInstrument::lockWaits() const
{
    std::lock_guard lock(m_);
    return lockWaits_;
}

std::size_t EmulatedInstrument::failedLockWaits() const
{
    std::lock_guard lock(m_);
    return failedLockWaits_;
}

// Returns the mask of locks that failed, or 0 for success. The sources are tried in order and a
// later one is asked only while the result is still 0, so a lasting mask does not use up the
// failure count.
std::uint16_t EmulatedInstrument::lockWaitOutcome()
{
    ++lockWaits_;
    std::uint16_t failed = lockTimeoutMask_;
    if (failed == 0 && lockFailCount_ > 0) {
        --lockFailCount_;
        failed = lockFailCountMask_;
    }
    if (failed == 0 && !lockFailRanges_.empty()) {
        // The centre frequency the host queued ahead of the wait, four words low first.
        std::uint64_t bits = 0;
        // Rebuilds a double from its bit pattern: 1 GHz arrives as 0x0000, 0x0000, 0xCD65, 0x41CD.
        for (unsigned i = 0; i < 4; ++i)
            bits |= static_cast<std::uint64_t>(scratch_[scratch::kCenterFreq + i]) << (16 * i);
        double cf = 0.0;
        std::memcpy(&cf, &bits, sizeof cf);
        for (const LockFailRange& r : lockFailRanges_)
            if (cf >= r.low && cf <= r.high)
                failed = r.mask;
    }
    // The self-test has the last say and is given the value the host wrote to the wait cell.
    if (failed == 0)
        failed = selfTest500LockWaitFailure(scratch_[scratch::kWaitForLock]);
    if (failed != 0)
        ++failedLockWaits_;
    return failed;
}

void EmulatedInstrument::scriptRefClockSticky(std::vector<bool> readings, bool afterwards)
{
    std::lock_guard lock(m_);
    // From this call on the reference bit comes from the script, with the value in afterwards once
    // the list is used up.
    refSticky_.assign(readings.begin(), readings.end());
    refStickyAfter_ = afterwards;
    refStickyScripted_ = true;
}

std::size_t EmulatedInstrument::refClockStickyReads() const
{
    std::lock_guard lock(m_);
    return refStickyReads_;
}

void EmulatedInstrument::scriptReads(std::uint32_t address, std::vector<std::uint16_t> answers)
{
    std::lock_guard lock(m_);
    // Replaces answers still queued for the address. When they are used up, reads show the
    // register again.
    scriptedReads_[address] = std::deque<std::uint16_t>(answers.begin(), answers.end());
}

void EmulatedInstrument::scriptReadback(std::uint32_t startRegister, unsigned bit, std::uint32_t wordRegister,
                                        std::vector<std::uint32_t> words)
{
    std::lock_guard lock(m_);
    // Scripts add up, and several may watch the same start register.
    readbackScripts_.push_back(
        {startRegister, bit, wordRegister, std::deque<std::uint32_t>(words.begin(), words.end())});
}
void EmulatedInstrument::setAuxLengthExtra(std::uint16_t extra)
{
    std::lock_guard lock(m_);
    // Added to the stated length of each block, but no extra words are sent.
    auxExtra_ = extra;
}
void EmulatedInstrument::setAuxRecord(std::uint16_t type, std::optional<std::vector<std::uint16_t>> payload, bool once)
{
    std::lock_guard lock(m_);
    // A new entry starts with the default payload, so after a one-time answer the usual record
    // comes back.
    auto [it, fresh] = auxRecords_.try_emplace(type);
    if (fresh)
        it->second.payload = defaultAuxPayload(type);
    if (once)
        it->second.once = std::move(payload);
    else
        it->second.payload = std::move(payload);
}

std::vector<std::uint16_t> EmulatedInstrument::defaultAuxPayload(std::uint16_t type)
{
    switch (type) {
    case 0:
        return {};  // no receiver text
    case 1:
        // Battery: external power and battery present, 87 %, charging, temperature.
        return {0x0003, 87, 0x0001, 0x0B80, 0, 0, 0};
    default:
        // Shorter than any record the host decodes.
        return {static_cast<std::uint16_t>(0x100 + type), static_cast<std::uint16_t>(0x200 + type)};
    }
}

void EmulatedInstrument::setAuxRawBlock(std::vector<std::uint16_t> words)
{
    std::lock_guard lock(m_);
    // Used once, by the next request that asks for neither log nor capture.
    auxRaw_ = std::move(words);
}

std::size_t EmulatedInstrument::auxRequests() const
{
    std::lock_guard lock(m_);
    return auxRequests_;
}

std::vector<std::uint16_t> EmulatedInstrument::gnssTransmitted() const
{
    std::lock_guard lock(m_);
    return gnssTx_;
}

std::string EmulatedInstrument::gnssTransmittedText() const
{
    std::lock_guard lock(m_);
    std::string text;
    // The high byte is the first character, the reverse of the controller log: 0x4142 is AB. Zero
    // bytes are padding and are skipped.
    for (std::uint16_t w : gnssTx_)
        for (char c : {static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)})
            if (c != 0)
                text += c;
    return text;
}

void EmulatedInstrument::clearGnssTransmitted()
{
    std::lock_guard lock(m_);
    gnssTx_.clear();
}

void EmulatedInstrument::queueGnssReceive(const std::vector<std::uint16_t>& words)
{
    std::lock_guard lock(m_);
    // Appended behind words not yet read; the host takes one with each read of the receive
    // register.
    gnssRx_.insert(gnssRx_.end(), words.begin(), words.end());
}

void EmulatedInstrument::setGnssTransmitFull(bool full)
{
    std::lock_guard lock(m_);
    gnssTxFull_ = full;
}

void EmulatedInstrument::setFooterGnssText(std::string text)
{
    std::lock_guard lock(m_);
    footerGnss_ = std::move(text);
    // The text is sent one character per frame, starting with the next frame made.
    footerGnssPos_ = 0;
}

void EmulatedInstrument::setTriggerMarks(std::uint32_t everyFrames, std::uint16_t sample)
{
    std::lock_guard lock(m_);
    triggerEvery_ = everyFrames;
    // Kept inside the frame. The restarted counter marks the next frame made, and everyFrames of 0
    // turns the marks off.
    triggerSample_ = static_cast<std::uint16_t>(std::min<std::size_t>(sample, kFrameSamples - 1));
    triggerFrames_ = 0;
}

void EmulatedInstrument::setEndlessLog(bool endless)
{
    std::lock_guard lock(m_);
    endlessLog_ = endless;
}
void EmulatedInstrument::setProfileCountOverride(int c)
{
    std::lock_guard lock(m_);
    // A negative value brings back the count worked out from the request.
    profileCountOverride_ = c;
}
void EmulatedInstrument::dropAfterFrames(std::uint64_t f)
{
    std::lock_guard lock(m_);
    // Compared with the total delivered since construction, not counted from this call.
    dropAfter_ = f;
}
void EmulatedInstrument::shortNextDataTransfer()
{
    std::lock_guard lock(m_);
    shortNext_ = true;
}
void EmulatedInstrument::setRebootReturns(bool r)
{
    std::lock_guard lock(m_);
    rebootReturns_ = r;
}

// ---- 500/600 monitor converters and bridge sensors ---------------------------------------------

void EmulatedInstrument::setMonitor500Code(std::uint32_t base, unsigned channel, std::uint16_t code)
{
    // Register reads and SPI writes use the same monitor state, so it is changed under the lock.
    std::lock_guard lock(m_);
    monitors500_.setCode(base, channel, code);
}

std::uint16_t EmulatedInstrument::monitor500Code(std::uint32_t base, unsigned channel) const
{
    std::lock_guard lock(m_);
    return monitors500_.code(base, channel);
}

void EmulatedInstrument::setReference500Locked(bool locked)
{
    std::lock_guard lock(m_);
    monitors500_.setReferenceLocked(locked);
}

double EmulatedInstrument::referenceTuneVolts() const
{
    std::lock_guard lock(m_);
    return monitors500_.tuneVolts();
}

void EmulatedInstrument::setSensor500ReadFailure(bool board, bool converter)
{
    std::lock_guard lock(m_);
    monitors500_.setSensorReadFailure(board, converter);
}

}  // namespace kvx::emu
