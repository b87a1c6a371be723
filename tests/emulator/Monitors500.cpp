/*
 * Answers register reads of the board's monitors from a map of 10-bit codes keyed by device base
 * and channel. setDefaults() and setCode() fill the map, and answer() splits each code over the
 * two registers that carry it. A word for the reference DAC goes through spiWord(), which
 * recomputes the tune-voltage channel from the DAC code and the stored Vdd code, so Vdd has to be
 * in the map first. Separate flags script a lost reference lock and failing temperature-sensor
 * reads.
 */
#include "emulator/Monitors500.hpp"

#include <cmath>

#include "family500/hw/board500.hpp"

namespace kvx::emu {

namespace {

// Where a channel's code sits: the register with its two low bits (at shift) and the
// register with its eight high bits.
struct Monitors500Location {
    std::uint8_t lsb;
    std::uint8_t shift;
    std::uint8_t msb;
};
// The index is the channel number. Channel 9 breaks the pattern: its low bits share register 0x03
// with channel 0.
constexpr std::array<Monitors500Location, Monitors500::kChannels> kMonitors500Locations {{
    {0x03, 0, 0x07},
    {0x04, 0, 0x08},
    {0x04, 2, 0x09},
    {0x04, 4, 0x0A},
    {0x04, 6, 0x0B},
    {0x05, 0, 0x0C},
    {0x05, 2, 0x0D},
    {0x05, 4, 0x0E},
    {0x05, 6, 0x0F},
    {0x03, 2, 0x06},
}};

constexpr std::array<std::uint32_t, 5> kMonitors500Bases {Monitors500::kMain1, Monitors500::kMain2,
                                                          Monitors500::kConverter3, Monitors500::kConverter4,
                                                          Monitors500::kConverter5};

// Relies on the converter bases lying above the main-board bases in the address map.
bool monitors500OnConverter(std::uint32_t base) { return base >= Monitors500::kConverter3; }

}  // namespace

void Monitors500::setDefaults(bool converter18GHz, bool revisedConverter)
{
    // Channels that are not set again below read as code 0 afterwards.
    codes_.clear();
    // Vdd: 7 V full scale over 1024 codes, 3.30 V, on both main-board monitors.
    setCode(kMain1, 9, 483);
    setCode(kMain2, 9, 483);
    // Needs the Vdd code just stored on kMain2; without it the update returns early.
    updateTuneVoltage();
    // Converter currents (mA) and LO detector (V) mid-range, as the module's monitor
    // wiring scales them (the revised boards scale a few channels differently).
    struct Reading {
        std::uint32_t base;
        unsigned channel;
        double value;
        double perCode;
    };
    const bool r = revisedConverter;
    const std::array<Reading, 6> readings =
        converter18GHz ? std::array<Reading, 6> {{{kConverter3, 1, 62.0, 0.111328},
                                                  {kConverter3, 3, 101.0, 0.222656},
                                                  {kConverter3, 4, 33.0, 0.111328},
                                                  {kConverter4, 2, 0.825, r ? 0.00133594 : 0.00222656},
                                                  {kConverter5, 1, 188.0, r ? 0.333984 : 0.222656},
                                                  {kConverter5, 3, -102.0, -0.222656}}}
                       : std::array<Reading, 6> {{{kConverter3, 1, 126.0, 0.222656},
                                                  {kConverter3, 2, 62.0, 0.222656},
                                                  {kConverter3, 4, 35.0, r ? 0.111328 : 0.222656},
                                                  {kConverter4, 2, 1.0, r ? 0.00133594 : 0.00222656},
                                                  {kConverter5, 1, 129.0, r ? 0.333984 : 0.222656},
                                                  {kConverter5, 3, -59.0, -0.222656}}};
    // Codes round to the nearest step: 62.0 / 0.111328 = 556.9 gives 557. A negative reading comes
    // with a negative scale, so its code is still positive: -102.0 / -0.222656 gives 458.
    for (const Reading& m : readings)
        setCode(m.base, m.channel, static_cast<std::uint16_t>(std::lround(m.value / m.perCode)));
}

// Keeps the low ten bits, so a code of 1024 wraps to 0 instead of saturating.
void Monitors500::setCode(std::uint32_t base, unsigned channel, std::uint16_t code)
{
    codes_[{base, channel}] = static_cast<std::uint16_t>(code & 0x3FF);
}

std::uint16_t Monitors500::code(std::uint32_t base, unsigned channel) const
{
    const auto it = codes_.find({base, channel});
    return it == codes_.end() ? 0 : it->second;
}

// Returns false and leaves *value untouched for an address outside the monitors, a converter
// monitor with no converter fitted, or a register that holds no code.
bool Monitors500::answer(std::uint32_t address, bool converterFitted, std::uint16_t* value) const
{
    for (const std::uint32_t base : kMonitors500Bases) {
        if ((address & ~0xFFu) != base)
            continue;
        if (monitors500OnConverter(base) && !converterFitted)
            return false;
        const std::uint32_t reg = address & 0xFF;
        std::uint16_t v = 0;
        bool known = false;
        // Scans all channels because one low-bits register serves up to four of them. Code 483 on
        // channel 9 reads as 483 >> 2 = 120 in register 0x06 and as 3 << 2 = 12 in 0x03, next to
        // channel 0's bits.
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            const Monitors500Location& at = kMonitors500Locations[ch];
            const std::uint16_t c = code(base, ch);
            if (reg == at.lsb) {
                v = static_cast<std::uint16_t>(v | (c & 3u) << at.shift);
                known = true;
            }
            if (reg == at.msb) {
                v = static_cast<std::uint16_t>(v | c >> 2);
                known = true;
            }
        }
        if (!known)
            return false;
        *value = v;
        return true;
    }
    return false;
}

