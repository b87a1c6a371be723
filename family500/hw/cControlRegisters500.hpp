#pragma once
// The 500/600 family's register map: FPGA registers, converter-board addresses, bit
// fields, codes and chip selects. Filled once by the constructor, read-only afterwards.
#include "common/control_registers.hpp"

namespace KVX500_API {

class cControlRegisters500 : public KVX_API::cControlRegisters {
public:
    cControlRegisters500();
    ~cControlRegisters500() override;
};

}  // namespace KVX500_API
