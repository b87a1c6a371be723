#include "drivers/LO1_MAX2870.hpp"

#include <algorithm>
#include <cmath>

#include "RFControl.hpp"
#include "RFControlLog.hpp"
#include "control_registers.hpp"

namespace KVX_API {

namespace {

// Where each register's fields start in the map's synthesizer table, and how many it has.
constexpr int kFirst[6] = {0, 3, 8, 22, 28, 39};
constexpr int kCount[6] = {3, 5, 14, 6, 11, 6};

// Indices of the fields tuning changes.
constexpr int kR0Bit31 = 0, kN = 1, kF = 2;
constexpr int kModulus = 7;
constexpr int kVcoBand = 15;
constexpr int kR2Bit6 = 18;
constexpr int kDividerCode = 31;
constexpr int kHighRange = 34;

// Power-up values, in table order. Register 4's top field starts at bit 26, so the
// constant 011 in bits 31..29 is 0b0011000 there.
constexpr std::uint32_t kInitial[45] = {
    0, 142, 2400,                                         // register 0
    0, 1, 0, 1, 2800,                                     // register 1
    0, 2, 0, 0, 0, 4, 1, 14, 1, 1, 1, 0, 0, 0,            // register 2
    0, 0, 0, 0, 0, 1,                                     // register 3
    0x18, 2, 1, 1, 48, 0, 1, 1, 2, 0, 0,                  // register 4
    0, 1, 1, 0, 0, 0,                                     // register 5
};

}  // namespace

LO1_MAX2870::LO1_MAX2870(RFControl& rfControl, double initialFreq, double initialRefFreq, std::uint32_t initialCount)
    : m_rfControl(rfControl), m_initialFreq(initialFreq), m_initialRefFreq(initialRefFreq), m_initialCount(initialCount)
{
    std::copy(std::begin(kInitial), std::end(kInitial), m_fields.begin());
}

LO1_MAX2870::~LO1_MAX2870() = default;

std::uint32_t LO1_MAX2870::chipSelectMask() const
{
    const cControlRegisters* map = m_rfControl.GetControlRegisters();
    return map ? cControlRegisters::FieldMask(map->LO1ChipSelect) : 0;
}

std::uint32_t LO1_MAX2870::pack(int reg) const
{
    const cControlRegisters* map = m_rfControl.GetControlRegisters();
    std::uint32_t word = static_cast<std::uint32_t>(reg) & 7u;
    if (!map)
        return word;
    for (int i = kFirst[reg]; i < kFirst[reg] + kCount[reg]; ++i) {
        const RegisterField& f = map->LO1SynthFields[i];
        if (f.Width == 0 || f.StartBit >= 32)
            continue;
        word |= (m_fields[static_cast<std::size_t>(i)] << f.StartBit) & cControlRegisters::FieldMask(f);
    }
    return word;
}

void LO1_MAX2870::writeReg(int reg)
{
    const std::uint32_t word = pack(reg);
    m_words[static_cast<std::size_t>(reg)] = word;
    m_rfControl.spiWriteRegister(chipSelectMask(), word);
}

bool LO1_MAX2870::writeRegIfChanged(int reg, const std::array<std::uint32_t, kFieldCount>& before)
{
    bool changed = reg == 2 && m_firstTune;
    for (int i = kFirst[reg]; i < kFirst[reg] + kCount[reg]; ++i)
        changed = changed || before[static_cast<std::size_t>(i)] != m_fields[static_cast<std::size_t>(i)];
    if (changed)
        writeReg(reg);
    return changed;
}

void LO1_MAX2870::Initialize(CalibrationBase* calibration)
{
    RFLOG(LOG_HW, "LO1_MAX2870::Initialize");
    m_calibration = calibration;
    std::copy(std::begin(kInitial), std::end(kInitial), m_fields.begin());
    for (int reg = 5; reg >= 0; --reg)
        writeReg(reg);
    m_firstTune = true;
}

void LO1_MAX2870::tune(double freq)
{
    // NaN would defeat the clamps below; treat it as the lowest frequency.
    if (!(freq == freq))
        freq = 450e6;
    const double f = std::max(std::min(freq, 6e9), 450e6);
    std::uint32_t divider = 1, modulus = 56, highRange = 1, code = 0;
    if (f < 750e6) {
        divider = 8, modulus = 7, highRange = 0, code = 3;
    } else if (f < 1.5e9) {
        divider = 4, modulus = 14, highRange = 0, code = 2;
    } else if (f < 3e9) {
        divider = 2, modulus = 28, highRange = 0, code = 1;
    }
    const double vco = divider * f;
    std::uint32_t band = 255;
    if (vco > 5.625e9)
        band = 14;
    else if (vco > 5.25e9)
        band = 13;
    else if (vco > 4.875e9)
        band = 12;
    else if (vco > 4.5e9)
        band = 11;
    else if (vco > 4.125e9)
        band = 10;
    else if (vco > 3.75e9)
        band = 9;
    else if (vco > 3.375e9)
        band = 8;
    else if (vco > 3.0e9)
        band = 7;
    const double ratio = vco / m_initialRefFreq;
    const auto n = static_cast<std::uint32_t>(std::floor(ratio));
    const auto frac = static_cast<std::uint32_t>(std::floor(modulus * (ratio - n) + 0.5));

    const std::array<std::uint32_t, kFieldCount> before = m_fields;
    m_fields[kR0Bit31] = 0;
    m_fields[kDividerCode] = code;
    m_fields[kHighRange] = highRange;
    writeRegIfChanged(4, before);
    m_fields[kVcoBand] = band & 0xFu;
    m_fields[kR2Bit6] = 1;
    writeRegIfChanged(2, before);
    if (m_fields[kModulus] != modulus) {
        m_fields[kModulus] = modulus;
        writeReg(1);
    }
    m_fields[kN] = n;
    m_fields[kF] = frac;
    writeReg(0);
    m_firstTune = false;
}

void LO1_MAX2870::SetLOFreq(double freq)
{
    RFLOG(LOG_HW, "LO1_MAX2870::SetLOFreq(%f)", freq);
    tune(freq);
    // The VCO needs a second pass to settle in this range.
    if (freq >= 4.97e9 && freq <= 5.49e9) {
        m_rfControl.SynchronizedSleep(1);
        tune(freq);
    }
}

double LO1_MAX2870::GetLOFreq()
{
    const double m = m_fields[kModulus] ? static_cast<double>(m_fields[kModulus]) : 1.0;
    const double vco = (m_fields[kN] + m_fields[kF] / m) * m_initialRefFreq;
    return vco / static_cast<double>(1u << (m_fields[kDividerCode] & 7u));
}

}  // namespace KVX_API
