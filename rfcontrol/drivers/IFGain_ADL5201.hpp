#pragma once
// The IF variable-gain amplifier of both families: -11.5 to 20 dB in 0.5 dB steps.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"
#include "common/scratch_cells.hpp"

namespace KVX_API {

class IFGain_ADL5201 : public iGain {
public:
    static constexpr double kMinDb = -11.5, kMaxDb = 20.0;
    static constexpr std::uint32_t kScratchGain = scratch::kIFGain;  // family 1

    explicit IFGain_ADL5201(ChipBus& bus);
    ~IFGain_ADL5201() override;

    void Initialize() override;
    void SetGain(double dB) override;
    double GetGain() override;

    std::uint8_t Code() const { return m_code; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint8_t m_code = 0;
};

}  // namespace KVX_API
