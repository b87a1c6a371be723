/*
 * Tunes a PLL with integrated VCO to whole multiples of its divided reference. Initialize takes R
 * and register 9 from defaults or the override file, writes the register set and ends with a
 * tuning to 4.48 GHz. SetLOFreq first works out output divider and N, refuses what does not fit,
 * and only then programs the VCO subsystem and N. WriteLO2Register mirrors registers 2 and 3 into
 * m_r and m_n, so R must be written before a tuning; GetLOFreq calculates from the same mirrors
 * unless register files are in use.
 */
#include "rfcontrol/drivers/LO2_HMC833LP6GE.hpp"

#include <cmath>
#include <string>

#include "common/engineering_file.hpp"
#include "common/scratch_cells.hpp"
#include "platform/settings.hpp"
#include "rfcontrol/drivers/LO2RegisterFile.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Words of the override file are read into 80-character buffers.
constexpr std::size_t kMaxName = 79;

}  // namespace

LO2_HMC833LP6GE::LO2_HMC833LP6GE(ChipBus& bus, double initialRefFreq) : m_bus(bus), m_initialRefFreq(initialRefFreq)
{
    m_referenceFreq = kReference;
}

LO2_HMC833LP6GE::~LO2_HMC833LP6GE() = default;

void LO2_HMC833LP6GE::readOverrideFile(std::int32_t& r, std::uint32_t& reg9)
{
    const std::filesystem::path path = kvx::platform::nightjarDir() / kOverrideFileName;
    const EngineeringFile file = ReadEngineeringFile(path, lo2::kMaxFileBytes);
    if (file.result == EngineeringFile::Read)
        ParseOverrideFile(file.bytes, path.string(), r, reg9);
}

// With repeated names the last accepted line wins; a refused value leaves the earlier one in
// force.
void LO2_HMC833LP6GE::ParseOverrideFile(std::string_view bytes, const std::string& shownPath, std::int32_t& r,
                                        std::uint32_t& reg9)
{
    const auto unparsable = [&](std::string_view line, int number) {
        const std::string shown(line);
        KVX_LOG(LOG_ERROR, "Unable to parse %s, line %d: [%s]", shownPath.c_str(), number, shown.c_str());
    };
    // The R pass reads "name decimal", the REG9 pass "name hexadecimal".
    ForEachLine(bytes, lo2::kMaxLineChars, [&](std::string_view line, int number) {
        if (line.empty() || line.front() == '#')
            return;
        std::string_view rest = line, name;
        std::int32_t value = 0;
        // The line is scanned before its name is looked at. In this pass "REG9 196C" reads as 196,
        // stops at the C and is then dropped by name.
        if (!lo2::ScanWord(rest, name, kMaxName) || !lo2::ScanDecimal(rest, value))
            return unparsable(line, number);
        if (!equalNoCase(name, "R"))
            return;
        // An R of 0 would make N 0 in SetLOFreq, which then refuses the tuning.
        if (value < 1 || value > kMaxR) {
            KVX_LOG(LOG_ERROR, "LO2 override, R = %d refused: R is 1 to %d", static_cast<int>(value),
                    static_cast<int>(kMaxR));
            return;
        }
        r = value;
        KVX_LOG(LOG_ALL_BUT_ERROR, "LO2 override, R = %d", static_cast<int>(r));
    });
    ForEachLine(bytes, lo2::kMaxLineChars, [&](std::string_view line, int number) {
        if (line.empty() || line.front() == '#')
            return;
        std::string_view rest = line, name;
        std::uint32_t value = 0;
        if (!lo2::ScanWord(rest, name, kMaxName) || !lo2::ScanHex(rest, value))
            return unparsable(line, number);
        if (!equalNoCase(name, "REG9"))
            return;
        // WriteLO2Register would refuse a wider value and leave register 9 unwritten; refused
        // here, the value already in force is written instead.
        if (value > lo2::kMaxData) {
            KVX_LOG(LOG_ERROR, "LO2 override, REG9 = 0x%08x refused: more than 24 bits", value);
            return;
        }
        reg9 = value;
        KVX_LOG(LOG_ALL_BUT_ERROR, "LO2 override, REG9 = 0x%08x", reg9);
    });
}

