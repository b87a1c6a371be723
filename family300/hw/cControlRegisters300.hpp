#pragma once
// The 300 family's register map.
#include "common/control_registers.hpp"

namespace KVX300_API {

class cControlRegisters300 : public KVX_API::cControlRegisters {
public:
    cControlRegisters300();
    ~cControlRegisters300() override;

    // The map's descriptors beyond the named switch and status fields, as the board
    // documents them: FPGA serial, chip selects and other single fields first, then the
    // 45 fields of the LO1 synthesizer's own registers.
    static constexpr int kListedDescriptors = 74;
    static const KVX_API::RegisterField* ListedDescriptors();
};

}  // namespace KVX300_API
