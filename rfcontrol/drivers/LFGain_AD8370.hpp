#pragma once
// The 300 family's LF gain stage.
// Its chip programming is still to come: until then every operation answers with the
// interface's default.
#include <cstdint>

#include "common/chip_bus.hpp"
#include "common/chip_interfaces.hpp"

namespace KVX_API {

class LFGain_AD8370 : public iGain {
public:
    explicit LFGain_AD8370(ChipBus& bus);
    ~LFGain_AD8370() override;

    ChipBus& Bus() const { return m_bus; }

protected:
    ChipBus& m_bus;
};

}  // namespace KVX_API
