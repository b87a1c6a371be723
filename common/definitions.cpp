/*
 * Defines two defaulted destructors and the base model string, which a family may override.
 */
#include "common/definitions.hpp"

#include "common/control_registers.hpp"

namespace KVX_API {

cDefinitions::~cDefinitions() = default;
const char* cDefinitions::GetDefaultModelName() { return "Not Set"; }

cControlRegisters::~cControlRegisters() = default;

}  // namespace KVX_API
