#pragma once
// Decoding of the battery status record into the power status export's record.
#include <cstdint>

#include "kvx_api.h"

namespace KVX_API::exports {

// flags: bit 0 external power, bit 1 battery present, bit 2 power status flag 2;
// smartStatus: bit 5 fully charged, bit 12 over-temperature alarm.
PowerStatusRecord DecodePowerStatus(std::uint16_t flags, std::uint16_t percent, std::uint16_t smartStatus);

}  // namespace KVX_API::exports
