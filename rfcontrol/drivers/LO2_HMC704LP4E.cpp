/*
 * Selects one of two fixed second-LO outputs. Initialize programs the PLL and then chooses the
 * high path; later tunings go through pathSwitch, which sets the RF switch, updates the current
 * frequency and publishes it in scratch memory. With the register-file option on, a tuning writes
 * chip registers from a file instead and leaves the switch alone. Register writes pass through
 * WriteLO2Register, which checks them and keeps the image that reads fall back on.
 */
#include "rfcontrol/drivers/LO2_HMC704LP4E.hpp"

#include "common/scratch_cells.hpp"
#include "rfcontrol/drivers/LO2RegisterFile.hpp"
#include "toolbelt/Log.hpp"

namespace KVX_API {

LO2_HMC704LP4E::LO2_HMC704LP4E(ChipBus& bus, double initialRefFreq, double lowFreq, double highFreq)
    : m_bus(bus), m_initialRefFreq(initialRefFreq), m_lowFreq(lowFreq), m_highFreq(highFreq)
{
    m_referenceFreq = kReference;
}

LO2_HMC704LP4E::~LO2_HMC704LP4E() = default;

void LO2_HMC704LP4E::Initialize(CalibrationBase* calibration)
{
    // Kept because PowerUp calls Initialize again with this pointer.
    m_calibration = calibration;
    KVX_LOG(LOG_HW | LOG_LO_DETAIL, "Entered LO2_HMC704LP4E::Initialize()");
    static constexpr std::uint32_t kWrites[][2] = {
        {0, 0x000020}, {0, 0},         {1, 0x000002}, {2, 0x000002},  {6, 0x0307CA},
        {7, 0x00014D}, {8, 0x01BEFF},  {9, 0x003FFF}, {10, 0x001800}, {11, 0x0781E1},
        {12, 0},       {15, 0x000081}, {3, 0x000014}, {4, 0},         {5, 0},
    };
    // The table holds register then data, the reverse of the argument order. Register 2 with 2 and
    // register 3 with 0x14 give 112 MHz / 2 * 20 = 1.12 GHz.
    for (const auto& w : kWrites)
        WriteLO2Register(w[1], w[0]);
    SetLOFreq(m_highFreq);
    m_bus.writeScratch(scratch::kPause, 50000);
}

void LO2_HMC704LP4E::SetLOFreq(double freq)
{
    // The comparisons below are exact, so callers must pass the very values given to the
    // constructor; 1 Hz off is logged and changes nothing.
    if (LogOption(OPT_USE_LO2_REG_FILES))
        LoadRegisterOverrideFile(freq);
    else if (freq == m_lowFreq)
        SetToLowFreq();
    else if (freq == m_highFreq)
        SetToHighFreq();
    else
        KVX_LOG(LOG_ERROR, "LO2_HMC704LP4E::SetLOFreq(%.0fHz) - Invalid LO2 frequency", freq);
}

void LO2_HMC704LP4E::pathSwitch(bool high)
{
    m_bus.setSwitch(BoardSwitch::LO2RFLowbandSelect, high);
    m_current = high ? m_highFreq : m_lowFreq;
    m_bus.writeScratch(scratch::kLo2FrequencyWord, lo2::FrequencyWord(m_current));
}

void LO2_HMC704LP4E::SetToLowFreq()
{
    pathSwitch(false);
    KVX_LOG(LOG_LO2, "LO2_HMC704LP4E::SetToLowFreq(): LO2 == %1.2f MHz", m_current / 1e6);
}

void LO2_HMC704LP4E::SetToHighFreq()
{
    pathSwitch(true);
    KVX_LOG(LOG_LO2, "LO2_HMC704LP4E::SetToHighFreq(): LO2 == %1.2f MHz", m_current / 1e6);
}

void LO2_HMC704LP4E::LoadRegisterOverrideFile(double freq)
{
    // Written so that NaN fails as well; the upper limit keeps the file name within the loader's
    // 64 characters.
    if (!(freq >= 0.0 && freq < 1e15)) {
        KVX_LOG(LOG_ERROR, "LO2_HMC704LP4E::LoadRegisterOverrideFile(%f Hz) refused: not a frequency", freq);
        return;
    }
    m_current = freq;
    lo2::LoadRegisterFile(m_bus, freq, kRegisters,
                          [this](std::uint32_t data, std::uint32_t reg) { WriteLO2Register(data, reg); });
}

bool LO2_HMC704LP4E::PowerDown()
{
    WriteLO2Register(16, 2);
    m_bus.writeScratch(scratch::kPause, 20000);
    return true;
}

void LO2_HMC704LP4E::WriteLO2Register(std::uint32_t data, std::uint32_t reg)
{
    if (reg >= kRegisters || data > lo2::kMaxData) {
        KVX_LOG(LOG_ERROR,
                "LO2_HMC704LP4E::WriteLO2Register reg 0x%x, data 0x%08X refused: registers 0 to 0x%x, 24 bits", reg,
                data, kRegisters - 1);
        return;
    }
    KVX_LOG(LOG_LO2, "SetRegister LO2 freq: %1.2f MHz  reg: 0x%x data: 0x%08X", m_current / 1e6, reg, data);
    // The image is updated before the suppression test, so Register() shows suppressed writes too.
    m_regs[reg] = data;
    if (m_suppressed)
        return;
    // Register 3 with data 0x14 becomes 0x06000028 in open mode and 0x1418 in the other format.
    const std::uint32_t word = m_openMode ? lo2::OpenModeWord(reg, data) : (data << 8) | (reg << 3);
    m_bus.spiWord(lo2::ChipSelect(m_bus), word);
}

std::uint32_t LO2_HMC704LP4E::ReadLO2Register(std::uint32_t reg)
{
    if (reg >= kRegisters) {
        KVX_LOG(LOG_ERROR, "LO2_HMC704LP4E::ReadLO2Register reg 0x%x refused: registers 0 to 0x%x", reg,
                kRegisters - 1);
        return 0;
    }
    if (m_suppressed)
        return m_regs[reg];
    if (m_bus.hardwareReadback()) {
        // The shadow is looked up by the register number in bits 30..25; shifting right by one
        // drops the bit below the 24 data bits.
        m_regs[reg] = (m_bus.spiShadow(lo2::ChipSelect(m_bus), (reg & 63) << 25) >> 1) & lo2::kMaxData;
        KVX_LOG(LOG_LO2, "Read shadow HMC704 reg %2d, 0x%08x", reg, m_regs[reg]);
    } else {
        KVX_LOG(LOG_LO2, "Read cached HMC704 reg %2d, 0x%08x", reg, m_regs[reg]);
    }
    return m_regs[reg];
}

}  // namespace KVX_API