void Monitors500::spiWord(std::uint16_t cs, std::uint32_t word, unsigned dacBits)
{
    if (cs != 1u << KVX500_API::board::kRefDACChipSelectBit)
        return;
    refDacBits_ = dacBits;
    // 12-bit DAC: the code in the low bits under two mode bits; 18-bit DAC: shifted by two.
    refDacCode_ = dacBits > 12 ? (word >> 2) & ((1u << dacBits) - 1) : word & 0xFFF;
    updateTuneVoltage();
}

// Code 0 gives 0.5 V and full scale 2.5 V, at the DAC width that came with the last accepted word.
double Monitors500::tuneVolts() const
{
    const double fullScale = static_cast<double>((1u << refDacBits_) - 1);
    return 0.5 + 2.0 * static_cast<double>(refDacCode_) / fullScale;
}

void Monitors500::updateTuneVoltage()
{
    // The monitor reads Vdd x code / 1023 x 2 on this channel.
    const double vdd = code(kMain2, 9) * 7.0 / 1024.0;
    if (vdd <= 0.0)
        return;
    // With Vdd code 483, Vdd is 3.302 V, and a tune voltage of 1.5 V gives 1.5 x 1023 / 6.604,
    // rounded to 232.
    const long c = std::lround(tuneVolts() * 1023.0 / (2.0 * vdd));
    setCode(kMain2, 3, static_cast<std::uint16_t>(c < 0 ? 0 : c > 1023 ? 1023 : c));
}

// Only bit 0 depends on the reference lock; the other held bits pass through.
std::uint16_t Monitors500::lockStatus(std::uint16_t held) const
{
    return refLocked_ ? held : static_cast<std::uint16_t>(held & ~1u);
}

void Monitors500::setSensorReadFailure(bool board, bool converter)
{
    boardSensorFails_ = board;
    converterSensorFails_ = converter;
}

bool Monitors500::readFails(std::uint32_t address) const
{
    namespace b = KVX500_API::board;
    const std::uint32_t base = address & ~0xFFu;
    return (boardSensorFails_ && base == b::kTempSensorBase) ||
           (converterSensorFails_ && base == b::kConverterTempSensorBase);
}

}  // namespace kvx::emu
