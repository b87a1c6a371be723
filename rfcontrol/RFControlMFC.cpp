// The microwave frequency converter (MFC) board of the 500/600 family: revision and
// version, supplies, the latching 10 dB relay, the coded switches of the two module kinds
// (18 GHz and 32 GHz), amplifiers, attenuator, preselector, mid-engine filter and LO1 band
// paths; and the band selection that drives the RF path's filter switches and the
// converter's band registers. Most settings are codes the register map gives per module
// kind, because the two modules wire the same function to different bits.
#include <cmath>
#include <limits>

#include "common/product_interfaces.hpp"
#include "rfcontrol/RFControl.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

// The 32 GHz module's third revision (the "32G-Qual" module).
constexpr std::int32_t kMfc32RevC = 2;
// The 18 GHz revisions get values above the 32 GHz ones, which run from 0 to 2, so one integer
// carries both the module kind and the revision. Tests such as mfcBoardRevision_ == 0 or ==
// kMfc32RevC therefore cannot match an 18 GHz board.
constexpr std::int32_t kMfc18Rev1 = 10;
constexpr std::int32_t kMfc18Rev2 = 11;
// Boards from this revision on carry the LO1 output switch to the converter.
constexpr std::uint8_t kLO1OutMfcRevision = 8;

constexpr std::uint32_t mask(const RegisterField& f) { return cControlRegisters::FieldMask(f); }

// With mask 0x70 and StartBit 4, a value of 0x35 gives 0x30 >> 4 = 3. A StartBit of 32 or more
// yields 0, because C++ leaves a shift of a 32-bit value by that much undefined.
std::uint32_t fieldOf(std::uint32_t value, const RegisterField& f)
{
    return f.StartBit >= 32 ? 0 : (value & mask(f)) >> f.StartBit;
}

// Index of `value` among `codes`, or `none`.
template <std::size_t N> std::uint32_t indexOf(const std::uint32_t (&codes)[N], std::uint32_t value, std::uint32_t none)
{
    // The scan stops at the first match, so if two codes of a table were equal the lower index
    // would be reported.
    for (std::size_t i = 0; i < N; ++i)
        if (codes[i] == value)
            return static_cast<std::uint32_t>(i);
    // Callers choose a value outside the table's indices: 3 for a table of three codes, or 4 where
    // 3 already stands for a field of zero.
    return none;
}

}  // namespace

// ---- identity ---------------------------------------------------------------------------------

std::int32_t RFControl::GetMFCBoardRevision()
{
    KVX_LOG(LOG_HW, "RFControl::GetMFCBoardRevision");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::int32_t result = -1;
    // The option is tested before mfcReady(), so revision 2 is reported even when the converter is
    // not ready, and it is cached below just like a value read from the board.
    if (LogOption(OPT_SIM_MFC_32GHz)) {
        KVX_LOG(LOG_ALL_BUT_ERROR, "*** OPT_SIM_MFC_32GHZ active, returning Mfc32BoardRevision_RevC");
        result = kMfc32RevC;
    } else if (mfcReady()) {
        const cControlRegisters& r = *m_controlRegisters;
        const std::uint32_t board = readRegister(r.MFCBoardReg);
        const std::uint32_t revision = fieldOf(board, r.MFCBoardRevisionField);
        // The module bit decides how the revision field is read. A field of 2 means 11 with the
        // bit set and 2 without it. An 18 GHz field other than 1 or 2, zero included, is logged
        // and leaves the result at -1.
        if (fieldOf(board, r.MFC18GHzModuleField) != 0) {
            if (revision == 1)
                result = kMfc18Rev1;
            else if (revision == 2)
                result = kMfc18Rev2;
            else
                KVX_LOG(LOG_ERROR, "Unknown MFC 18GHz board revision, %d", static_cast<int>(revision));
        } else if (revision <= 2) {
            result = static_cast<std::int32_t>(revision);
        } else {
            KVX_LOG(LOG_ERROR, "Unknown MFC 32GHz board revision, %d", static_cast<int>(revision));
        }
    }
    // The result is stored even when it is -1. The preselector, mid-engine filter and LO1 X2
    // methods pick their codes by this member instead of reading the board again, so this method
    // has to run before them if their choice is to match the hardware.
    mfcBoardRevision_ = result;
    return result;
}

double RFControl::GetMFCFPGAVersion()
{
    if (!mfcReady())
        return 0.0;
    const std::uint32_t v =
        readRegisterField(m_controlRegisters->MFCFPGAVersionReg, m_controlRegisters->MFCFPGAVersionField);
    // The major number is in bits 8 to 15 and the minor in bits 0 to 7. Dividing by 1000 leaves
    // room for a minor of up to 255: a field of 0x0203 gives 2.003 and 0x0210 gives 2.016.
    const int major = static_cast<int>((v >> 8) & 0xFF);
    const int minor = static_cast<int>(v & 0xFF);
    const double version = major + minor / 1000.0;
    KVX_LOG(LOG_HW, "RFControl::GetMFCFPGAVersion major %d, minor %d, ver %1.3f", major, minor, version);
    return version;
}

