/*
 * Talks to a GNSS receiver through FPGA registers, two characters to a 16-bit word. Entry points
 * such as SetSatSystem take m_lock and then call enabledLocked, command or sendLocked, which rely
 * on it being held. Settings leave as PMTK sentences with a checksum; the satellite system and
 * message mask are remembered after sending and not read back. Received words go to
 * GnssLineAssembler, which cuts them into lines and carries a character over when a line ends in
 * the middle of a word.
 */
#include "rfcontrol/drivers/GPS_SL869v2.hpp"

#include <cstdio>
#include <cstring>

#include "platform/clock.hpp"

namespace KVX_API {

namespace {
constexpr char kCR = 13, kLF = 10;
}  // namespace

// ---- line reassembly -------------------------------------------------------------------------

void GnssLineAssembler::Collect(char* buffer, std::int32_t size, const NextWord& next)
{
    if (buffer == nullptr || size <= 0)
        return;
    // There is room for the terminator only, so no word is fetched and a held character waits for
    // the next call.
    if (size == 1) {
        buffer[0] = '\0';
        return;
    }
    const auto capacity = static_cast<std::size_t>(size) - 1;
    std::size_t length = 0;
    if (held_ > 0) {
        buffer[0] = held_;
        buffer[1] = '\0';
        length = 1;
        held_ = 0;
    } else {
        // With nothing held, text already in the buffer is kept and continued, so a line cut short
        // by a timeout can be completed by passing the same buffer again. For a fresh line the
        // caller must pass an empty string, and the buffer must be readable on entry.
        length = strnlen(buffer, capacity);
        buffer[length] = '\0';
    }
    auto append = [&](char c) {
        // Zero bytes are dropped, as they would end the string early.
        if (c == 0 || length >= capacity)
            return;  // a line longer than the buffer loses its rest
        buffer[length++] = c;
        buffer[length] = '\0';
    };
    char previousLo = 0;
    for (;;) {
        const std::optional<std::uint16_t> word = next();
        if (!word)
            return;
        const char hi = static_cast<char>(*word >> 8);
        const char lo = static_cast<char>(*word & 0xFF);
        // The line end straddles two words: CR is already stored and LF shares its word with the
        // next line's first character. The words "A\r" and "\n$" return "A\r" and hold '$'. In the
        // aligned case below neither CR nor LF is stored, so callers must accept lines with or
        // without a trailing CR.
        if (hi == kLF && previousLo == kCR) {
            held_ = lo;
            return;
        }
        if (hi == kCR && lo == kLF)
            return;
        append(hi);
        append(lo);
        previousLo = lo;
    }
}

// ---- driver ------------------------------------------------------------------------------------

GPS_SL869v2::GPS_SL869v2(ChipBus& bus) : m_bus(bus) {}

GPS_SL869v2::~GPS_SL869v2() = default;

const cControlRegisters* GPS_SL869v2::map() { return m_bus.registerMap(); }

std::int64_t GPS_SL869v2::elapsedUs() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(kvx::platform::currentClock().steadyNow() - m_start)
        .count();
}

// Polls once per millisecond until the flag reads 0. The limit counts from m_start and not from
// this call, so all waits of one message share it. The flag is read before the clock, so a flag
// that is already clear succeeds even after the limit. The caller must have checked that the map
// is not null.
bool GPS_SL869v2::waitWhile(RegisterField cControlRegisters::*flag, std::uint32_t timeoutUs)
{
    const cControlRegisters* m = map();
    while (m_bus.readField(m->GNSSControlReg, m->*flag) != 0) {
        if (elapsedUs() >= static_cast<std::int64_t>(timeoutUs))
            return false;
        kvx::platform::currentClock().sleepFor(std::chrono::milliseconds(1));
    }
    return true;
}

bool GPS_SL869v2::enabledLocked()
{
    const cControlRegisters* m = map();
    if (m == nullptr)
        return false;
    // A negative m_enable means the state is not known yet; it is read from the register once, and
    // later calls use the remembered value.
    if (m_enable < 0)
        m_enable = m_bus.readField(m->GNSSControlReg, m->GNSSEnable) != 0 ? 1 : 0;
    return m_enable == 1;
}

bool GPS_SL869v2::GetEnable()
{
    std::lock_guard lock(m_lock);
    return enabledLocked();
}

