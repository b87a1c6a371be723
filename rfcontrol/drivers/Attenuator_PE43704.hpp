#pragma once
// The 500/600 family's RF step attenuators: 0 to 31.75 dB in 0.25 dB steps; the
// magnitude of a request is used.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"
#include "common/scratch_cells.hpp"

namespace KVX_API {

class Attenuator_PE43704 : public iAttenuator {
public:
    // Scratch-pad words the firmware mirrors the two attenuators in, by chip select.
    static constexpr std::uint16_t kFirstChipSelect = 0x0008, kSecondChipSelect = 0x0100;
    static constexpr std::uint32_t kScratchFirst = scratch::kAttenuatorFirst, kScratchSecond = scratch::kAttenuatorSecond;

    Attenuator_PE43704(ChipBus& bus, std::uint16_t chipSelect);
    ~Attenuator_PE43704() override;

    void Initialize() override;
    void SetAttenuation(double dB, std::uint8_t address) override;
    void SetAttenuation(double dB) override { SetAttenuation(dB, 0); }
    double GetAttenuation(std::uint8_t address) override;
    double GetAttenuation() override { return GetAttenuation(0); }

    std::uint16_t ChipSelect() const { return m_chipSelect; }
    std::uint8_t Code() const { return m_code; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint16_t m_chipSelect;
    std::uint8_t m_code = 0;
};

}  // namespace KVX_API