// ---- supplies and the latching 10 dB relay ---------------------------------------------------------

std::uint32_t RFControl::mfcSupplyRegister() const
{
    // The two module kinds keep their supply bits in different registers. The supply setter and
    // getter and GetMFCPreampEnable all come through here, so they address the same one. The
    // register map is not checked for null, so callers test mfcReady() first.
    return mfc18GHz_ ? m_controlRegisters->MFCPowerReg : m_controlRegisters->MFCPower32Reg;
}

void RFControl::SetMFCPowerSuppliesEnable(bool value)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFCPowerSuppliesEnable(%d)", value ? 1 : 0);
    const cControlRegisters& r = *m_controlRegisters;
    const std::uint32_t on = mfc18GHz_ ? r.MFCSupplyOn18 : r.MFCSupplyOn32;
    const std::uint32_t off = mfc18GHz_ ? r.MFCSupplyOff18 : r.MFCSupplyOff32;
    // This replaces the whole register, not a field. On the 18 GHz module the same register holds
    // the ME and LO amplifier fields, which take whatever the supply code has in their place, so
    // amplifier settings belong after this call.
    writeRegister(mfcSupplyRegister(), value ? on : off);
}

bool RFControl::GetMFCPowerSuppliesEnable()
{
    if (!mfcReady())
        return false;
    KVX_LOG(LOG_HW, "RFControl::GetMFCPowerSuppliesEnable");
    const std::uint32_t on = mfc18GHz_ ? m_controlRegisters->MFCSupplyOn18 : m_controlRegisters->MFCSupplyOn32;
    // The complete register has to equal the on code; a single differing bit anywhere in it gives
    // false.
    return readRegister(mfcSupplyRegister()) == on;
}

// A latching relay: one coil sets it, the other resets it. The coil bit is pulsed (the
// firmware waits between the two writes) and the state is kept in a firmware cell.
void RFControl::SetMFC10dBEnable(bool enable, bool force)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFC10dBEnable(%d, %d)", enable ? 1 : 0, force ? 1 : 0);
    // The lock covers the whole pulse. The register is read once and written twice from that copy,
    // so another thread's change made in between would be undone by the second write.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The comparison is with the firmware cell. With force set, the coil is pulsed even if the
    // cell already shows the wanted state.
    if (!force && GetMFC10dBEnable() == enable)
        return;
    const cControlRegisters& r = *m_controlRegisters;
    // The bits to clear depend on the module kind. The level for the new state is added to this
    // copy afterwards, and the register's remaining bits go back as they were read.
    std::uint32_t value = readRegister(r.MFCSwitchReg) & ~(mfc18GHz_ ? r.MFC10dBClearMask18 : r.MFC10dBClearMask32);
    std::uint32_t coil = 0;
    if (enable) {
        // Switching on needs a level bit on the 32 GHz module alone; on the 18 GHz module the
        // cleared bits and the coil pulse are enough. Switching off sets a level on both kinds.
        if (!mfc18GHz_)
            value |= mask(r.MFC10dBOnLevel32);
        coil = mask(r.MFC10dBOnPulse);
    } else {
        value |= mask(mfc18GHz_ ? r.MFC10dBOffLevel18 : r.MFC10dBOffLevel32);
        coil = mask(r.MFC10dBOffPulse);
    }
    // The first write energises the coil, the count makes the firmware wait, and the last write
    // repeats the value without the coil bit. The levels stay while the coil is released, so these
    // three steps must keep their order.
    writeRegister(r.MFCSwitchReg, value | coil);
    WriteScratchPadU16(scratch::kPulseCount, scratch::kRelayPulseCounts);
    writeRegister(r.MFCSwitchReg, value);
    // The firmware cell remembers the relay's state (the relay itself cannot be read).
    WriteScratchPadU16(scratch::kRelayState, enable ? 1 : 0);
}

bool RFControl::GetMFC10dBEnable()
{
    if (!mfcReady())
        return false;
    KVX_LOG(LOG_HW, "RFControl::GetMFC10dBEnable");
    return ReadScratchPadU16(scratch::kRelayState) == 1;
}

// The variants numbered 2 and 3 act on the same relay and the same firmware cell as the plain
// pair. They do not force, so asking for the state already recorded produces no pulse.
void RFControl::SetMFC10dBEnable2(bool value) { SetMFC10dBEnable(value, false); }
bool RFControl::GetMFC10dBEnable2() { return GetMFC10dBEnable(); }
void RFControl::SetMFC10dBEnable3(bool value) { SetMFC10dBEnable(value, false); }
bool RFControl::GetMFC10dBEnable3() { return GetMFC10dBEnable(); }

