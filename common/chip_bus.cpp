#include "chip_bus.hpp"

#include "register_transport.hpp"

namespace KVX_API {

ChipBus::~ChipBus() = default;
RegisterTransport::~RegisterTransport() = default;

}  // namespace KVX_API
