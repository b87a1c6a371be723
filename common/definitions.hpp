#pragma once
// Family constants: temperature limit, firmware minimums, IF-power trigger limit and
// product family number. The base holds zeros and "not set" (family 3) until a
// family constructor fills it.
#include <cstdint>

#include "common/family_types.hpp"

namespace KVX_API {

class cDefinitions {
public:
    cDefinitions() = default;
    virtual ~cDefinitions();
    // A static model string of the family.
    virtual const char* GetDefaultModelName();

    double MaxTemperature = 0.0;
    std::uint32_t RequiredFPGAMinor = 0;
    std::uint32_t RequiredFPGAMajor = 0;
    std::uint32_t RequiredFX3Major = 0;
    std::uint32_t RequiredFX3Minor = 0;
    std::uint32_t MaxIFPowerTriggerLevel = 0;
    std::uint32_t ProductFamily = kFamilyNotSet;
};

}  // namespace KVX_API