// ---- coded switches of control-line register 3 ------------------------------------------------------

void RFControl::SetMFCHighBandSelect(bool value)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFCHighBandSelect(%d)", value ? 1 : 0);
    const cControlRegisters& r = *m_controlRegisters;
    if (mfc18GHz_)
        writeRegisterField(r.MFCSwitchReg, r.MFCHighBandSelect18, value ? r.MFCHighBandOn18 : 0);
    else
        writeRegisterField(r.MFCSwitchReg, r.MFCHighBandSelect32, value ? r.MFCHighBandOn32 : r.MFCHighBandOff32);
}

bool RFControl::GetMFCHighBandSelect()
{
    if (!mfcReady())
        return false;
    KVX_LOG(LOG_HW, "RFControl::GetMFCHighBandSelect");
    const cControlRegisters& r = *m_controlRegisters;
    // The field is compared with the on code, not tested for nonzero, because the 32 GHz module
    // has an off code of its own. A code that is neither on nor off also reads as false.
    if (mfc18GHz_)
        return readRegisterField(r.MFCSwitchReg, r.MFCHighBandSelect18) == r.MFCHighBandOn18;
    return readRegisterField(r.MFCSwitchReg, r.MFCHighBandSelect32) == r.MFCHighBandOn32;
}

void RFControl::SetMFC20dBSwitchEnable(bool value)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFC20dBSwitchEnable(%d)", value ? 1 : 0);
    const cControlRegisters& r = *m_controlRegisters;
    // On the 18 GHz module the call is logged but writes nothing, and the getter answers false
    // without reading the register.
    if (!mfc18GHz_)
        writeRegisterField(r.MFCSwitchReg, r.MFC20dBSwitch, value ? r.MFC20dBSwitchOn : r.MFC20dBSwitchOff);
}

bool RFControl::GetMFC20dBSwitchEnable()
{
    if (!mfcReady())
        return false;
    KVX_LOG(LOG_HW, "RFControl::GetMFC20dBSwitchEnable");
    const cControlRegisters& r = *m_controlRegisters;
    return !mfc18GHz_ && readRegisterField(r.MFCSwitchReg, r.MFC20dBSwitch) == r.MFC20dBSwitchOn;
}

void RFControl::SetMFCPreampSwitchEnable(bool value)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFCPreampSwitchEnable(%d)", value ? 1 : 0);
    const cControlRegisters& r = *m_controlRegisters;
    // As with the 20 dB switch, this applies to the 32 GHz module and leaves the 18 GHz one
    // untouched.
    if (!mfc18GHz_)
        writeRegisterField(r.MFCSwitchReg, r.MFCPreampSwitch, value ? r.MFCPreampSwitchOn : r.MFCPreampSwitchOff);
}

bool RFControl::GetMFCPreampSwitchEnable()
{
    if (!mfcReady())
        return false;
    KVX_LOG(LOG_HW, "RFControl::GetMFCPreampSwitchEnable");
    const cControlRegisters& r = *m_controlRegisters;
    return !mfc18GHz_ && readRegisterField(r.MFCSwitchReg, r.MFCPreampSwitch) == r.MFCPreampSwitchOn;
}

void RFControl::SetMFC20dBThruPreampSwitchOut(std::uint32_t position)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFC20dBThruPreampSwitchOut(%d)", static_cast<int>(position));
    // The module kind is tested before the range, so on the 18 GHz module an invalid position is
    // dropped without an error line.
    if (mfc18GHz_)
        return;
    const cControlRegisters& r = *m_controlRegisters;
    if (position > 2) {
        KVX_LOG(LOG_ERROR, "RFControl::SetMFC20dBThruPreampSwitchOut() - Invalid parameter");
        return;
    }
    writeRegisterField(r.MFCSwitchReg, r.MFC20dBThruPreampSwitchOut, r.MFC20dBThruPreampOutCodes[position]);
}

std::uint32_t RFControl::GetMFC20dBThruPreampSwitchOut()
{
    if (!mfcReady())
        return 3;
    KVX_LOG(LOG_HW, "RFControl::GetMFC20dBThruPreampSwitchOut");
    if (mfc18GHz_)
        return 3;
    const cControlRegisters& r = *m_controlRegisters;
    // Besides an unknown code, 3 is also the answer for a converter that is not ready and for the
    // 18 GHz module. The setter refuses 3, so a saved value has to be checked before it is written
    // back.
    return indexOf(r.MFC20dBThruPreampOutCodes, readRegisterField(r.MFCSwitchReg, r.MFC20dBThruPreampSwitchOut), 3);
}