void GPS_SL869v2::SetEnable(bool enable)
{
    std::lock_guard lock(m_lock);
    const cControlRegisters* m = map();
    if (m == nullptr)
        return;
    m_bus.writeField(m->GNSSControlReg, m->GNSSEnable, enable ? 1 : 0);
    m_enable = enable ? 1 : 0;
    // Disabling leaves both switches as they are.
    if (enable) {
        // The receiver's 1PPS edge goes to the time-stamp logic.
        m_bus.setSwitch(BoardSwitch::OnePPSEnable, true);
        m_bus.setSwitch(BoardSwitch::SelectGps1PPS, true);
    }
}

bool GPS_SL869v2::GetAntennaPower()
{
    std::lock_guard lock(m_lock);
    const cControlRegisters* m = map();
    return m != nullptr && m_bus.readField(m->GNSSControlReg, m->GNSSAntennaPower) != 0;
}

void GPS_SL869v2::SetAntennaPower(bool on)
{
    std::lock_guard lock(m_lock);
    if (const cControlRegisters* m = map())
        m_bus.writeField(m->GNSSControlReg, m->GNSSAntennaPower, on ? 1 : 0);
}

void GPS_SL869v2::ResetIO(bool reset)
{
    std::lock_guard lock(m_lock);
    if (const cControlRegisters* m = map())
        m_bus.writeField(m->GNSSControlReg, m->GNSSResetIO, reset ? 1 : 0);
}

bool GPS_SL869v2::SetEnableAllNavMessagesInDataStream(bool enable)
{
    std::lock_guard lock(m_lock);
    const cControlRegisters* m = map();
    if (m == nullptr)
        return false;
    m_bus.writeField(m->GNSSControlReg, m->GNSSAllNavMessages, enable ? 1 : 0);
    return true;
}

bool GPS_SL869v2::GetEnableAllNavMessagesInDataStream(bool* enabled)
{
    std::lock_guard lock(m_lock);
    const cControlRegisters* m = map();
    if (m == nullptr || enabled == nullptr)
        return false;
    *enabled = m_bus.readField(m->GNSSControlReg, m->GNSSAllNavMessages) != 0;
    return true;
}

bool GPS_SL869v2::SendControlMessage(const char* text, std::uint32_t timeoutUs)
{
    std::lock_guard lock(m_lock);
    return sendLocked(text, timeoutUs);
}

bool GPS_SL869v2::sendLocked(const char* text, std::uint32_t timeoutUs)
{
    const cControlRegisters* m = map();
    if (m == nullptr || text == nullptr)
        return false;
    const auto n = static_cast<std::uint16_t>(std::strlen(text));
    // One time limit for the whole message.
    m_start = kvx::platform::currentClock().steadyNow();
    for (std::size_t i = 0; i < n; i += 2) {
        // A timeout of 0 skips the wait altogether. When the limit runs out, the zero word is
        // still written, as after a complete message, and the rest of the text is not sent.
        if (timeoutUs != 0 && !waitWhile(&cControlRegisters::GNSSTxWait, timeoutUs)) {
            m_bus.writeRegister(m->GNSSTxReg, 0);
            return false;
        }
        // An odd length sends the terminator as the last word's second character.
        const auto hi = static_cast<unsigned char>(text[i]);
        const auto lo = static_cast<unsigned char>(text[i + 1]);
        // The first character takes the high byte: "$P" goes out as 0x2450.
        m_bus.writeRegister(m->GNSSTxReg, static_cast<std::uint32_t>(hi) << 8 | lo);
    }
    m_bus.writeRegister(m->GNSSTxReg, 0);
    return true;
}

char* GPS_SL869v2::RetrieveDataMessage(char* buffer, std::int32_t size, std::uint32_t timeoutUs)
{
    std::lock_guard lock(m_lock);
    const cControlRegisters* m = map();
    if (buffer == nullptr)
        return nullptr;
    m_start = kvx::platform::currentClock().steadyNow();
    if (m == nullptr) {
        if (size > 0)
            buffer[0] = '\0';
        return buffer;
    }
    // Lets the first word past the elapsed-time check, so a call with timeoutUs 0 still takes one
    // word that is already waiting.
    bool first = true;
    m_lines.Collect(buffer, size, [&]() -> std::optional<std::uint16_t> {
        // The time limit holds for the whole line, whether or not words keep coming.
        if (!first && elapsedUs() >= static_cast<std::int64_t>(timeoutUs))
            return std::nullopt;
        first = false;
        if (!waitWhile(&cControlRegisters::GNSSRxWait, timeoutUs))
            return std::nullopt;
        return static_cast<std::uint16_t>(m_bus.readRegister(m->GNSSRxReg));
    });
    return buffer;
}