void LO2_HMC833LP6GE::Initialize(CalibrationBase* calibration)
{
    m_calibration = calibration;
    m_outputDivider = 1.0;
    m_refHz = 112000000;
    std::int32_t r = 1;
    std::uint32_t reg9 = kDefaultReg9;
    if (LogOption(OPT_USE_LO_OVERRIDES))
        readOverrideFile(r, reg9);
    WriteLO2Register(0x000002, 1);
    // Also sets m_r, which the tuning at the end needs for N. With R 1, 4.48 GHz gives N 20, which
    // replaces the 0x19 written to register 3 in between.
    WriteLO2Register(static_cast<std::uint32_t>(r), 2);
    WriteLO2Register(0x000019, 3);
    WriteLO2Register(0, 4);
    WriteLO2Register(0, 5);
    WriteLO2Register(0x0303CA, 6);
    WriteLO2Register(0x00004D, 7);
    WriteLO2Register(0xC1BEFF, 8);
    WriteLO2Register(reg9, 9);
    WriteLO2Register(0x004046, 10);
    WriteLO2Register(0x0F8061, 11);
    WriteLO2Register(0, 12);
    WriteLO2Register(0x000081, 15);
    SetLOFreq(4.48e9);
}

void LO2_HMC833LP6GE::SetLOFreq(double freq)
{
    // NaN fails this test too, so the logarithm below gets a positive, finite ratio.
    if (!(freq > 0.0 && freq < 1e12)) {
        KVX_LOG(LOG_ERROR, "LO2_HMC833LP6GE::SetLOFreq(%f Hz) refused: not a frequency", freq);
        return;
    }
    if (LogOption(OPT_USE_LO2_REG_FILES)) {
        LoadRegisterOverrideFile(freq);
        return;
    }
    // N has 19 bits: a frequency that needs more is no tuning.
    double divider = m_outputDivider;
    // 4.48 GHz uses the doubler, so the VCO runs at half of it. For 1.12 GHz, 1.5 / 1.12 is 1.34,
    // whose base-2 logarithm rounds up to 1 and gives a divider of 2. The power of two is cut at
    // 62.
    if (freq > 3e9)
        divider = 0.5;
    else if (freq < 1.5e9)
        divider = std::min(62.0, std::exp2(std::ceil(std::log2(1.5e9 / freq))));
    // Both usual frequencies put the VCO at 2.24 GHz, and with R 1 that is N 20 on 112 MHz.
    // Nothing has been changed yet, so a refusal below keeps the old tuning.
    const double n = std::round(m_r * freq * divider / m_refHz);
    if (!(n >= 1.0 && n < 524288.0)) {
        KVX_LOG(LOG_ERROR, "LO2_HMC833LP6GE::SetLOFreq(%f Hz) refused: N %f with R %d", freq, n, static_cast<int>(m_r));
        return;
    }
    // Set ahead of the register writes because their log lines print it.
    m_current = freq;
    if (freq > 3e9) {
        m_outputDivider = 0.5;  // the doubler
        SetVcoRegister(0x40, 3);
    } else if (freq < 1.5e9) {
        m_outputDivider = divider;
        SetVcoRegister(0x51, 3);
    }
    const std::uint32_t gain = std::fabs(freq - 1.12e9) < 3e7 ? 0x80 : 0xC0;
    // The doubler's 0.5 is rounded up to 1, so 4.48 GHz sends 0xC1, while 1.12 GHz sends 0x82.
    SetVcoRegister(static_cast<std::uint32_t>(std::ceil(m_outputDivider)) | gain, 2);
    SetVcoRegister(0, 0);
    WriteLO2Register(static_cast<std::uint32_t>(n), 3);
    m_bus.writeScratch(scratch::kLo2FrequencyWord, lo2::FrequencyWord(freq));
}

