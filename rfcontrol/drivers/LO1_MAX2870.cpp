/*
 * Tunes a MAX2870 LO by register writes over the SPI bus. m_fields is a software copy of the
 * register fields: Initialize resets it and writes all six registers, tune changes it and sends
 * what is needed, and GetLOFreq works the frequency out from it without reading the chip.
 * Initialize must run before tuning, since tune leaves out registers whose fields already hold the
 * wanted values.
 */
#include "rfcontrol/drivers/LO1_MAX2870.hpp"

#include <algorithm>
#include <cmath>

#include "toolbelt/Log.hpp"

namespace KVX_API {

using namespace max2870;
static_assert(kFieldCount == cControlRegisters::kLO1SynthFieldCount, "the register map places every field");

LO1_MAX2870::LO1_MAX2870(ChipBus& bus, double initialFreq, double initialRefFreq, std::uint32_t initialCount)
    : m_bus(bus), m_initialFreq(initialFreq), m_initialRefFreq(initialRefFreq), m_initialCount(initialCount)
{
    m_fields = kPowerUp;
}

LO1_MAX2870::~LO1_MAX2870() = default;

std::uint32_t LO1_MAX2870::pack(int reg) const
{
    const cControlRegisters* map = m_bus.registerMap();
    std::uint32_t word = static_cast<std::uint32_t>(reg) & 7u;
    if (!map)
        return word;
    for (int i = FirstField(reg); i < FirstField(reg + 1); ++i) {
        const RegisterField& f = map->LO1SynthFields[i];
        // A start bit of 32 or more would make the shift below undefined, so such a field is left
        // out; the mask cuts values wider than their field.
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
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::LO1ChipSelect), word);
}

bool LO1_MAX2870::writeRegIfChanged(int reg, const std::array<std::uint32_t, kFieldCount>& before)
{
    // The first tune after Initialize sends register 2 even when nothing in it changed.
    bool changed = reg == 2 && m_firstTune;
    for (int i = FirstField(reg); i < FirstField(reg + 1); ++i)
        changed = changed || before[static_cast<std::size_t>(i)] != m_fields[static_cast<std::size_t>(i)];
    if (changed)
        writeReg(reg);
    return changed;
}

void LO1_MAX2870::Initialize(CalibrationBase* calibration)
{
    KVX_LOG(LOG_HW, "LO1_MAX2870::Initialize");
    m_calibration = calibration;
    m_fields = kPowerUp;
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
    // divider * modulus is 56 in all four ranges, so the output step is the reference / 56
    // throughout. The divider keeps the VCO between 3 and 6 GHz.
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
    // With a 56 MHz reference, for example, 1 GHz needs a 4 GHz VCO: ratio 71.43, N 71 and F 6 of
    // 14.
    const double ratio = vco / m_initialRefFreq;
    const auto n = static_cast<std::uint32_t>(std::floor(ratio));
    const auto frac = static_cast<std::uint32_t>(std::floor(modulus * (ratio - n) + 0.5));

    const std::array<std::uint32_t, kFieldCount> before = m_fields;
    field(R0Bit31) = 0;
    field(DividerCode) = code;
    field(HighRange) = highRange;
    writeRegIfChanged(4, before);
    field(VcoBand) = band & 0xFu;
    field(R2Bit6) = 1;
    writeRegIfChanged(2, before);
    if (field(M) != modulus) {
        field(M) = modulus;
        writeReg(1);
    }
    field(N) = n;
    field(F) = frac;
    // Register 0 goes out last and unconditionally, so the second pass in SetLOFreq, which changes
    // no field, still writes it.
    writeReg(0);
    m_firstTune = false;
}

void LO1_MAX2870::SetLOFreq(double freq)
{
    KVX_LOG(LOG_HW, "LO1_MAX2870::SetLOFreq(%f)", freq);
    tune(freq);
    // The VCO needs a second pass to settle in this range.
    if (freq >= 4.97e9 && freq <= 5.49e9) {
        m_bus.synchronizedSleep(1);
        tune(freq);
    }
}

double LO1_MAX2870::GetLOFreq()
{
    const double m = field(M) ? static_cast<double>(field(M)) : 1.0;
    const double vco = (field(N) + field(F) / m) * m_initialRefFreq;
    // Undoes the divider code, so 3 becomes 8; the mask keeps the shift in range.
    return vco / static_cast<double>(1u << (field(DividerCode) & 7u));
}

}  // namespace KVX_API
