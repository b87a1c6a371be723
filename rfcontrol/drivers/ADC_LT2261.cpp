/*
 * Packs register accesses to the signal ADC into 16-bit SPI words, with the read flag and register
 * number in the high byte and the data in the low byte. SetTestPattern builds on the read and
 * write methods to change one field and keep the rest of its register.
 */
#include "rfcontrol/drivers/ADC_LT2261.hpp"

#include "common/control_registers.hpp"

namespace KVX_API {

namespace {
constexpr std::uint32_t kReadBit = 0x80;
constexpr std::uint8_t kPatternMask = 0x38;  // test-pattern bits of register 4
constexpr std::uint8_t kDefaultRegister = 3, kDefaultValue = 0x49;
}  // namespace

ADC_LT2261::ADC_LT2261(ChipBus& bus) : m_bus(bus) {}

ADC_LT2261::~ADC_LT2261() = default;

bool ADC_LT2261::WriteRegister(std::uint8_t reg, std::uint8_t value)
{
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::ADCChipSelect), ((reg & 7u) << 8) + value);
    return true;
}

std::uint32_t ADC_LT2261::ReadRegister(std::uint8_t reg)
{
    // The SPI word has to go first, since it tells the ADC which register to present; register 4
    // is requested with 0x8400.
    m_bus.spiWord(m_bus.chipSelect(&cControlRegisters::ADCChipSelect), (reg | kReadBit) << 8);
    const cControlRegisters* map = m_bus.registerMap();
    return map ? m_bus.readRegister(map->ADCReadbackReg) : 0;
}

bool ADC_LT2261::SetTestPattern(std::uint8_t pattern)
{
    const std::uint32_t current = ReadRegister(kTestPatternRegister);
    // Only the pattern's three low bits fit the field: pattern 5 becomes 0x28, and the bits
    // outside 0x38 keep their value.
    const auto value =
        static_cast<std::uint8_t>((current & ~std::uint32_t {kPatternMask}) | ((pattern << 3) & kPatternMask));
    for (int i = 0; i < kTestPatternTries; ++i) {
        WriteRegister(kTestPatternRegister, value);
        if (ReadRegister(kTestPatternRegister) != 0)
            return true;
    }
    return false;
}

void ADC_LT2261::ApplyDefaultConfig() { WriteRegister(kDefaultRegister, kDefaultValue); }

}  // namespace KVX_API
