#pragma once
// A 12-bit DAC: the 500/600 reference-oscillator DAC (boards other than revision 9) and
// the auxiliary DAC. Codes are masked on the wire; callers clamp.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"
#include "common/scratch_cells.hpp"

namespace KVX_API {

class DAC121S101 : public iDAC {
public:
    // The chip select whose code the firmware mirrors in scratch-pad word 24.
    static constexpr std::uint16_t kMirroredChipSelect = 0x0200;
    static constexpr std::uint32_t kScratchCode = scratch::kDacCode;

    DAC121S101(ChipBus& bus, std::uint16_t chipSelect, std::uint32_t initialCode);
    ~DAC121S101() override;

    void Initialize() override;
    void SetDAC(std::uint32_t code, std::uint32_t mode) override;
    std::uint32_t GetDAC() override;

    std::uint16_t ChipSelect() const { return m_chipSelect; }
    std::uint32_t InitialCode() const { return m_initialCode; }
    std::uint32_t Mode() const { return m_mode; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint16_t m_chipSelect;
    std::uint32_t m_initialCode;
    std::uint16_t m_code;
    std::uint32_t m_mode = 0;
};

}  // namespace KVX_API
