/*
 * Holds the out-of-line destructors of the bus and register transport interfaces.
 */
#include "common/chip_bus.hpp"

#include "common/register_transport.hpp"

namespace KVX_API {

ChipBus::~ChipBus() = default;
RegisterTransport::~RegisterTransport() = default;

}  // namespace KVX_API