// XORs the characters after the first one and before the '*', then appends the result as two hex
// digits, CR and LF. "$PMTK605*" becomes "$PMTK605*31" plus the line end. A missing '*' is added
// first, so find has something to stop at.
void GPS_SL869v2::AddChecksum(std::string& text)
{
    if (text.empty() || text.back() != '*')
        text += '*';
    unsigned x = 0;
    const std::size_t star = text.find('*');
    for (std::size_t i = 1; i < star; ++i)
        x ^= static_cast<unsigned char>(text[i]);
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02X%c%c", x & 0xFF, kCR, kLF);
    text += tail;
}

// The caller must hold m_lock. True means that the words were written, not that the receiver
// accepted them, since no acknowledgement is awaited.
bool GPS_SL869v2::command(const std::string& text)
{
    if (!enabledLocked())
        return false;
    std::string full = text;
    AddChecksum(full);
    return sendLocked(full.c_str(), kCommandTimeoutUs);
}

bool GPS_SL869v2::SetSatSystem(std::uint32_t mode)
{
    std::lock_guard lock(m_lock);
    // GPS, GLONASS, Galileo, Galileo full, BeiDou.
    int f[5] = {0, 0, 0, 0, 0};
    // Mode 2, for example, sets the first and last flags and sends "$PMTK353,1,0,0,0,1*" before
    // the checksum.
    switch (mode) {
    case 1:
        f[0] = f[1] = 1;
        break;
    case 2:
        f[0] = f[4] = 1;
        break;
    case 3:
        f[0] = 1;
        break;
    case 4:
        f[1] = 1;
        break;
    case 5:
        f[4] = 1;
        break;
    // Other modes, 0 included, send five zeros and are remembered as given if the send succeeds.
    default:
        break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "$PMTK353,%i,%i,%i,%i,%i*", f[0], f[1], f[2], f[3], f[4]);
    if (!command(text))
        return false;
    m_satSystem = mode;
    return true;
}

bool GPS_SL869v2::GetSatSystem(std::uint32_t* mode)
{
    std::lock_guard lock(m_lock);
    // While the receiver is disabled the caller gets 0, but m_satSystem keeps its value. A null
    // mode asks for the enabled state only.
    const bool on = enabledLocked();
    if (mode != nullptr)
        *mode = on ? m_satSystem : 0;
    return on;
}

bool GPS_SL869v2::SetEnableOutputNavMessages(std::uint32_t mask)
{
    std::lock_guard lock(m_lock);
    // Bit 14 alone selects nothing, so masks 0 and 0x4000 both take the "-1" branch. A mask such
    // as 0x80, with none of the seven usable bits, is refused before anything is sent.
    const bool selects = (mask & ~0x4000u) != 0;
    if (selects && (mask & 0x7Fu) == 0)
        return false;
    char text[96];
    if (selects) {
        auto bit = [mask](int b) { return static_cast<int>(mask >> b & 1); };
        // Bits 0 to 5 fill the first six fields and bit 6 the last but one, so mask 0x41 sets the
        // first field and that one.
        std::snprintf(text, sizeof text, "$PMTK314,%i,%i,%i,%i,%i,%i,0,0,0,0,0,0,0,0,0,0,0,%i,0*", bit(0), bit(1),
                      bit(2), bit(3), bit(4), bit(5), bit(6));
    } else {
        std::snprintf(text, sizeof text, "$PMTK314,-1*");
    }
    if (!command(text))
        return false;
    m_navMask = mask;
    return true;
}

bool GPS_SL869v2::GetEnableOutputNavMessages(std::uint32_t* mask)
{
    std::lock_guard lock(m_lock);
    const bool on = enabledLocked();
    if (mask != nullptr)
        *mask = on ? m_navMask : kNoNavMessages;
    return on;
}

bool GPS_SL869v2::QueryRxFirmwareVersion()
{
    std::lock_guard lock(m_lock);
    return command("$PMTK605*");
}

bool GPS_SL869v2::SetSyncPPSNMEA(bool sync)
{
    std::lock_guard lock(m_lock);
    return command(sync ? "$PMTK255,1*" : "$PMTK255,0*");
}

}  // namespace KVX_API