double LO2_HMC833LP6GE::GetLOFreq()
{
    // A register file can change the VCO subsystem without updating m_outputDivider, so the
    // requested frequency is reported instead of a calculated one.
    if (LogOption(OPT_USE_LO2_REG_FILES))
        return m_current;
    if (m_r == 0 || m_outputDivider == 0.0)
        return 0.0;  // a register file wrote R 0
    // N 20 and R 1 give 2.24 GHz, divided by 0.5 for 4.48 GHz or by 2 for 1.12 GHz.
    return kReference * m_n / m_r / m_outputDivider;
}

void LO2_HMC833LP6GE::LoadRegisterOverrideFile(double freq)
{
    if (!(freq >= 0.0 && freq < 1e15)) {
        KVX_LOG(LOG_ERROR, "LO2_HMC833LP6GE::LoadRegisterOverrideFile(%f Hz) refused: not a frequency", freq);
        return;
    }
    m_current = freq;
    lo2::LoadRegisterFile(m_bus, freq, kRegisters,
                          [this](std::uint32_t data, std::uint32_t reg) { WriteLO2Register(data, reg); });
}

void LO2_HMC833LP6GE::WriteLO2Register(std::uint32_t data, std::uint32_t reg)
{
    if (reg >= kRegisters || data > lo2::kMaxData) {
        KVX_LOG(LOG_ERROR,
                "LO2_HMC833LP6GE::WriteLO2Register reg 0x%x, data 0x%08X refused: registers 0 to 0x%x, 24 bits", reg,
                data, kRegisters - 1);
        return;
    }
    KVX_LOG(LOG_LO2, "SetRegister LO2 freq: %1.2f MHz  reg: 0x%x data: 0x%08X", m_current / 1e6, reg, data);
    m_regs[reg] = data;
    // Values from a register file pass through here as well, so their R and N reach the frequency
    // calculation.
    if (reg == 2)
        m_r = data;
    else if (reg == 3)
        m_n = data;
    m_bus.spiWord(lo2::ChipSelect(m_bus), lo2::OpenModeWord(reg, data));
}

std::uint32_t LO2_HMC833LP6GE::ReadLO2Register(std::uint32_t reg)
{
    if (reg >= kRegisters) {
        KVX_LOG(LOG_ERROR, "LO2_HMC833LP6GE::ReadLO2Register reg 0x%x refused: registers 0 to 0x%x", reg,
                kRegisters - 1);
        return 0;
    }
    // A hardware read refreshes only the image; m_r and m_n keep the last written values.
    if (m_bus.hardwareReadback())
        m_regs[reg] = (m_bus.spiShadow(lo2::ChipSelect(m_bus), (reg & 63) << 25) >> 1) & lo2::kMaxData;
    return m_regs[reg];
}

void LO2_HMC833LP6GE::SetVcoRegister(std::uint32_t data, std::uint32_t vcoReg)
{
    // Bits 6..3 of the subsystem word name the register, the data starts at bit 7.
    if (vcoReg >= kVcoRegisters || data > (lo2::kMaxData >> 7)) {
        KVX_LOG(LOG_ERROR, "LO2_HMC833LP6GE::SetVcoRegister reg 0x%x, data 0x%08X refused", vcoReg, data);
        return;
    }
    KVX_LOG(LOG_LO2, "SetRegister LO2 freq: %1.2f MHz  reg: 0x%x data: 0x%08X  (VCO)", m_current / 1e6, vcoReg, data);
    m_vco[vcoReg] = data;
    // Data 0xC1 for VCO register 2 becomes 0x6090 in chip register 5. The next VCO write replaces
    // that word, so m_vco is what remembers the single VCO registers.
    WriteLO2Register((data << 7) | (vcoReg << 3), 5);
}

}  // namespace KVX_API