void RFControl::SetMFC20dBThruPreampPath(std::uint32_t path)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFC20dBThruPreampPath(%d)", static_cast<int>(path));
    // This check guards the index into the three-entry code arrays below and applies to both
    // module kinds.
    if (path > 2) {
        KVX_LOG(LOG_ERROR, "RFControl::SetMFC20dBThruPreampPath() - Invalid parameter");
        return;
    }
    const cControlRegisters& r = *m_controlRegisters;
    if (mfc18GHz_) {
        // The order of this array defines the path numbers. The getter builds the same arrays, so
        // a change here has to be repeated there: path 1 writes MFCThruPreampPath18_1, and reading
        // that code back gives 1.
        const std::uint32_t codes[3] = {r.MFCThruPreampPath18_0, r.MFCThruPreampPath18_1, r.MFCThruPreampPath18_2};
        writeRegisterField(r.MFCSwitchReg, r.MFC20dBThruPreampPath18, codes[path]);
    } else {
        const std::uint32_t codes[3] = {r.MFCThruPreampPath32_0, r.MFCThruPreampPath32_1, r.MFCThruPreampPath32_2};
        writeRegisterField(r.MFCSwitchReg, r.MFC20dBThruPreampPath32, codes[path]);
    }
}

std::uint32_t RFControl::GetMFC20dBThruPreampPath()
{
    if (!mfcReady())
        return 3;
    KVX_LOG(LOG_HW, "RFControl::GetMFC20dBThruPreampPath");
    const cControlRegisters& r = *m_controlRegisters;
    if (mfc18GHz_) {
        const std::uint32_t codes[3] = {r.MFCThruPreampPath18_0, r.MFCThruPreampPath18_1, r.MFCThruPreampPath18_2};
        return indexOf(codes, readRegisterField(r.MFCSwitchReg, r.MFC20dBThruPreampPath18), 3);
    }
    const std::uint32_t codes[3] = {r.MFCThruPreampPath32_0, r.MFCThruPreampPath32_1, r.MFCThruPreampPath32_2};
    return indexOf(codes, readRegisterField(r.MFCSwitchReg, r.MFC20dBThruPreampPath32), 3);
}

// ---- amplifiers ---------------------------------------------------------------------------------------

void RFControl::SetMFCMEAmpEnable(bool value)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFCMEAmpEnable(%d)", value ? 1 : 0);
    const cControlRegisters& r = *m_controlRegisters;
    // This amplifier is switched on the 18 GHz module; with a 32 GHz module nothing is written and
    // the getter returns false.
    if (mfc18GHz_)
        writeRegisterField(r.MFCPowerReg, r.MFCMEAmpEnable, value ? r.MFCMEAmpOn : r.MFCMEAmpOff);
}

bool RFControl::GetMFCMEAmpEnable()
{
    if (!mfcReady())
        return false;
    KVX_LOG(LOG_HW, "RFControl::GetMFCMEAmpEnable");
    const cControlRegisters& r = *m_controlRegisters;
    return mfc18GHz_ && readRegisterField(r.MFCPowerReg, r.MFCMEAmpEnable) == r.MFCMEAmpOn;
}

void RFControl::SetMFCLOAmpEnable(bool value)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFCLOAmpEnable(%d)", value ? 1 : 0);
    if (mfc18GHz_)
        writeRegisterField(m_controlRegisters->MFCPowerReg, m_controlRegisters->MFCLOAmpEnable, value ? 1 : 0);
}

bool RFControl::GetMFCLOAmpEnable()
{
    if (!mfcReady())
        return false;
    KVX_LOG(LOG_HW, "RFControl::GetMFCLOAmpEnable");
    return mfc18GHz_ && readRegisterField(m_controlRegisters->MFCPowerReg, m_controlRegisters->MFCLOAmpEnable) != 0;
}

// The product layer owns the preamplifier: it switches the converter's with the board's.
void RFControl::SetMFCPreampEnable(bool value)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFCPreampEnable(%d)", value ? 1 : 0);
    if (product_)
        product_->SetPreampEnable(value);
}

bool RFControl::GetMFCPreampEnable()
{
    if (!mfcReady())
        return false;
    KVX_LOG(LOG_HW, "RFControl::GetMFCPreampEnable");
    // Although the setter goes through the product object, the state is read directly from the
    // converter's supply register. It therefore shows the converter's own bit, whatever the
    // product object did for the board.
    return readRegisterField(mfcSupplyRegister(), m_controlRegisters->MFCPreampEnable) != 0;
}

// ---- RF attenuator -------------------------------------------------------------------------------------

void RFControl::SetMFCRFAttenuatorLevel(double dB)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFCRFAttenuatorLevel(%f)", dB);
    // NaN and the infinities are refused here. NaN has no defined conversion to an integer, and an
    // infinity would otherwise be clamped to an extreme level.
    if (!std::isfinite(dB)) {
        KVX_LOG(LOG_ERROR, "RFControl::SetMFCRFAttenuatorLevel() - Invalid attenuation, level kept");
        return;
    }
    // The field keeps the low bits of the truncated value; keep the conversion defined.
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    // Fractions are cut towards zero, so 12.7 becomes 12 and -0.9 becomes 0. A request of 1e12 is
    // first clamped to 2147483647, which the cast can represent.
    const auto level = static_cast<std::int32_t>(std::trunc(std::fmin(std::fmax(dB, lo), hi)));
    writeRegisterField(m_controlRegisters->MFCAttenReg, m_controlRegisters->MFCRFAttenLevel,
                       static_cast<std::uint32_t>(level));
}

