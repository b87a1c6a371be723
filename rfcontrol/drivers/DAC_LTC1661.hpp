#pragma once
// The 300 family's reference-oscillator DAC (10 bits). Codes are masked on the wire;
// callers clamp.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class DAC_LTC1661 : public iDAC {
public:
    static constexpr std::uint16_t kInitialCode = 512;

    explicit DAC_LTC1661(ChipBus& bus);
    ~DAC_LTC1661() override;

    void Initialize() override;
    void SetDAC(std::uint32_t code, std::uint32_t mode) override;
    void SetDAC(std::uint32_t code) override;
    std::uint32_t GetDAC() override { return m_code; }

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint16_t m_code = 0;
};

}  // namespace KVX_API
