/*
 * Sets the inherited limits, required FPGA and FX3 versions and product family at construction,
 * and names KVX306 as default model.
 */
#include "family300/hw/cDefinitions300.hpp"

namespace KVX300_API {

cDefinitions300::cDefinitions300()
{
    MaxTemperature = 70.0;
    RequiredFPGAMinor = 0;
    RequiredFPGAMajor = 1;
    RequiredFX3Major = 1;
    RequiredFX3Minor = 7;
    MaxIFPowerTriggerLevel = 0x1ffffff;
    ProductFamily = 0;
}

cDefinitions300::~cDefinitions300() = default;

const char* cDefinitions300::GetDefaultModelName() { return "KVX306"; }

}  // namespace KVX300_API