double RFControl::GetMFCRFAttenuatorLevel()
{
    if (!mfcReady())
        return 0.0;
    KVX_LOG(LOG_HW, "RFControl::GetMFCRFAttenuatorLevel");
    return readRegisterField(m_controlRegisters->MFCAttenReg, m_controlRegisters->MFCRFAttenLevel);
}

// ---- preselector ------------------------------------------------------------------------------------------

// Register 5 takes the preselector enables (P0..P4); the preselector field of register 6
// a code from table A (converter revision 0) or table B (later revisions, and until the
// revision was read).
bool RFControl::mfcPreselectorValues(std::uint32_t path, std::uint32_t& reg5, std::uint32_t& code) const
{
    const cControlRegisters& r = *m_controlRegisters;
    const std::uint32_t* P = r.MFCPreselectorCodesA;
    // Just revision 0 selects the first set of codes. A revision of -1, left by a failed read,
    // takes the same branch as the later revisions.
    const bool tableA = mfcBoardRevision_ == 0;
    const bool is18 = mfc18GHz_;
    // These paths do not exist on the 18 GHz module. Returning before the switch leaves the
    // caller's two values as they were.
    if (path >= 6 && path <= 8 && is18)
        return false;
    switch (path) {
    case 0:
        reg5 = tableA ? P[0] : (P[4] | (is18 ? 0 : P[0]));
        code = tableA ? r.MFCPreselectorCodesB[8] : 0;
        return true;
    case 1:
    case 2:
        reg5 = P[0];
        break;
    case 3:
        // The 18 GHz module moves on to the next enable later than the 32 GHz one: path 3 still
        // uses P[0] where the other has P[1], and path 5 uses P[1] where the other has P[2].
        reg5 = is18 ? P[0] : P[1];
        break;
    case 4:
        reg5 = P[1];
        break;
    case 5:
        reg5 = is18 ? P[1] : P[2];
        break;
    case 6:
        reg5 = P[2];
        break;
    case 7:
    case 8:
        reg5 = P[3];
        break;
    case 9:
        // Path 9 clears both the enables and the code, and returns early because the code tables
        // are not consulted for it.
        reg5 = 0;
        code = 0;
        return true;
    default:
        return false;
    }
    // The tables start with path 1, hence the index path - 1. On a 32 GHz module of revision 2,
    // path 5 gives reg5 = P[2] and code = MFCPreselectorCodesC[4].
    code = tableA ? r.MFCPreselectorCodesB[path - 1] : r.MFCPreselectorCodesC[path - 1];
    return true;
}

void RFControl::SetMfcPreselectorPath(std::uint32_t path)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMfcPreselectorPath(%d)", static_cast<int>(path));
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::uint32_t reg5 = 0, code = 0;
    // Both values are worked out before anything is written, so an invalid path changes neither
    // register.
    if (!mfcPreselectorValues(path, reg5, code)) {
        KVX_LOG(LOG_ERROR, "RFControl::SetMfcPreselectorPath() - Invalid parameter");
        return;
    }
    const cControlRegisters& r = *m_controlRegisters;
    // The enables replace the whole register. On the 32 GHz module the mid-engine filter field
    // lies in this same register, so the filter has to be selected after the preselector path.
    writeRegister(r.MFCPreselectorReg0, reg5);
    writeRegisterField(r.MFCPreselectorReg1, mfc18GHz_ ? r.MFCPreselectorField1 : r.MFCPreselectorField0, code);
}

std::uint32_t RFControl::GetMfcPreselectorPath()
{
    if (!mfcReady())
        return 10;
    KVX_LOG(LOG_HW, "RFControl::GetMfcPreselectorPath");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const cControlRegisters& r = *m_controlRegisters;
    const std::uint32_t field =
        readRegisterField(r.MFCPreselectorReg1, mfc18GHz_ ? r.MFCPreselectorField1 : r.MFCPreselectorField0);
    // The table must be the one used when the path was set, so the cached revision must not have
    // changed between setting and reading.
    const std::uint32_t* codes = mfcBoardRevision_ == 0 ? r.MFCPreselectorCodesB : r.MFCPreselectorCodesC;
    for (std::uint32_t path = 1; path <= 8; ++path)
        if (codes[path - 1] == field)
            return path;
    const std::uint32_t path0 = r.MFCPreselectorCodesA[4] | (mfc18GHz_ ? 0 : r.MFCPreselectorCodesA[0]);
    if ((readRegister(r.MFCPreselectorReg0) & path0) == path0)
        return 0;
    // A field of zero is what path 9 writes. The value 10 marks a nonzero code that no table entry
    // explains, and it is also returned when the converter is not ready.
    return field != 0 ? 10 : 9;
}

