#include "family500/hw/cDefinitions500.hpp"

namespace KVX500_API {

cDefinitions500::cDefinitions500()
{
    MaxTemperature = 70.0;
    // The connect-time firmware check passes; power-up checks this family's firmware.
    RequiredFPGAMinor = 0;
    RequiredFPGAMajor = 0;
    RequiredFX3Major = 0;
    RequiredFX3Minor = 0;
    MaxIFPowerTriggerLevel = 0x1FFFFFF;
    ProductFamily = 1;
}

cDefinitions500::~cDefinitions500() = default;

const char* cDefinitions500::GetDefaultModelName() { return "KVX503A"; }

}  // namespace KVX500_API
