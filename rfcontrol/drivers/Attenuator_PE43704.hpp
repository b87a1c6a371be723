#pragma once
// An RF step attenuator on the SPI bus.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class Attenuator_PE43704 : public iAttenuator {
public:
    Attenuator_PE43704(ChipBus& bus, std::uint16_t chipSelect);
    ~Attenuator_PE43704() override;

    std::uint16_t ChipSelect() const { return m_chipSelect; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint16_t m_chipSelect;
};

}  // namespace KVX_API