// ---- mid-engine amplifier filter -----------------------------------------------------------------------

void RFControl::SetMFCMidEngineAmpFilterBandSelect(std::uint32_t band)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFCMidEngineAmpFilterBandSelect(%d)", static_cast<int>(band));
    const cControlRegisters& r = *m_controlRegisters;
    if (mfc18GHz_) {
        // The filter field is in preselector register 1 on the 18 GHz module and in register 0 on
        // the 32 GHz one. A band above 2 writes zero, which the getter reports as 3.
        writeRegisterField(r.MFCPreselectorReg1, r.MFCMidEngineFilter18,
                           band <= 2 ? r.MFCMidEngineFilterCodes18[band] : 0);
    } else if (mfcBoardRevision_ == kMfc32RevC) {
        writeRegisterField(r.MFCPreselectorReg0, r.MFCMidEngineFilter32,
                           band <= 2 ? r.MFCMidEngineFilterCodes32[band] : 0);
    } else {
        KVX_LOG(LOG_ERROR,
                "RFControl::SetMFCMidEngineAmpFilterBandSelect() - Only valid for MFC 18G and 32G-Qual modules");
    }
}

std::uint32_t RFControl::GetMFCMidEngineAmpFilterBandSelect()
{
    if (!mfcReady())
        return 0;
    KVX_LOG(LOG_HW, "RFControl::GetMFCMidEngineAmpFilterBandSelect");
    const cControlRegisters& r = *m_controlRegisters;
    std::uint32_t field = 0;
    if (mfc18GHz_) {
        field = readRegisterField(r.MFCPreselectorReg1, r.MFCMidEngineFilter18);
        if (field == 0)
            return 3;
        // At this point the field is nonzero, so 4 means a code that is not in the table, as
        // distinct from 3 for no band selected.
        return indexOf(r.MFCMidEngineFilterCodes18, field, 4);
    }
    if (mfcBoardRevision_ != kMfc32RevC)
        return 0;
    field = readRegisterField(r.MFCPreselectorReg0, r.MFCMidEngineFilter32);
    if (field == 0)
        return 3;
    return indexOf(r.MFCMidEngineFilterCodes32, field, 4);
}

// ---- LO1 band paths ---------------------------------------------------------------------------------------

void RFControl::BuildMfcLO1InputBandPathRegValue(std::int32_t path, std::uint32_t* value)
{
    if (value == nullptr)
        return;
    *value = 0;
    if (!mfcReady())
        return;
    // The output was set to zero above, so path 3 needs no code and is accepted silently. An
    // invalid path also ends with zero but leaves an error line.
    if (path >= 0 && path <= 2)
        *value = m_controlRegisters->MFCLO1InputBandCodes[path];
    else if (path != 3)
        KVX_LOG(LOG_ERROR, "RFControl::BuildMfcLO1InputBandPathRegValue() - Invalid parameter");
}

void RFControl::BuildMfcLO1X2BandPathRegValues(std::int32_t path, std::uint32_t* first, std::uint32_t* second)
{
    std::uint32_t a = 0, b = 0;
    if (mfcReady()) {
        const cControlRegisters& r = *m_controlRegisters;
        // Paths 2 to 4 index the first table from zero and share one value for the second
        // register: path 3 gives first = MFCLO1X2BandCodes[1] and second = MFCLO1X2BandCodes2[2].
        if (path >= 2 && path <= 4) {
            a = r.MFCLO1X2BandCodes[path - 2];
            b = r.MFCLO1X2BandCodes2[2];
        } else if ((path == 0 || path == 1) && mfcBoardRevision_ == 0) {
            // Paths 0 and 1 are accepted for converter revision 0 and differ in the second value
            // alone, with the first left at zero. For other revisions they are reported as invalid
            // and both values are zero.
            b = r.MFCLO1X2BandCodes2[path];
        } else if (path != 5) {
            KVX_LOG(LOG_ERROR, "RFControl::BuildMfcLO1X2BandPathRegValues() - Invalid parameter");
        }
    }
    // Either pointer may be null when the caller needs just one of the values.
    if (first)
        *first = a;
    if (second)
        *second = b;
}

void RFControl::SetMfcLO1InputBandPath(std::uint32_t path)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMfcLO1InputBandPath(%d)", static_cast<int>(path));
    std::uint32_t value = 0;
    BuildMfcLO1InputBandPathRegValue(static_cast<std::int32_t>(path), &value);
    // The write happens for an invalid path too, with the value zero, which has the same effect as
    // path 3.
    writeRegisterField(m_controlRegisters->MFCLO1BandReg0, m_controlRegisters->MFCLO1InputBandPath, value);
}

