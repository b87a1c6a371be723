#pragma once
// One register access of the FX3 register commands: only the low 16 bits of each
// word reach the instrument.
#include <cstdint>

namespace KVX_API {

struct RegisterPair {
    std::uint32_t address;
    std::uint32_t value;
};
static_assert(sizeof(RegisterPair) == 8);

}  // namespace KVX_API
