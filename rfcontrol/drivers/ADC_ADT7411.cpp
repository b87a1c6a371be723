/*
 * Turns a channel number into an engineering value: ReadRaw joins two bridge registers into a
 * 10-bit count, and ReadChannel scales it by channel and base address. Temperature and supply are
 * converted in place, while the inputs go on to mainBoardChannel or converterChannel. Converter
 * scaling depends on the module kind and revision that Initialize stores, so Initialize has to run
 * before those channels are read. No reading is cached, and a main-board input costs a second
 * register read for the supply.
 */
#include "rfcontrol/drivers/ADC_ADT7411.hpp"

#include <array>

#include "toolbelt/Log.hpp"

namespace KVX_API {

namespace {

constexpr std::uint32_t kMainBase1 = 0x2200, kMainBase2 = 0x2100;
constexpr std::uint32_t kConverterBase1 = 0x2A00, kConverterBase2 = 0x2B00, kConverterBase3 = 0x2D00;

// Control registers written at start-up.
constexpr std::uint8_t kControl1 = 0x18, kControl1Value = 0x09;
constexpr std::uint8_t kControl3 = 0x1A, kControl3Value = 0x18;

// Where a channel's result sits: the register with its two low bits (at shift) and the
// register with its eight high bits.
struct Location {
    std::uint8_t lsb;
    std::uint8_t shift;
    std::uint8_t msb;
};
// Indexed by channel number, so the order is fixed. Channel 3, for example, takes bits 4 and 5 of
// register 0x04 as its low bits and register 0x0A as its high bits.
constexpr std::array<Location, ADC_ADT7411::kChannelCount> kLocations {{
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

using Factors = std::array<double, 8>;  // channels 1..8; 0 where the channel is not fitted

// Main-board inputs: the ratio to the supply times these (channel 5 of 0x2100 aside).
constexpr Factors kMain1 {100, 100, 200, 100, 79.95, 100, 40, 60.58};
// The 0 for channel 5 is not used: mainBoardChannel gives that input its own formula first.
constexpr Factors kMain2 {100, 1, 2, 40, 0, 20, 20, 5.75};
constexpr double kMain2Channel5Offset = 13.0, kMain2Channel5Factor = 90.9091;

// Converter-board inputs: counts times these, by base, module kind and revision.
constexpr Factors kConv1_18 {0.111328, 0.222656, 0.222656, 0.111328, 0.222656, 0.111328, 0.222656, 0.222656};
constexpr Factors kConv1_32 {0.222656, 0.222656, 0.222656, 0.222656, 0.386849, 0.222656, 0.222656, 0.222656};
constexpr Factors kConv1_32Revised {0.222656, 0.222656, 0, 0.111328, 0.386849, 0.222656, 0.222656, 0.222656};
// The 0 for channel 3 is not used either, because converterChannel forms that value as a
// difference on unrevised boards.
constexpr Factors kConv2 {0.00222656, 0.00222656, 0, 0.00445313, 0.00445313, -0.00373802, -0.00373802, -0.00551963};
constexpr Factors kConv2Revised {0,          0.00133594,  0.00445313,  0.00445313,
                                 0.00445313, -0.00373802, -0.00373802, -0.00551963};
constexpr Factors kConv3 {0.222656, 0.222656, -0.222656, -0.222656, 0.00557144, 0.00557144, 0.00445313, 1};
constexpr Factors kConv3Revised {0.333984, 0.222656, -0.222656, -0.222656, 0.00557144, 0.00557144, 0.00445313, 0};
// Channel 3 of 0x2B00 before the revision: a difference with channel 5.
constexpr double kDiff18Ch5 = 13.413, kDiff18Ch3 = 13.3017, kDiff32Ch5 = 6.6513, kDiff32Ch3 = 6.70651;

// Revisions of the converter board that carry the revised monitor wiring.
constexpr std::int32_t kRevised18GHz = 11, kRevised32GHz = 2;

}  // namespace

ADC_ADT7411::ADC_ADT7411(ChipBus& bus, std::uint32_t base, bool onConverterBoard, std::uint32_t fullScale,
                         double scale0, double scale1, double scale2, double scale3, double scale4, double scale5)
    : m_bus(bus),
      m_base(base),
      m_onConverterBoard(onConverterBoard),
      m_fullScale(fullScale),
      m_scale0(scale0),
      m_scale1(scale1),
      m_scale2(scale2),
      m_scale3(scale3),
      m_scale4(scale4),
      m_scale5(scale5)
{}

ADC_ADT7411::~ADC_ADT7411() = default;

bool ADC_ADT7411::reachable() { return !m_onConverterBoard || m_bus.converterBoardPresent(); }

void ADC_ADT7411::Initialize()
{
    if (m_onConverterBoard) {
        m_module18GHz = m_bus.converter18GHz();
        m_moduleNumber = m_module18GHz ? 18 : 32;
        // The match is exact: a revision number other than 11 (18 GHz) or 2 (32 GHz) selects the
        // unrevised factors.
        m_revisedModule = m_bus.converterRevision() == (m_module18GHz ? kRevised18GHz : kRevised32GHz);
    }
    // This write is dropped while the converter is absent, so a board fitted later needs
    // Initialize again.
    WriteRegister(kControl1, kControl1Value);
    if (m_base == kMainBase1 || m_base == kMainBase2)
        WriteRegister(kControl3, kControl3Value);
}

bool ADC_ADT7411::WriteRegister(std::uint8_t reg, std::uint8_t value)
{
    if (!reachable())
        return false;
    // The bases end in a zero byte, so OR works as addition: 0x2200 | 0x18 is 0x2218.
    m_bus.writeRegister(m_base | reg, value & 0xFFu);
    return true;
}

std::uint32_t ADC_ADT7411::ReadRaw(std::uint32_t channel)
{
    // The range check also guards the table index below.
    if (channel >= kChannelCount || !reachable())
        return 0;
    const Location& at = kLocations[channel];
    RegisterPair pairs[2] = {{m_base | at.lsb, 0}, {m_base | at.msb, 0}};
    if (!m_bus.readRegisters(pairs, 2, true))
        return 0;
    // High byte 0x80 with low bits 3 gives 512 + 3 = 515.
    return ((pairs[1].value & 0xFFu) << 2) | ((pairs[0].value >> at.shift) & 3u);
}

double ADC_ADT7411::ReadChannel(std::uint32_t channel)
{
    if (channel >= kChannelCount)
        return 0.0;
    // Returning here keeps an absent converter from reaching converterChannel and filling the log
    // with zero readings.
    if (m_onConverterBoard && !m_bus.converterBoardPresent())
        return 0.0;
    const std::uint32_t raw = ReadRaw(channel);
    if (channel == 0) {
        // The count is 10-bit two's complement in quarter degrees: 0x3FC becomes 508 - 512 = -4,
        // which is -1.0 degrees.
        const int counts = (raw & 0x200) ? static_cast<int>(raw & 0x1FF) - 512 : static_cast<int>(raw);
        return counts * 0.25;
    }
    if (channel == 9)
        return raw * m_scale4;
    if (m_base == kMainBase1 || m_base == kMainBase2)
        return mainBoardChannel(channel, raw);
    return converterChannel(channel, raw);
}

double ADC_ADT7411::mainBoardChannel(std::uint32_t channel, std::uint32_t raw)
{
    // The inputs are measured as a ratio to the supply, so the supply is read each time. Channel 9
    // returns from ReadChannel before the board dispatch, which ends the recursion after one
    // level.
    const double vdd = ReadChannel(9);
    // This input runs downwards: a count of 0 gives 13.0, and higher counts give less.
    if (m_base == kMainBase2 && channel == 5)
        return kMain2Channel5Offset - raw * vdd * m_scale5 * kMain2Channel5Factor;
    // The factor tables start at channel 1, hence the index minus one; ReadChannel has already
    // dealt with channels 0 and 9.
    const Factors& k = m_base == kMainBase1 ? kMain1 : kMain2;
    return vdd * raw * m_scale5 * k[channel - 1];
}

double ADC_ADT7411::converterChannel(std::uint32_t channel, std::uint32_t raw)
{
    const int r = static_cast<int>(raw);
    const int ch = static_cast<int>(channel);
    double result = 0.0;
    if (m_base == kConverterBase1) {
        const Factors& k = m_module18GHz ? kConv1_18 : (m_revisedModule ? kConv1_32Revised : kConv1_32);
        result = raw * k[channel - 1];
        KVX_LOG(LOG_BATT_ADC, "[MFC%d ADC1] chan%d:%5d, scaled:%7.3f", static_cast<int>(m_moduleNumber), ch, r, result);
    } else if (m_base == kConverterBase2) {
        if (channel == 3 && !m_revisedModule) {
            const std::uint32_t raw5 = ReadRaw(5);
            // On an 18 GHz module, counts of 100 on channel 5 and 50 on channel 3 give 1341.3 -
            // 665.085 = 676.215.
            result = m_module18GHz ? raw5 * kDiff18Ch5 - raw * kDiff18Ch3 : raw5 * kDiff32Ch5 - raw * kDiff32Ch3;
            KVX_LOG(LOG_BATT_ADC, "[MFC%d ADC2] chan3:%5d, scaled:%7.3f, chan5:%5d", static_cast<int>(m_moduleNumber),
                    r, result, static_cast<int>(raw5));
            return result;
        }
        result = raw * (m_revisedModule ? kConv2Revised : kConv2)[channel - 1];
        KVX_LOG(LOG_BATT_ADC, "[MFC%d ADC2] chan%d:%5d, scaled:%7.3f", static_cast<int>(m_moduleNumber), ch, r, result);
    } else if (m_base == kConverterBase3) {
        result = raw * (m_revisedModule ? kConv3Revised : kConv3)[channel - 1];
        KVX_LOG(LOG_BATT_ADC, "[MFC ADC3] chan%d:%5d, scaled:%7.3f", ch, r, result);
    }
    return result;
}

}  // namespace KVX_API