void RFControl::SetMfcLO1X2BandPath(std::uint32_t path)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMfcLO1X2BandPath(%d)", static_cast<int>(path));
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::uint32_t first = 0, second = 0;
    BuildMfcLO1X2BandPathRegValues(static_cast<std::int32_t>(path), &first, &second);
    const cControlRegisters& r = *m_controlRegisters;
    if (!mfc18GHz_)
        writeRegister(r.MFCLO1BandReg1, second);
    writeRegisterField(r.MFCLO1BandReg0, r.MFCLO1X2BandPath, first);
}

void RFControl::SetMfcLO1BandPath(std::uint32_t inputPath, std::int32_t x2Path)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMfcLO1BandPath(%d, %d)", static_cast<int>(inputPath), x2Path);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::uint32_t input = 0, first = 0, second = 0;
    BuildMfcLO1InputBandPathRegValue(static_cast<std::int32_t>(inputPath), &input);
    BuildMfcLO1X2BandPathRegValues(x2Path, &first, &second);
    const cControlRegisters& r = *m_controlRegisters;
    if (!mfc18GHz_)
        writeRegister(r.MFCLO1BandReg1, second);
    // The register is composed from both parts and written whole, whereas the single setters
    // change one field each. With a shift of 3, first = 2 and input = 1 give 16 | 1 = 17. Masking
    // with 31 keeps the shift within what C++ defines.
    writeRegister(r.MFCLO1BandReg0, (first << (r.MFCLO1BandShift & 31)) | input);
}

std::uint32_t RFControl::GetMfcLO1InputBandPath()
{
    if (!mfcReady())
        return 0;
    KVX_LOG(LOG_HW, "RFControl::GetMfcLO1InputBandPath");
    const cControlRegisters& r = *m_controlRegisters;
    const std::uint32_t field = readRegisterField(r.MFCLO1BandReg0, r.MFCLO1InputBandPath);
    if (field == 0)
        return 3;
    return indexOf(r.MFCLO1InputBandCodes, field, 4);
}

std::uint32_t RFControl::GetMfcLO1X2BandPath()
{
    if (!mfcReady())
        return 0;
    KVX_LOG(LOG_HW, "RFControl::GetMfcLO1X2BandPath");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const cControlRegisters& r = *m_controlRegisters;
    const std::uint32_t second = readRegister(r.MFCLO1BandReg1);
    if (!mfc18GHz_) {
        // Paths 0 and 1 leave the first register's X2 field at zero, which would read as path 5
        // below. The second register therefore has to be checked first.
        if (second == r.MFCLO1X2BandCodes2[1])
            return 1;
        if (second == r.MFCLO1X2BandCodes2[0])
            return 0;
    }
    const std::uint32_t field = readRegisterField(r.MFCLO1BandReg0, r.MFCLO1X2BandPath);
    // One common bit is enough for a match, and the lowest index wins. Index 1 is reported as path
    // 3, the reverse of the path - 2 used when the value was built.
    for (std::uint32_t i = 0; i < 3; ++i)
        if ((field & r.MFCLO1X2BandCodes[i]) != 0)
            return i + 2;
    return field == 0 ? 5 : 6;
}

void RFControl::SetMFCLOControlDAC(std::uint16_t code)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFCLOControlDAC(%d)", static_cast<int>(code));
    if (chips_.dualDac)
        chips_.dualDac->SetDAC(code);
}

// ---- converter path --------------------------------------------------------------------------------------

void RFControl::SetMFCPathSelect(bool value)
{
    if (!mfcReady())
        return;
    KVX_LOG(LOG_HW, "RFControl::SetMFCPathSelect(%d)", value ? 1 : 0);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Both switches change under one lock. The IF switch call also moves the LO1 output to follow
    // the same value.
    SetMFCHighBandSelect(value);
    SetMFCIFSW2SelectMFC(value);
    // The band selection's engaged flag follows the path, however it was switched, so that
    // a later band outside the converter's range always switches it off again.
    mfcBand_.Engaged = value ? 1 : 0;
}

bool RFControl::GetMFCPathSelect()
{
    if (!mfcReady())
        return false;
    KVX_LOG(LOG_HW, "RFControl::GetMFCPathSelect");
    // Both switches must point to the converter. The LO1 output, which the setter moves as well,
    // is not part of this answer.
    return GetMFCHighBandSelect() && GetMFCIFSW2SelectMFC();
}

void RFControl::SetLO1OutMFCPathSelect(bool value)
{
    if (boardRevision_ < kLO1OutMfcRevision)
        return;
    // The option turns a request for false into true, but it is tested after the board revision,
    // so older boards are still left alone.
    if (LogOption(OPT_FORCE_LO1_MFC_EN)) {
        value = true;
        KVX_LOG(LOG_ALL_BUT_ERROR, "OPT_FORCE_LO1_MFC_EN forcing MFC");
    }
    setField("SetLO1OutMFCPathSelect", &cControlRegisters::IFFilterReg, &cControlRegisters::LO1OutMFCPathSelect,
             value ? 1 : 0);
}

