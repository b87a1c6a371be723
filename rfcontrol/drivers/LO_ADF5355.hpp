#pragma once
// The wideband LO synthesizer: instance 0 is the first LO, 1 the tracking generator's.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class LO_ADF5355 : public iLO {
public:
    LO_ADF5355(ChipBus& bus, std::uint32_t instance, std::uint16_t chipSelect);
    ~LO_ADF5355() override;

    std::uint32_t Instance() const { return m_instance; }
    std::uint16_t ChipSelect() const { return m_chipSelect; }
    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
    std::uint32_t m_instance;
    std::uint16_t m_chipSelect;
};

}  // namespace KVX_API