bool RFControl::GetLO1OutMFCPathSelect()
{
    if (boardRevision_ < kLO1OutMfcRevision)
        return false;
    return getFlag("GetLO1OutMFCPathSelect", &cControlRegisters::IFFilterReg, &cControlRegisters::LO1OutMFCPathSelect);
}

// ---- band selection ---------------------------------------------------------------------------------------

void RFControl::SetFreqBandSelect(std::int32_t band)
{
    KVX_LOG(LOG_HW, "RFControl::SetFreqBandSelect(%d)", band);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!m_controlRegisters)
        return;
    const cControlRegisters& r = *m_controlRegisters;
    const FreqBandFilterEntry entry = FilterEntryForBand(boardRevision_, band);
    if (mfcPresent_) {
        if (band >= kFirstMfcBand && band <= kLastMfcBand) {
            // The path is switched just when entering the converter's range. Moving from one
            // converter band to another leaves the path switches as they are and updates the band
            // registers.
            if (!mfcBand_.Engaged)
                SetMFCPathSelect(true);
            applyMfcBandRecord(band);
        } else if (mfcBand_.Engaged) {
            SetMFCPathSelect(false);
            mfcBand_.Engaged = 0;
        }
    }
    // All five switches in one field write.
    std::uint32_t v = 0;
    // Each wanted switch is first set at its position in the full register, then the group is
    // shifted down as a whole. A field position of 32 or more is skipped, since it could not be
    // shifted to.
    const std::pair<bool, const RegisterField*> flags[] = {
        {entry.Filter1_3InSelect3, &r.Filter1_3InSelect3}, {entry.Filter1_3OutSelect1, &r.Filter1_3OutSelect1},
        {entry.Filter2_4InSelect2, &r.Filter2_4InSelect2}, {entry.Filter2_4OutSelect4, &r.Filter2_4OutSelect4},
        {entry.FilterSelect2_4, &r.FilterSelect2_4},
    };
    for (const auto& [on, field] : flags)
        if (on && field->StartBit < 32)
            v |= 1u << field->StartBit;
    const RegisterField& group = r.FilterSelectGroup;
    // The field write expects a value counted from the group's first bit. With the group starting
    // at bit 2 and a switch at bit 5, v is 0x20 and the value written is 8.
    writeRegisterField(r.BandSwitchReg, group, group.StartBit < 32 ? v >> group.StartBit : 0);
}

void RFControl::applyMfcBandRecord(std::int32_t band)
{
    const MfcBandRecord* rec = MfcBandRecordFor(band);
    if (rec == nullptr)
        return;
    const cControlRegisters& r = *m_controlRegisters;
    // A nonzero BandIndex selects the band through one register; zero means the individual
    // registers are written instead. In both cases a value equal to the one in the last applied
    // record is not written again.
    if (rec->BandIndex != 0) {
        if (rec->BandIndex != mfcBand_.BandIndex)
            writeRegister(r.MFCBandReg, rec->BandIndex);
    } else {
        if (rec->Preselector != mfcBand_.Preselector)
            writeRegister(r.MFCPreselectorReg0, rec->Preselector);
        if (rec->Filter != mfcBand_.Filter)
            writeRegister(r.MFCPreselectorReg1, rec->Filter);
        if (rec->LO1Band != mfcBand_.LO1Band)
            writeRegister(r.MFCLO1BandReg0, rec->LO1Band);
        if (!mfc18GHz_ && rec->LO1Band2 != mfcBand_.LO1Band2)
            writeRegister(r.MFCLO1BandReg1, rec->LO1Band2);
    }
    // The record is copied whole, including its Engaged member, and becomes what the next band is
    // compared with. It must come after the comparisons above.
    mfcBand_ = *rec;
}

void RFControl::ResetFreqBandCache()
{
    KVX_LOG(LOG_HW, "RFControl::ResetFreqBandCache");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Clearing the flag makes the next converter band switch the path again through
    // SetMFCPathSelect(true).
    mfcBand_.Engaged = 0;
}

bool RFControl::GetFreqBandSwitchInfo(std::int32_t band, std::uint32_t* bandIndex, std::uint8_t* second)
{
    // This is a table lookup that touches neither the hardware nor the cached band. For an unknown
    // band it returns false and leaves both outputs unchanged; either pointer may be null.
    const MfcBandRecord* rec = MfcBandRecordFor(band);
    if (rec == nullptr)
        return false;
    if (bandIndex)
        *bandIndex = rec->BandIndex;
    if (second)
        *second = rec->Second;
    return true;
}

MfcBandRecord RFControl::GetMfcBandState()
{
    // The copy is made under the lock so that a caller does not see a record that a band change is
    // still replacing.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return mfcBand_;
}

}  // namespace KVX_API
